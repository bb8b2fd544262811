"""Incremental compression: bytes in, stream bytes out, piece by piece."""

from . import _quazel

__all__ = ["StreamCompressor"]


class StreamCompressor:
    """Compresses data given piece by piece into one stream.

    compress(data) returns the stream bytes that are complete so far
    (possibly b""): data is gathered into chunks of 65536 bytes. flush()
    returns the rest, with the gathered data as a chunk of its own. A stream
    has no end marker, so the stream may go on after flush(); the
    concatenation of everything returned is one stream, which
    quazel.open(...).read() and the quazel tool read.
    """

    __slots__ = ("_core",)

    def __init__(self, level=_quazel.DEFAULT_LEVEL):
        self._core = _quazel.StreamCompressor(level)

    def compress(self, data):
        return self._core.compress(data)

    def flush(self):
        return self._core.flush()
