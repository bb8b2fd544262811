#!/usr/bin/env python3
"""Doxygen input filter: the public headers' plain comments as
documentation comments, so that the headers need no markup of their own.

  // text            ->  /// text        (a comment on the lines below)
  code;  // text     ->  code;  ///< text (a comment on the code before it)
  /* text            ->  /** text        (the C header's comments)
  code,  /* text */  ->  code,  /**< text */
"""
import re
import sys

LEADING_LINE = re.compile(r"^(\s*)//(?!/)( |$)")
TRAILING_LINE = re.compile(r"^(\s*\S.*?\S)(\s+)//(?!/) ")
LEADING_BLOCK = re.compile(r"^(\s*)/\*(?![*!])( |$)")
TRAILING_BLOCK = re.compile(r"^(\s*\S.*?\S)(\s+)/\*(?![*!]) ")

with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        if LEADING_LINE.match(line):
            line = LEADING_LINE.sub(r"\1///\2", line, count=1)
        elif LEADING_BLOCK.match(line):
            line = LEADING_BLOCK.sub(r"\1/**\2", line, count=1)
        elif '"' not in line.split("//")[0] and TRAILING_LINE.match(line):
            line = TRAILING_LINE.sub(r"\1\2///< ", line, count=1)
        elif TRAILING_BLOCK.match(line):
            line = TRAILING_BLOCK.sub(r"\1\2/**< ", line, count=1)
        sys.stdout.write(line)
