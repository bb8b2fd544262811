"""quazel files for fsspec (and so for Dask and pandas).

Two ways in:

* The file system of protocol "quazel" (found by fsspec through the
  package's "fsspec.specs" entry point): "quazel://path/to/file.qz" is the
  decoded data of a local .qz file, of known size (info()["size"]) and
  read at any offset through the stream's chunk index, so that Dask can
  split it among workers; "quazel::memory://x.qz", "quazel::s3://..." do
  the same over another fsspec file system, reading only the byte ranges
  they need from it. A saved index beside the file (the file's name with
  ".qzi" added: Index.save()) is used when there, checked against the
  stream; the index is otherwise built once per process and file, from
  the chunk headers.

* The compression "quazel", extension "qz", registered with fsspec when
  this module is imported (also by "import quazel" once fsspec has been
  imported, and by the "quazel" protocol's first use):
  fsspec.open("x.qz", compression="infer") and Dask's readers without a
  blocksize read .qz files whole, as they read .gz files. Dask's worker
  processes need it imported too: start them with preload=["quazel.fsspec"]
  (or "dask worker --preload quazel.fsspec").
"""

import collections
import sys
import threading

import fsspec
import fsspec.compression
from fsspec import AbstractFileSystem
from fsspec.implementations.local import LocalFileSystem

# fsspec exports its file-system base class at the top but not the buffered
# file base, which it defines in the same module.
AbstractBufferedFile = sys.modules[AbstractFileSystem.__module__].AbstractBufferedFile

from ._file import QuazelFile
from ._index import Index

__all__ = ["QuazelFileSystem", "INDEX_SUFFIX", "register_compression"]

# The suffix of a saved index beside its stream.
INDEX_SUFFIX = ".qzi"


class QuazelFileSystem(AbstractFileSystem):
    """The decoded data of quazel streams on another file system (local
    files by default), read through their chunk indexes. Read-only.

    target_protocol, target_options: the file system the streams are on.
    fo: the one stream this file system shows (set by fsspec for a chained
    URL such as "quazel::memory://x.qz", whose path within is "").
    """

    protocol = "quazel"
    root_marker = "/"

    def __init__(self, fo=None, target_protocol=None, target_options=None, fs=None, **kwargs):
        super().__init__(fo=fo, target_protocol=target_protocol, target_options=target_options,
                         **kwargs)
        if fs is None:
            fs = fsspec.filesystem(target_protocol or "file", **(target_options or {}))
        self.target = fs
        self.fo = fo
        self._indexes = {}
        self._lock = threading.Lock()

    @classmethod
    def _strip_protocol(cls, path):
        path = str(path)
        return path[len("quazel://"):] if path.startswith("quazel://") else path

    def _target_path(self, path):
        path = self._strip_protocol(path)
        if self.fo is not None and path in ("", "/", self.fo):
            return self.target._strip_protocol(self.fo)
        if self.fo is not None:
            raise FileNotFoundError(path)
        return self.target._strip_protocol(path)

    def index(self, path):
        """The Index of the stream at path, built (or loaded) once."""
        target_path = self._target_path(path)
        details = self.target.info(target_path)
        key = (target_path, details.get("size"), details.get("mtime"))
        with self._lock:
            found = self._indexes.get(key)
        if found is not None:
            return found
        saved = None
        if self.target.exists(target_path + INDEX_SUFFIX):
            saved = self.target.cat_file(target_path + INDEX_SUFFIX)
        if isinstance(self.target, LocalFileSystem):
            index = Index(target_path, saved=saved)
        else:
            index = _RemoteIndex(self.target, target_path, details["size"], saved)
        with self._lock:
            self._indexes[key] = index
        return index

    def info(self, path, **kwargs):
        target_path = self._target_path(path)
        details = self.target.info(target_path)
        if details["type"] != "file":
            return dict(details, name=self._strip_protocol(path))
        index = self.index(path)
        return {"name": self._strip_protocol(path), "size": index.size, "type": "file",
                "compressed_size": index.compressed_size, "chunks": index.chunk_count}

    def ls(self, path, detail=True, **kwargs):
        if self.fo is not None:
            entries = [self.info("")]
        else:
            entries = []
            for entry in self.target.ls(self._target_path(path), detail=True):
                if entry["type"] == "file" and not entry["name"].endswith(INDEX_SUFFIX):
                    entries.append(self.info(entry["name"]))
                elif entry["type"] != "file":
                    entries.append(entry)
        return entries if detail else [e["name"] for e in entries]

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None,
              **kwargs):
        if mode != "rb":
            raise NotImplementedError("quazel file systems are read-only")
        return QuazelRangeFile(self, path, mode, block_size=block_size or 1 << 20,
                               cache_options=cache_options, **kwargs)

    def cat_file(self, path, start=None, end=None, **kwargs):
        index = self.index(path)
        start, end = _clamp(start, end, index.size)
        return index.pread(start, end - start)

    def ukey(self, path):
        return self.target.ukey(self._target_path(path))


class QuazelRangeFile(AbstractBufferedFile):
    """A file of a QuazelFileSystem: ranges of its decoded data, read through
    the stream's index (each range decodes only the chunks it touches).

    Small reads go through fsspec's read-ahead cache; a read of at least
    DIRECT_READ bytes (a Dask partition) is decoded straight into the bytes
    it returns, not into the cache and sliced out of it again with a block
    of read-ahead that the next partition decodes once more."""

    DIRECT_READ = 4 << 20

    def read(self, length=-1):
        length = -1 if length is None else int(length)
        if length < 0:
            length = self.size - self.loc
        if length < self.DIRECT_READ or self.mode != "rb" or self.closed:
            return super().read(length)
        out = self._fetch_range(self.loc, self.loc + length)
        self.loc += len(out)
        return out

    def _fetch_range(self, start, end):
        index = getattr(self, "_index", None)
        if index is None:
            index = self._index = self.fs.index(self.path)
        start, end = _clamp(start, end, index.size)
        return index.pread(start, end - start)


def _clamp(start, end, size):
    start = 0 if start is None else (start + size if start < 0 else start)
    end = size if end is None else (end + size if end < 0 else end)
    return max(0, min(start, size)), max(0, min(end, size))


class _RemoteIndex(Index):
    """An Index of a stream on another fsspec file system, read in byte
    ranges through that file system (cat_file with start and end). Building
    the index reads every chunk's header, a few bytes every 64 KiB or so:
    those small reads (and the chunk reads after them) are served from
    blocks of 1 MiB read whole, the last 8 of which are kept, so that a
    stream on remote storage is indexed in a request per MiB rather than
    one per chunk."""

    BLOCK = 1 << 20
    KEPT = 8

    def __init__(self, fs, path, size, saved):  # pylint: disable=super-init-not-called
        from . import _quazel

        blocks = collections.OrderedDict()
        lock = threading.Lock()

        def block(number):
            with lock:
                found = blocks.get(number)
                if found is not None:
                    blocks.move_to_end(number)
                    return found
            start = number * self.BLOCK
            data = fs.cat_file(path, start=start, end=min(start + self.BLOCK, size))
            with lock:
                blocks[number] = data
                while len(blocks) > self.KEPT:
                    blocks.popitem(last=False)
            return data

        def read_at(offset, length):
            if length >= self.BLOCK:  # a whole chunk range: read it as it is
                return fs.cat_file(path, start=offset, end=min(offset + length, size))
            first = block(offset // self.BLOCK)
            at = offset % self.BLOCK
            out = first[at:at + length]
            if len(out) < length and offset + len(out) < size:
                out += block(offset // self.BLOCK + 1)[:length - len(out)]
            return out

        self._owned = None
        self._file = None
        self._core = _quazel.Index.from_callable(read_at, size, saved=saved)


def _open_compressed(infile, mode="rb", **kwargs):
    """fsspec's compression callback: a QuazelFile over infile; a file of a
    QuazelFileSystem is decoded already and is given back as it is."""
    if isinstance(infile, QuazelRangeFile):
        return infile
    if "r" in mode:
        return QuazelFile(infile, "rb", **kwargs)
    return QuazelFile(infile, "wb", **kwargs)


def register_compression():
    """Registers the compression "quazel" (extension "qz") with fsspec; done
    when the package is imported with fsspec installed."""
    if "quazel" not in fsspec.compression.compr:
        fsspec.compression.register_compression("quazel", _open_compressed, "qz", force=True)


register_compression()
# The entry point names the protocol once the package is installed; this
# also covers a package used from where it was built.
if "quazel" not in fsspec.available_protocols():
    fsspec.register_implementation("quazel", QuazelFileSystem)
