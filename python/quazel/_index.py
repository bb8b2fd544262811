"""quazel.Index: random access into the decoded data of a stream, through
the index of its chunks."""

import collections
import io
import os
import threading

from . import _quazel

__all__ = ["Index", "StreamRange"]

StreamRange = collections.namedtuple(
    "StreamRange", ["compressed_offset", "compressed_length", "offset", "length"])
StreamRange.__doc__ = """A run of whole chunks of a stream: where it lies in the
stream (compressed_offset, compressed_length) and the decoded data it holds
(offset, length)."""


class Index:
    """The decoded data of a stream as a file of known size that any number
    of threads can read at any offset.

    file is what holds the stream: a file name (str or os.PathLike), a
    file descriptor (an int, read with pread and never closed here), a
    bytes-like object, or a seekable binary file object (read at an offset
    under a lock; a file object with a real descriptor is read through
    it). Concatenated streams index as one.

    The index is built by walking the chunks, reading only their headers
    and block preambles (the library uses a stream's seek table where it
    has one), or loaded from saved, the bytes of an earlier save(), which
    is checked against the stream: a saved index of another stream raises
    CorruptError. Chunk bodies are checked (their block and checksum) by
    the reads that touch them, which raise CorruptError rather than return
    data that differs. check_end_mark: a stream that announced an end chunk
    must have it (see QuazelFile). threads: the reads served at once
    without waiting (0: one per core); each read runs with the GIL released.
    """

    def __init__(self, file, *, saved=None, threads=0, check_end_mark=False):
        self._owned = None
        self._file = None
        if isinstance(file, (str, os.PathLike)):
            self._owned = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
            file = self._owned
        try:
            self._core = _open_core(self, file, saved, threads, check_end_mark)
        except BaseException:
            self.close()
            raise

    @property
    def size(self):
        """The length of the decoded data."""
        return self._core.size

    def __len__(self):
        return self._core.size

    @property
    def compressed_size(self):
        """The length of the stream."""
        return self._core.compressed_size

    @property
    def chunk_count(self):
        """The number of chunks that carry data."""
        return self._core.chunk_count

    def readinto(self, offset, buffer):
        """Fills buffer (a writable bytes-like object) with the decoded data
        from offset on; returns the count, less than len(buffer) only where
        the data ends."""
        return self._core.readinto(offset, buffer)

    def pread(self, offset, size):
        """The decoded bytes [offset, offset + size), fewer where the data
        ends."""
        return self._core.pread(offset, size)

    def save(self):
        """The index as bytes (about 8 per chunk), for Index(..., saved=...)."""
        return self._core.save()

    def split(self, parts):
        """Cuts the stream at chunk boundaries into at most `parts` runs of
        about the same decoded size, as StreamRange tuples that follow each
        other and cover the data."""
        return [StreamRange(*r) for r in self._core.split(parts)]

    def boundaries(self):
        """The decoded offset at which each data chunk begins, then the size."""
        return self._core.boundaries()

    def open(self):
        """The decoded data as a seekable, read-only binary file object."""
        return io.BufferedReader(_IndexRawReader(self), _quazel.CHUNK_SIZE)

    def close(self):
        """Closes the file descriptor the Index opened itself (from a name)."""
        if self._owned is not None:
            os.close(self._owned)
            self._owned = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _open_core(owner, file, saved, threads, check_end_mark):
    options = dict(saved=saved, threads=threads, check_end_mark=check_end_mark)
    if isinstance(file, int):
        return _quazel.Index.from_fd(file, **options)
    if hasattr(file, "read"):
        fd = _real_descriptor(file)
        start = file.tell()
        if fd is not None and start == 0:
            return _quazel.Index.from_fd(fd, **options)
        owner._file = file
        if fd is not None:
            def read_at(offset, size):
                return os.pread(fd, size, start + offset)
            size = os.fstat(fd).st_size - start
        else:
            read_at, size = _locked_reader(file, start)
        return _quazel.Index.from_callable(read_at, max(size, 0), **options)
    return _quazel.Index.from_buffer(file, **options)


def _real_descriptor(file):
    """The descriptor of a regular file behind a file object, or None."""
    try:
        fd = file.fileno()
        import stat
        return fd if stat.S_ISREG(os.fstat(fd).st_mode) else None
    except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
        return None


def _locked_reader(file, start):
    """read_at(offset, size) over a seekable file object, one call at a time,
    and the length of the file from start on."""
    lock = threading.Lock()
    with lock:
        end = file.seek(0, io.SEEK_END)
        file.seek(start)

    def read_at(offset, size):
        with lock:
            file.seek(start + offset)
            return file.read(size)

    return read_at, end - start


class _IndexRawReader(io.RawIOBase):
    """An Index's decoded data as a raw, read-only, seekable file."""

    def __init__(self, index, pos=0):
        super().__init__()
        self._index = index
        self._pos = pos

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        n = self._index.readinto(self._pos, b)
        self._pos += n
        return n

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            offset += self._index.size
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if offset < 0:
            raise OSError(22, "negative seek position")
        self._pos = offset
        return offset
