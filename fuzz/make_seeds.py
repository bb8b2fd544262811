#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input in the layout its target reads (see the comment
at the top of each fuzz_*.cpp): hand-made blocks and streams that reach the
main paths and the rules' edges, so that the fuzzers start from there.
The output is deterministic; run it again after changing a layout:

    python3 fuzz/make_seeds.py
"""
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    return c ^ 0xFFFFFFFF


def masked(data):
    c = crc32c(data)
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def literal(data):
    n = len(data) - 1
    if n < 60:
        return bytes([n << 2]) + data
    if n < 256:
        return bytes([0xF0, n]) + data
    return bytes([0xF4, n & 0xFF, n >> 8]) + data


def copy1(offset, length):
    return bytes([(offset >> 8) << 5 | (length - 4) << 2 | 1, offset & 0xFF])


def copy2(offset, length):
    return bytes([(length - 1) << 2 | 2, offset & 0xFF, offset >> 8])


def block(decoded_len, *elements):
    return varint(decoded_len) + b"".join(elements)


# Blocks: valid ones with every element form, and broken ones at each rule.
ABCD = b"abcd"
VALID_BLOCKS = [
    b"\x00",
    block(13, literal(ABCD), copy1(4, 9)),
    bytes.fromhex("11 00 61 3e 01 00"),
    bytes.fromhex("96 01 00 41 fe 01 00 fe 01 00 52 01 00"),
    bytes.fromhex("70 00 42 ee 01 00 0d 01 08 65 66 43 4e 01 00 4e 5a 00 00 67"),
    block(8, literal(ABCD), copy1(2, 4)),
    block(8, literal(ABCD), copy1(1, 4)),
    block(340, literal(bytes(range(200)) + b"xyz" * 20 + b"!" * 40), copy2(200, 40)),
    block(70, literal(b"0123456789abcdef01"), copy2(18, 52)),
    b"\x80\x00",
]
BROKEN_BLOCKS = [
    b"",
    b"\xff",
    b"\xff" * 10 + b"\x00",
    bytes.fromhex("80 80 80 80 10"),
    b"\x80" * 9 + b"\x02",
    bytes.fromhex("ff ff ff ff 0f"),
    bytes.fromhex("ff ff ff ff 0f 00 61"),
    bytes.fromhex("ff ff ff ff 0f 00 61 03"),
    bytes.fromhex("ff ff ff ff 0f fc ff ff"),
    bytes.fromhex("04 03"),
    bytes.fromhex("01 00 61 03"),
    bytes.fromhex("01 00 61 00 62"),
    block(9, literal(ABCD), copy1(4, 4)),
    block(9, literal(b"a"), bytes([0x11, 0x00])),
    block(2, literal(b"abc")),
    block(5, bytes([0xF8, 4, 0, 0]) + b"abcde"),
    block(5, bytes([0xFC, 4, 0, 0, 0]) + b"abcde"),
    block(5, bytes([0xF4, 4])),
    block(10, literal(b"ab"), copy2(3, 8)),
]


def chunk(kind, body):
    return bytes([kind]) + struct.pack("<I", len(body))[:3] + body


IDENTIFIER = chunk(0xFF, b"qUaZeL")


def stored(data):
    return chunk(0x01, struct.pack("<I", masked(data)) + data)


def compressed(data, blk):
    return chunk(0x00, struct.pack("<I", masked(data)) + blk)


ANNOUNCE = chunk(0xFD, b"")


def end_chunk(chunks, length):
    counts = struct.pack("<QQ", chunks, length)
    return chunk(0xFE, struct.pack("<I", masked(counts)) + counts)


MIXED = b"B" * 68 + b"efC" + b"C" * 20 + b"B" * 20 + b"g"
STREAMS = [
    b"",
    IDENTIFIER,
    IDENTIFIER + stored(ABCD),
    IDENTIFIER + stored(ABCD) + compressed(b"A" * 150, VALID_BLOCKS[3])
    + compressed(MIXED, VALID_BLOCKS[4]),
    IDENTIFIER + stored(b"") + compressed(b"", b"\x00") + chunk(0x80, b"") + stored(b"xy"),
    IDENTIFIER + chunk(0xFE, b"skip me") + IDENTIFIER + stored(ABCD),
    IDENTIFIER + stored(ABCD)[:-1],
    IDENTIFIER + chunk(0x01, b""),
    IDENTIFIER + chunk(0x02, b""),
    IDENTIFIER + bytes([0x80]) + struct.pack("<I", 76495)[:3],
    IDENTIFIER + compressed(b"", bytes.fromhex("04 03")),
    IDENTIFIER + compressed(b"", bytes.fromhex("81 80 04 00 61")),
    stored(ABCD),
    chunk(0xFF, b"qUaZeM"),
    IDENTIFIER + stored(bytes(range(256)) * 4) + stored(ABCD),
    IDENTIFIER + chunk(0x01, struct.pack("<I", masked(ABCD) ^ 1) + ABCD),
    IDENTIFIER + compressed(b"A" * 149 + b"B", VALID_BLOCKS[3]),
    # End marks: a complete stream, one cut before its end chunk, two parts.
    IDENTIFIER + ANNOUNCE + stored(ABCD) + compressed(b"A" * 150, VALID_BLOCKS[3]) + end_chunk(2, 154),
    IDENTIFIER + ANNOUNCE + stored(ABCD),
    IDENTIFIER + ANNOUNCE + end_chunk(0, 0) + IDENTIFIER + ANNOUNCE + stored(ABCD) + end_chunk(1, 4),
]


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def literal(data):
    n = len(data) - 1
    if n < 60:
        return bytes([n << 2]) + data
    return bytes([60 << 2, n]) + data


def wide_copies_block(kind):
    """Copies of every length with the offsets around the decoder's wide
    moves (overlapping or not), far enough from both ends of the block for
    the fast loops to take them, then the same at the very end."""
    rng = random.Random(kind)
    elems = literal(bytes(rng.randrange(256) for _ in range(40)))
    produced = 40
    lengths = range(4, 12) if kind == 1 else range(1, 65)
    for length in lengths:
        for offset in range(1, 34):
            if kind == 1:
                elems += bytes([0x01 | (length - 4) << 2, offset])
            else:
                elems += bytes([0x02 | (length - 1) << 2]) + struct.pack("<H", offset)
            produced += length
    tail = bytes(rng.randrange(256) for _ in range(100))
    elems += literal(tail)
    produced += len(tail)
    return varint(produced) + elems


def decode_seeds():
    for i, blk in enumerate(VALID_BLOCKS + BROKEN_BLOCKS):
        for mode in range(4):
            write("fuzz_decode", "block%02d_mode%d" % (i, mode), bytes([mode, 3, 0]) + blk)
    for kind in (1, 2):
        write("fuzz_decode", "wide_copies_kind%d" % kind, bytes([2, 0, 0]) + wide_copies_block(kind))


def encode_inputs():
    rng = random.Random(1)
    text = (b"The quick brown fox jumps over the lazy dog; the lazy dog sleeps. " * 8)
    inputs = [
        b"",
        b"a" * 16,
        b"a" * 17,
        bytes(range(20)),
        b"A" * 150,
        MIXED,
        b"abcdefghij" * 3,
        text,
        bytes(rng.randrange(256) for _ in range(1000)),
        bytes(rng.randrange(4) + 97 for _ in range(3000)),
        text * 16 + bytes(rng.randrange(256) for _ in range(600)),
    ]
    return inputs


def encode_seeds():
    for i, data in enumerate(encode_inputs()):
        write("fuzz_encode", "input%02d" % i, bytes([i % 4]) + data)


def encode_levels_seeds():
    # The mode byte chooses the level (1 + mode % 9) and the destination
    # ((mode // 9) % 4); every input at two levels, every level and
    # destination among them. The last input spans two 65536-byte pieces
    # with repeats across them.
    rng = random.Random(2)
    unit = bytes(rng.randrange(256) for _ in range(40000))
    inputs = encode_inputs() + [unit * 2 + unit[:20000]]
    for i, data in enumerate(inputs):
        for k in range(2):
            mode = (2 * i + k) * 5 % 36
            write("fuzz_encode_levels", "input%02d_mode%02d" % (i, mode), bytes([mode]) + data)


def stream_read_seeds():
    # flags: checksum fixing, the source's end, a Reset part-way; the
    # Reader; where the second stream starts; counts and size codes for
    # reads and pieces.
    scripts = [
        bytes([0x00, 0, 0, 0x00]),
        bytes([0x01, 6, 10, 0x11, 1, 1]),
        bytes([0x02, 0, 0, 0x21, 0, 3, 4]),
        bytes([0x05, 7, 22, 0x12, 4, 0, 2]),
        bytes([0x08, 0, 0, 0x00]),
        bytes([0x21, 6, 10, 0x11, 200, 0]),
        bytes([0x0C, 0, 0, 0x11, 249, 3]),
        bytes([0x00, 7, 0, 0x00]),
    ]
    for i, s in enumerate(STREAMS):
        write("fuzz_stream_read", "stream%02d" % i, scripts[i % len(scripts)] + s)


def roundtrip_seeds():
    WRITE, FLUSH, CLOSE, RESET_NEW, RESET_SAME, RAW = 0, 3, 4, 5, 6, 7

    def w(sort, size_code, seed):
        return bytes([WRITE | sort << 3, size_code, seed])

    header = lambda kind, fail_at=0, take=0: bytes([kind, fail_at & 0xFF, fail_at >> 8, take, 2, 1, 200])
    scripts = [
        header(0) + w(0, 100, 1) + bytes([FLUSH]),
        header(1) + bytes([RAW, 4]) + b"abcd" + bytes([FLUSH]) + w(0, 150, 1) + bytes([FLUSH, CLOSE]),
        header(1) + w(1, 248, 2) + w(0, 250, 3) + w(2, 200, 4) + bytes([FLUSH]),
        header(0) + w(1, 250, 5) + w(2, 249, 6),
        header(0, 2, 0) + w(1, 100, 1) + w(0, 100, 2) + bytes([CLOSE, CLOSE, FLUSH]) + w(0, 5, 3)
        + bytes([RESET_SAME]) + w(0, 5, 3),
        header(1, 3, 0) + w(0, 230, 7) + w(1, 250, 8) + bytes([FLUSH]) + w(0, 10, 9),
        header(0, 2, 5) + w(1, 100, 1) + w(0, 100, 2) + bytes([RESET_SAME]) + w(3, 60, 3),
        header(1) + bytes([RAW, 3]) + b"xxx" + bytes([RESET_NEW, RAW, 3]) + b"yyy" + bytes([FLUSH]),
        header(1, 1, 255) + w(2, 251, 4) + bytes([CLOSE, RESET_NEW]) + w(2, 251, 4) + bytes([CLOSE]),
        header(0) + bytes([CLOSE]) + w(0, 5, 1) + bytes([FLUSH, CLOSE, RESET_SAME]) + w(0, 5, 1),
        header(1) + w(0, 249, 1) + bytes([FLUSH]) + w(1, 251, 2) + w(0, 1, 3),
        header(2) + w(2, 251, 1) + w(0, 252, 2) + w(1, 200, 3) + bytes([FLUSH]) + w(0, 5, 4),
        header(3, 4, 0) + w(0, 251, 1) + w(1, 251, 2) + w(0, 251, 3) + bytes([RESET_SAME]) + w(0, 5, 4),
        header(3, 6, 255) + w(1, 252, 1) + w(2, 252, 2) + bytes([FLUSH, CLOSE, RESET_NEW]) + w(0, 5, 3),
    ]
    for i, s in enumerate(scripts):
        write("fuzz_stream_roundtrip", "script%02d" % i, s)


def index_seeds():
    # flags (checksum fixing, keeping a changed index's checksum); ranges of
    # u16 start and length; where to change the saved index and by what.
    def script(flags, ranges, change_at=0, change_by=0):
        out = bytes([flags, len(ranges)])
        for start, length in ranges:
            out += struct.pack("<HH", start, length)
        return out + struct.pack("<HB", change_at, change_by)

    scripts = [
        script(0, []),
        script(1, [(0, 4), (2, 1), (3, 9)]),
        script(0, [(100, 200), (149, 2)], 40, 0x01),
        script(2, [(0, 65535)], 33, 0x80),
        script(1, [(65535, 1), (5, 0)], 8, 0xFF),
    ]
    for i, s in enumerate(STREAMS):
        write("fuzz_index", "stream%02d" % i, scripts[i % len(scripts)] + s)


def seek_table_seeds():
    # flags (bit 0 fix checksums, bit 1 append the table, bit 2 fix the
    # table's checksums after the change); where to change it and by what.
    def script(flags, change_at=0, change_by=0):
        return bytes([flags]) + struct.pack("<HB", change_at, change_by)

    scripts = [
        script(2),
        script(3),
        script(6, 9, 0x01),
        script(6, 12, 0x80),
        script(2, 3, 0x10),
        script(7, 30, 0xFF),
        script(1),
    ]
    for i, s in enumerate(STREAMS):
        write("fuzz_seek_table", "stream%02d" % i, scripts[i % len(scripts)] + s)


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    decode_seeds()
    encode_seeds()
    encode_levels_seeds()
    stream_read_seeds()
    roundtrip_seeds()
    index_seeds()
    seek_table_seeds()


if __name__ == "__main__":
    main()
