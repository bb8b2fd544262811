"""Incremental compression and decompression: bytes in, bytes out, piece
by piece, over the library's push coders."""

from . import _quazel

__all__ = ["StreamCompressor", "StreamDecompressor"]


class StreamCompressor:
    """Compresses data given piece by piece into one stream.

    compress(data) returns the stream bytes that are complete so far
    (possibly b""): data is cut into chunks of 65536 bytes however it is
    split. flush() ends the stream and returns the rest; flush(finish=False)
    instead ends the current chunk early and leaves the stream open. The
    concatenation of everything returned is one stream, which the quazel
    tool and quazel.open(file).read() read. However the data is split, the
    stream is byte for byte what quazel.open(file, "wb") writes when given
    each stretch between two flushes in one write.

    With end_mark=True (the default, as for quazel.open and the quazel
    tool) the stream announces, and flush() writes, an end chunk, so a
    reader can tell a stream cut between two chunks from a whole one.
    seek_table=True: see quazel.compress.
    """

    __slots__ = ("_core",)

    def __init__(self, level=_quazel.DEFAULT_LEVEL, *, end_mark=True, seek_table=False):
        self._core = _quazel.StreamCompressor(level, end_mark, seek_table)

    def compress(self, data):
        """Takes a bytes-like object; returns the stream bytes ready so far."""
        return self._core.compress(data)

    def flush(self, finish=True):
        """Returns all stream bytes not yet returned. finish=True ends the
        stream (compress then raises ValueError); finish=False only makes
        the data given so far a chunk of its own."""
        return self._core.flush(finish)


class StreamDecompressor:
    """Decompresses a stream given piece by piece.

    decompress(data) returns the data of every chunk that has arrived whole
    and passed its checksum; bytes of a chunk still incomplete wait for the
    next call. With max_length >= 0, at most that many bytes come back; the
    rest of the input is kept, and needs_input is False until it has been
    handed out (call decompress(b"", ...) to go on). Concatenated streams
    decompress as one.

    finish() says the input has ended: it returns what is still held back
    and raises CorruptError when the input ended inside a chunk ("truncated
    stream") or (unless check_end_mark=False) when a stream that announced
    an end chunk lacks it. Input that does not begin as a quazel stream
    raises NotAStreamError, a CorruptError. Errors are CorruptError or
    UnsupportedError. Data of the chunks verified before a bad one is
    returned first; the error is raised by the next call, and then by every
    later call until reset().

    eof is True once the input so far ends with a whole stream (its end
    chunk read; for a stream without one, once finish() has found a clean
    end). Bytes after an end chunk that begin no further stream are not
    decoded: they are kept in unused_data, as zlib's decompressor keeps
    them. Another stream right after one decodes as its continuation.
    """

    __slots__ = ("_core",)

    def __init__(self, *, check_end_mark=True):
        self._core = _quazel.StreamDecompressor(check_end_mark)

    def decompress(self, data, max_length=-1):
        """Takes a bytes-like object; returns the data verified so far."""
        return self._core.decompress(data, max_length)

    @property
    def needs_input(self):
        """False while data or input is held back by max_length."""
        return self._core.needs_input

    @property
    def eof(self):
        """True once a whole stream has been read (see the class)."""
        return self._core.eof

    @property
    def unused_data(self):
        """The input after the end of the stream that is no stream."""
        return self._core.unused_data

    @property
    def at_chunk_boundary(self):
        """True when the input so far ends between two chunks."""
        return self._core.at_chunk_boundary

    def finish(self):
        """Ends the input; returns the data still held back."""
        return self._core.finish()

    def reset(self):
        """Starts over with a new input, dropping everything held."""
        self._core.reset()
