"""Dask collections over quazel files, split among workers by the streams'
chunk indexes.

    import quazel.dask
    lines = quazel.dask.read_text("big.txt.qz", blocksize="64MiB")
    lines.count().compute()
    frame = quazel.dask.read_csv("table.csv.qz", blocksize="64MiB")

Each partition reads its range of the decoded data through the index,
decoding only the chunks it touches; a line that crosses the end of a range
is read whole by the partition it begins in, as Dask does for plain files.
A path is a local file name, a URL of another fsspec file system
("s3://...", read through quazel::s3://...), or a quazel URL as it is;
a list of them, or a glob, gives one collection.
"""

import os

__all__ = ["read_text", "read_csv", "url"]


def url(path):
    """The fsspec URL of the decoded data of the stream at path."""
    if isinstance(path, (list, tuple)):
        return [url(p) for p in path]
    path = os.fspath(path)
    if path.startswith("quazel:"):
        return path
    if "://" in path or "::" in path:
        return "quazel::" + path
    return "quazel://" + os.path.abspath(path)


def read_text(path, blocksize="64MiB", **kwargs):
    """dask.bag.read_text over the decoded data of quazel streams, split
    into partitions of blocksize decoded bytes."""
    import dask.bag

    from . import fsspec as _register  # noqa: F401  (the file system and compression)

    return dask.bag.read_text(url(path), blocksize=blocksize, compression=None, **kwargs)


def read_csv(path, blocksize="64MiB", **kwargs):
    """dask.dataframe.read_csv over the decoded data of quazel streams, split
    into partitions of blocksize decoded bytes."""
    import dask.dataframe

    from . import fsspec as _register  # noqa: F401

    return dask.dataframe.read_csv(url(path), blocksize=blocksize, compression=None, **kwargs)
