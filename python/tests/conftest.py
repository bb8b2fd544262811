"""Shared fixtures: sample data, the benchmark corpus and the quazel tool."""

import os
import pathlib
import random
import shutil

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS_DIR = REPO / "testdata" / "bench"


def sample(kind, size, seed=1):
    """size bytes of one kind of data: random, text-like or runs."""
    rng = random.Random(seed)
    if kind == "random":
        return rng.randbytes(size)
    if kind == "text":
        words = [b"alpha", b"beta", b"gamma", b"delta", b"quazel", b"stream", b"\n", b" "]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words) + b" "
        return bytes(out[:size])
    if kind == "runs":
        out = bytearray()
        while len(out) < size:
            out += bytes([rng.randrange(256)]) * rng.randrange(1, 300)
        return bytes(out[:size])
    raise ValueError(kind)


def corpus_files():
    return sorted(p for p in CORPUS_DIR.iterdir() if p.is_file() and p.suffix != ".md")


@pytest.fixture(scope="session")
def tool():
    """The quazel command-line tool: $QUAZEL_TOOL, else the release build's.
    Missing, its tests are skipped, unless $QUAZEL_REQUIRE_TOOL is set."""
    path = os.environ.get("QUAZEL_TOOL") or str(REPO / "build" / "cmd" / "quazel" / "quazel")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        found = shutil.which("quazel")
        if found is None:
            if os.environ.get("QUAZEL_REQUIRE_TOOL"):
                pytest.fail(f"the quazel tool is required but not found at {path}")
            pytest.skip("the quazel tool is not built")
        path = found
    return path
