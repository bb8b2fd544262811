"""Points HDF5 at the plugin before h5py starts HDF5: $QUAZEL_HDF5_PLUGIN_DIR,
else the release build's build/hdf5-plugin."""

import os
import pathlib

REPO = pathlib.Path(__file__).resolve().parents[3]
PLUGIN_DIR = os.environ.get("QUAZEL_HDF5_PLUGIN_DIR") or str(REPO / "build" / "hdf5-plugin")
os.environ["HDF5_PLUGIN_PATH"] = PLUGIN_DIR
