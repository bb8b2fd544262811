"""quazel.open and the file object it returns: the stream format read and
written through io's usual interfaces."""

import io
import os

from . import _quazel

__all__ = ["QuazelFile", "open"]

_READ, _WRITE = "r", "w"

# The raw reader is wrapped in an io.BufferedReader of one chunk's size, so
# a whole chunk is decoded straight into the buffer.
_BUFFER_SIZE = _quazel.CHUNK_SIZE


class _DecodingRawReader(io.RawIOBase):
    """The decoded bytes of a stream as a raw, read-only file. Read from
    start to end, it decodes the stream as it goes. Over a file that can
    seek, the first seek elsewhere than a little ahead builds the stream's
    chunk index (reading only chunk headers), and from then on reads go
    through the index: a seek costs nothing and a read decodes only the
    chunks it touches."""

    # A forward seek up to this far decodes and drops rather than indexes.
    _SKIP_AHEAD = _quazel.CHUNK_SIZE

    def __init__(self, file, threads, check_end_mark):
        super().__init__()
        self._file = file
        self._threads = threads
        self._check_end_mark = check_end_mark
        self._reader = _quazel.StreamReader(file, threads, check_end_mark)
        self._start = _position(file)
        self._pos = 0
        self._size = -1  # known once the end has been reached
        self._index = None

    def readable(self):
        return True

    def seekable(self):
        return self._start is not None

    def readinto(self, b):
        if self._index is not None:
            n = self._index.readinto(self._pos, b)
        else:
            n = self._reader.readinto(b)
            if n == 0 and len(memoryview(b)) > 0:
                self._size = self._pos
        self._pos += n
        return n

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if self._index is None and self.seekable() and not (
                whence == io.SEEK_CUR and 0 <= offset <= self._SKIP_AHEAD
                or whence == io.SEEK_SET and 0 <= offset - self._pos <= self._SKIP_AHEAD):
            self._open_index()
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            if self._index is not None:
                self._size = self._index.size
            elif self._size < 0:
                self._skip(-1)
            offset += self._size
        if offset < 0:
            raise OSError(22, "negative seek position")
        if self._index is not None:
            self._pos = offset
            return offset
        if offset < self._pos:
            if not self.seekable():
                raise io.UnsupportedOperation("the underlying file cannot seek")
            self._reader.reset(self._rewind)
            self._pos = 0
        self._skip(offset - self._pos)
        return self._pos

    def _open_index(self):
        """Reads from here on through the stream's index."""
        from ._index import Index
        if isinstance(self._file, int):
            fd = self._file
            start = self._start
            if start == 0:
                source = fd
            else:
                source = _FdWindow(fd, start)
        else:
            self._file.seek(self._start)
            source = self._file
        self._index = Index(source, threads=self._threads, check_end_mark=self._check_end_mark)
        self._reader.close()

    def _rewind(self):
        if isinstance(self._file, int):
            os.lseek(self._file, self._start, os.SEEK_SET)
        else:
            self._file.seek(self._start)

    def _skip(self, count):
        """Decodes and drops count bytes, or everything when count < 0."""
        scratch = bytearray(_BUFFER_SIZE)
        view = memoryview(scratch)
        while count != 0:
            n = self.readinto(view if count < 0 else view[:min(count, len(view))])
            if n == 0:
                break
            count -= n if count > 0 else 0

    def close(self):
        if not self.closed:
            if self._index is None:
                self._reader.close()
            self._index = None
        super().close()


class _FdWindow(io.RawIOBase):
    """A file descriptor from a position on, as a seekable file object read
    with pread (its own position left alone)."""

    def __init__(self, fd, start):
        super().__init__()
        self._fd, self._start, self._pos = fd, start, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_END:
            offset += os.fstat(self._fd).st_size - self._start
        elif whence == io.SEEK_CUR:
            offset += self._pos
        self._pos = offset
        return offset

    def readinto(self, b):
        data = os.pread(self._fd, len(memoryview(b)), self._start + self._pos)
        memoryview(b)[:len(data)] = data
        self._pos += len(data)
        return len(data)


def _position(file):
    """The file's position when it can seek there, else None."""
    try:
        if isinstance(file, int):
            return os.lseek(file, 0, os.SEEK_CUR)
        if not file.seekable():
            return None
        return file.tell()
    except (OSError, AttributeError, ValueError):
        return None


class QuazelFile(io.BufferedIOBase):
    """A file object that reads or writes the quazel stream format.

    Reading decodes the stream (or several concatenated streams) that the
    underlying file holds, verifying each chunk's checksum before handing
    out its data; writing compresses into chunks of 65536 bytes. With
    threads other than 1, several chunks are compressed or decoded at once
    on threads of the library's own (0: one per core); the bytes written are
    the same whatever it is.

    end_mark (True by default, as the quazel tool does): writing, the stream
    announces at its start that it closes with an end chunk, which close()
    writes; reading, a stream that announced one and lacks it (cut short,
    even between two chunks) raises CorruptError. Streams without the
    announcement read the same either way; end_mark=False writes them.
    seek_table=True (writing) closes the stream with a table of its chunks:
    see quazel.compress.

    The underlying file is closed by close() only when QuazelFile opened it
    (from a name).
    """

    def __init__(self, file, mode="rb", *, level=_quazel.DEFAULT_LEVEL, threads=1,
                 end_mark=True, seek_table=False):
        super().__init__()
        kind, os_mode = _parse_binary_mode(mode)
        self._mode = kind
        self._owned = None
        if isinstance(file, (str, bytes, os.PathLike)):
            self._owned = io.open(file, os_mode, buffering=0)
            target = self._owned.fileno()
            self.name = os.fsdecode(file)
        elif hasattr(file, "read" if kind == _READ else "write"):
            target = file
            self.name = getattr(file, "name", "")
        else:
            raise TypeError("file must be a file name (str, bytes or os.PathLike) or a file object")
        self._file = file
        try:
            if kind == _READ:
                self._raw = _DecodingRawReader(target, threads, end_mark)
                self._buffer = io.BufferedReader(self._raw, _BUFFER_SIZE)
            else:
                self._writer = _quazel.StreamWriter(target, level, threads, end_mark,
                                                    seek_table)
                self._written = 0
        except BaseException:
            if self._owned is not None:
                self._owned.close()
            raise
        self._closed = False

    @property
    def mode(self):
        return "rb" if self._mode == _READ else "wb"

    def readable(self):
        self._check_open()
        return self._mode == _READ

    def writable(self):
        self._check_open()
        return self._mode == _WRITE

    def seekable(self):
        self._check_open()
        return self._mode == _READ and self._raw.seekable()

    # Reading

    def read(self, size=-1):
        self._check_mode(_READ)
        return self._buffer.read(_all_if_negative(size))

    def read1(self, size=-1):
        self._check_mode(_READ)
        return self._buffer.read1(_all_if_negative(size))

    def readinto(self, b):
        self._check_mode(_READ)
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check_mode(_READ)
        return self._buffer.readinto1(b)

    def peek(self, size=0):
        self._check_mode(_READ)
        return self._buffer.peek(size)

    def readline(self, size=-1):
        self._check_mode(_READ)
        return self._buffer.readline(size)

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_mode(_READ)
        if self._raw.seekable():
            return self._buffer.seek(offset, whence)
        # Over a file that cannot seek, forward only, by reading.
        if whence == io.SEEK_CUR:
            offset += self.tell()
        elif whence != io.SEEK_SET:
            raise io.UnsupportedOperation("the underlying file cannot seek: only forward from here")
        skip = offset - self.tell()
        if skip < 0:
            raise io.UnsupportedOperation("the underlying file cannot seek backward")
        while skip > 0:
            n = len(self._buffer.read(min(skip, _BUFFER_SIZE)))
            if n == 0:
                break
            skip -= n
        return self.tell()

    # Writing

    def write(self, data):
        self._check_mode(_WRITE)
        n = self._writer.write(data)
        self._written += n
        return n

    def flush(self):
        """Writes out what has been gathered (as a chunk of its own) and
        flushes the underlying file."""
        self._check_open()
        if self._mode == _WRITE:
            self._writer.flush()
            _flush(self._owned if self._owned is not None else self._file)

    def tell(self):
        self._check_open()
        return self._written if self._mode == _WRITE else self._buffer.tell()

    # Closing

    # Until __init__ has finished, the object counts as closed, so that
    # io's finaliser has nothing to close when __init__ failed.
    _closed = True

    @property
    def closed(self):
        return self._closed

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            if self._mode == _READ:
                self._buffer.close()
            else:
                self._writer.close()
                if self._owned is None:
                    _flush(self._file)
        finally:
            if self._owned is not None:
                self._owned.close()

    def fileno(self):
        self._check_open()
        raise io.UnsupportedOperation("fileno: a quazel file has no descriptor of its own")

    def detach(self):
        raise io.UnsupportedOperation("detach")

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_mode(self, kind):
        self._check_open()
        if self._mode != kind:
            raise io.UnsupportedOperation("not open for " + ("reading" if kind == _READ else "writing"))


def _all_if_negative(size):
    """io's reading convention: None or any negative size reads everything."""
    if size is None:
        return -1
    size = size.__index__()
    return -1 if size < 0 else size


def _flush(file):
    flush = getattr(file, "flush", None)
    if flush is not None:
        flush()


def _parse_binary_mode(mode):
    """("r" or "w", the mode to open a named file with) for a binary mode."""
    modes = {"r": "rb", "rb": "rb", "w": "wb", "wb": "wb", "x": "xb", "xb": "xb",
             "a": "ab", "ab": "ab"}
    if mode not in modes:
        raise ValueError(f"invalid mode: {mode!r}")
    os_mode = modes[mode]
    return (_READ if os_mode == "rb" else _WRITE), os_mode


def open(file, mode="rb", *, level=_quazel.DEFAULT_LEVEL, threads=1, end_mark=True,
         seek_table=False, encoding=None, errors=None, newline=None):
    """Opens a quazel stream for reading or writing.

    file is a file name (str, bytes, os.PathLike) or a file object to read
    from or write to. mode is "rb" (default) or "r", "wb" or "w", "xb" or
    "x", "ab" or "a" (a new stream appended: concatenated streams read as
    one), for binary data, or one of these with "t" for text ("rt", "wt",
    ...), which wraps the file in io.TextIOWrapper with encoding, errors and
    newline. level is the compression level, from MIN_LEVEL (1, the
    default and fastest) to MAX_LEVEL (9, the smallest output); every level
    writes the same format, which decodes at the same speed or faster;
    threads the number of chunks compressed or decoded at once (1: on the
    caller's thread; 0: one per core). end_mark, seek_table: see QuazelFile.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary = QuazelFile(file, mode.replace("t", ""), level=level, threads=threads,
                            end_mark=end_mark, seek_table=seek_table)
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text modes only")
    return QuazelFile(file, mode, level=level, threads=threads, end_mark=end_mark,
                      seek_table=seek_table)
