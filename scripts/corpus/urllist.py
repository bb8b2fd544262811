#!/usr/bin/env python3
"""Writes a list of URLs, one per line, from a Debian Packages index on stdin.

Takes the Homepage field of every package, in index order, drops repeats
and the hosts of package archives, and stops before the output would pass
the byte budget given as the first argument.
"""
import re
import sys

# Hosts that serve package archives are left out: the list is about the
# projects themselves, not about where their packages are downloaded.
ARCHIVE_HOST = re.compile(
    r"(^|\.)(deb|ftp(\.[a-z]{2})?|security|snapshot|archive|httpredir|"
    r"incoming|cdn-fastly\.deb|mirrors?)\.debian\.org$"
    r"|(^|\.)npmjs\.(org|com)$"
)
URL = re.compile(r"^(https?|ftp)://([^/:?#\s]+)[^\s]*$")


def main():
    budget = int(sys.argv[1])
    seen = set()
    out = []
    size = 0
    # Read the whole index first: stopping early would cut the pipe
    # under the program that decompresses it.
    for line in sys.stdin.buffer.read().splitlines():
        if not line.startswith(b"Homepage:"):
            continue
        url = line[len(b"Homepage:"):].strip().decode("ascii", "replace")
        m = URL.match(url)
        if not m or ARCHIVE_HOST.search(m.group(2).lower()) or url in seen:
            continue
        if size + len(url) + 1 > budget:
            break
        seen.add(url)
        out.append(url)
        size += len(url) + 1
    sys.stdout.write("".join(u + "\n" for u in out))


if __name__ == "__main__":
    main()
