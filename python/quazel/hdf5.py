"""The quazel HDF5 filter for h5py users.

    import h5py, quazel.hdf5
    with h5py.File("data.h5", "w") as f:
        f.create_dataset("x", data=array, chunks=True, **quazel.hdf5.filter_args())

filter_args() adds the folder holding the filter plugin (libh5quazel.so)
to the folders HDF5 searches, once, and returns the create_dataset keyword
arguments that select the filter. The folder is the one given, else
$QUAZEL_HDF5_PLUGIN_DIR.
"""

import os

__all__ = ["FILTER_ID", "filter_args", "add_plugin_path"]

# The filter's id (from the range HDF5 sets aside for testing, until one is
# registered); the plugin's source, contrib/hdf5/h5quazel.cpp, has the same.
FILTER_ID = 305

_added = set()


def add_plugin_path(directory=None):
    """Puts the plugin folder at the front of HDF5's search path, keeping
    HDF5's own folders after it; returns the folder.

    At the front (h5py.h5pl.prepend), not at the end: HDF5 stops searching
    at a folder it cannot open, and its default folder need not exist
    (Debian's does not until a plugin package is installed), so a folder
    appended after it is never reached."""
    import h5py

    directory = directory or os.environ.get("QUAZEL_HDF5_PLUGIN_DIR")
    if not directory:
        raise ValueError("quazel.hdf5: give the folder of libh5quazel.so, "
                         "or set QUAZEL_HDF5_PLUGIN_DIR")
    directory = os.fsdecode(os.path.abspath(directory))
    if directory not in _added:
        h5py.h5pl.prepend(os.fsencode(directory))
        _added.add(directory)
    return directory


def filter_args(level=None, plugin_dir=None):
    """The create_dataset keyword arguments for the quazel filter at `level`
    (None: the filter's default), after adding its plugin folder."""
    add_plugin_path(plugin_dir)
    args = {"compression": FILTER_ID}
    if level is not None:
        args["compression_opts"] = (int(level),)
    return args
