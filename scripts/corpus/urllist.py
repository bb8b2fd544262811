#!/usr/bin/env python3
"""Writes a list of URLs, one per line, from a Debian Packages index on stdin.

Takes the Homepage field of every package of programs, tools, fonts and
documents, in index order, drops repeats, and stops before the output
would pass the byte budget given as the first argument. Library and
language-module sections are left out, so that the list reads like sites
people visit; so are packages about data compression, so that the corpus
does not describe its own field, and the hosts of package archives, since
the list is about the projects, not where their packages are downloaded.
"""
import re
import sys

APPLICATION_SECTIONS = {
    "admin", "comm", "database", "devel", "doc", "editors", "education",
    "electronics", "fonts", "games", "gnome", "graphics", "hamradio",
    "httpd", "interpreters", "kde", "localization", "mail", "math", "misc",
    "net", "news", "science", "shells", "sound", "tex", "text", "utils",
    "vcs", "video", "web", "x11", "xfce",
}
ABOUT_COMPRESSION = re.compile(r"compress|archiv|use::compressing", re.IGNORECASE)
ARCHIVE_HOST = re.compile(
    r"(^|\.)(deb|ftp(\.[a-z]{2})?|security|snapshot|archive|httpredir|"
    r"incoming|cdn-fastly\.deb|mirrors?)\.debian\.org$"
    r"|(^|\.)npmjs\.(org|com)$"
)
URL = re.compile(r"^(https?|ftp)://([^/:?#\s]+)[^\s]*$")


def stanzas(text):
    """Yields each package stanza as a dict of its single-line fields."""
    for block in text.split("\n\n"):
        fields = {}
        for line in block.split("\n"):
            if line and not line[0].isspace() and ":" in line:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        if fields:
            yield fields


def wanted(pkg):
    section = pkg.get("Section", "").rsplit("/", 1)[-1]
    if section not in APPLICATION_SECTIONS:
        return None
    if ABOUT_COMPRESSION.search(pkg.get("Description", "") + " " + pkg.get("Tag", "")):
        return None
    m = URL.match(pkg.get("Homepage", ""))
    if not m or ARCHIVE_HOST.search(m.group(2).lower()):
        return None
    return m.group(0)


def main():
    budget = int(sys.argv[1])
    # Read the whole index first: stopping early would cut the pipe under
    # the program that decompresses it.
    text = sys.stdin.buffer.read().decode("utf-8", "replace")
    seen = set()
    size = 0
    out = []
    for pkg in stanzas(text):
        url = wanted(pkg)
        if url is None or url in seen:
            continue
        if size + len(url) + 1 > budget:
            break
        seen.add(url)
        out.append(url)
        size += len(url) + 1
    sys.stdout.write("".join(u + "\n" for u in out))


if __name__ == "__main__":
    main()
