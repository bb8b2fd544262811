#!/usr/bin/env python3
"""Copies stdin to stdout up to a byte budget, ending before an entry head.

Usage: cut_entries.py BUDGET REGEX
The output ends just before the last line matching REGEX (a head that
opens an entry) that starts within the first BUDGET bytes, so no entry
is cut in half.
"""
import re
import sys


def main():
    budget, head = int(sys.argv[1]), re.compile(sys.argv[2].encode())
    data = sys.stdin.buffer.read()
    end = 0
    pos = 0
    for line in data.splitlines(keepends=True):
        if pos > budget:
            break
        if head.match(line):
            end = pos
        pos += len(line)
    sys.stdout.buffer.write(data[:end] if pos > budget else data)


if __name__ == "__main__":
    main()
