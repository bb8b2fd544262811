#!/usr/bin/env python3
"""Writes a binary lookup table of 32-bit little-endian values to stdout.

The file is four tables one after the other, with no header:
  1. CRC-32C (reflected polynomial 0x82f63b78) slicing-by-8 tables:
     8 x 256 entries; table k maps a byte to its CRC after k more zero
     bytes.
  2. Quarter-wave sine, 16385 entries: round(sin(pi/2 * n/16384) * 2^30),
     signed.
  3. Bit reversal of 14-bit indices, 16384 entries (an FFT reorder table).
  4. Fractional base-2 logarithm, 16384 entries:
     round(log2(1 + n/16384) * 2^32), capped at 2^32 - 1.
"""
import math
import struct
import sys

POLY = 0x82F63B78


def crc_tables():
    first = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ POLY if c & 1 else c >> 1
        first.append(c)
    tables = [first]
    for _ in range(7):
        prev = tables[-1]
        tables.append([(prev[b] >> 8) ^ first[prev[b] & 0xFF] for b in range(256)])
    return [v for t in tables for v in t]


def sine_quarter():
    return [round(math.sin(math.pi / 2 * n / 16384) * (1 << 30)) for n in range(16385)]


def bit_reversal(bits):
    return [int(format(n, "0%db" % bits)[::-1], 2) for n in range(1 << bits)]


def log2_fraction():
    return [min(round(math.log2(1 + n / 16384) * (1 << 32)), (1 << 32) - 1)
            for n in range(16384)]


def main():
    out = sys.stdout.buffer
    out.write(struct.pack("<2048I", *crc_tables()))
    out.write(struct.pack("<16385i", *sine_quarter()))
    out.write(struct.pack("<16384I", *bit_reversal(14)))
    out.write(struct.pack("<16384I", *log2_fraction()))


if __name__ == "__main__":
    main()
