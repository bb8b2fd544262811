"""quazel: a fast, byte-oriented LZ77-family compressor.

compress and decompress work on the stream format, the one the quazel
command-line tool reads and writes: data of any length as checksummed
chunks.

    >>> import quazel
    >>> stream = quazel.compress(b"hello, hello, hello")
    >>> quazel.decompress(stream)
    b'hello, hello, hello'

Files, and streams given piece by piece:

    >>> with quazel.open("notes.txt.qz", "wt") as f:
    ...     f.write("some text\\n")
    >>> quazel.open("notes.txt.qz", "rt").read()
    'some text\\n'

StreamCompressor and StreamDecompressor make and take a stream piece by
piece; Index reads the decoded data of a stream at any offset, through the
index of its chunks, from many threads at once. quazel.block holds the
block functions (one buffer as one block, without framing or checksum);
quazel.fsspec and quazel.dask the file system for fsspec and Dask's
readers; quazel.hdf5 the one call that h5py needs for the HDF5 filter.

Errors are quazel.Error and its subclasses CorruptError (with
NotAStreamError for input that is no quazel stream at all),
UnsupportedError and TooLargeError, carrying the library's message.
Functions and objects given more than a few KiB release the GIL while they
work.
"""

from . import _quazel
from ._quazel import (
    CHUNK_SIZE,
    DEFAULT_LEVEL,
    HAVE_SEEK_TABLE,
    MAX_LEVEL,
    MIN_LEVEL,
    VERSION,
    CorruptError,
    Error,
    NotAStreamError,
    TooLargeError,
    UnsupportedError,
)
from ._file import QuazelFile, open
from ._index import Index, StreamRange
from ._stream import StreamCompressor, StreamDecompressor
from . import block

__version__ = VERSION  # the library's version

__all__ = [
    "CHUNK_SIZE", "DEFAULT_LEVEL", "MIN_LEVEL", "MAX_LEVEL", "HAVE_SEEK_TABLE",
    "Error", "CorruptError", "NotAStreamError", "UnsupportedError", "TooLargeError",
    "compress", "decompress", "open", "QuazelFile", "Index", "StreamRange",
    "StreamCompressor", "StreamDecompressor", "block",
]


def compress(data, level=DEFAULT_LEVEL, *, end_mark=True, seek_table=False):
    """Compresses a bytes-like object into one whole stream, as the quazel
    tool and quazel.open(..., "wb") write it; returns it as bytes.

    level goes from MIN_LEVEL (1, the default and fastest) to MAX_LEVEL (9,
    the smallest output). end_mark=True (the default) ends the stream with
    an end chunk, so that a reader can tell a stream cut short from a whole
    one. seek_table=True closes the stream with a table of its chunks, from
    which an Index is built in two reads at the end (where the library
    offers it: HAVE_SEEK_TABLE; ValueError otherwise)."""
    return _quazel.compress_stream(data, level, end_mark, seek_table)


def decompress(data, *, check_end_mark=True):
    """Decompresses a whole stream (or several concatenated) and returns its
    data as bytes, every chunk verified against its checksum.

    Raises NotAStreamError when data is no quazel stream, CorruptError when
    it is cut short ("truncated stream") or damaged, UnsupportedError for a
    chunk type this library does not read."""
    return _quazel.decompress_stream(data, check_end_mark)


def _register_with_fsspec():
    """Registers the compression "quazel" (extension "qz") with fsspec when
    a program that uses fsspec imports quazel, so that fsspec's and Dask's
    readers read .qz files (importing fsspec costs more than quazel itself,
    so it is not imported here)."""
    import sys
    if "fsspec" in sys.modules:
        from . import fsspec as _fsspec  # noqa: F401


_register_with_fsspec()
