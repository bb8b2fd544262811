"""quazel: a fast, byte-oriented LZ77-family compressor.

Block functions work on a whole buffer at once; the block carries no
checksum and no framing:

    >>> import quazel
    >>> block = quazel.compress(b"hello, hello, hello")
    >>> quazel.decompress(block)
    b'hello, hello, hello'

The stream format frames data of any length as checksummed chunks; it is
what the quazel command-line tool reads and writes:

    >>> with quazel.open("notes.txt.qz", "wt") as f:
    ...     f.write("some text\\n")
    >>> quazel.open("notes.txt.qz", "rt").read()
    'some text\\n'

StreamCompressor and StreamDecompressor make and take a stream piece by
piece. Errors are quazel.Error and its subclasses CorruptError,
UnsupportedError and TooLargeError, carrying the library's message.
Functions and objects given more than a few KiB release the GIL while they
work.
"""

from ._quazel import (
    CHUNK_SIZE,
    DEFAULT_LEVEL,
    VERSION,
    MAX_LEVEL,
    MIN_LEVEL,
    CorruptError,
    Error,
    TooLargeError,
    UnsupportedError,
    compress,
    decoded_length,
    decompress,
    max_compressed_length,
)
from ._file import QuazelFile, open
from ._stream import StreamCompressor, StreamDecompressor

__version__ = VERSION  # the library's version

__all__ = [
    "CHUNK_SIZE", "DEFAULT_LEVEL", "MIN_LEVEL", "MAX_LEVEL",
    "Error", "CorruptError", "UnsupportedError", "TooLargeError",
    "compress", "decompress", "decoded_length", "max_compressed_length",
    "open", "QuazelFile", "StreamCompressor", "StreamDecompressor",
]
