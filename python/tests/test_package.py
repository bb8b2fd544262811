"""The package's surface: the stub covers what the package exports, and
everything public has a docstring."""

import ast
import inspect
import pathlib

import quazel


def stub_names():
    stub = pathlib.Path(quazel.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, tree


def test_the_stub_declares_every_export():
    names, _ = stub_names()
    assert set(quazel.__all__) <= names
    assert "__version__" in names


def test_the_stub_gives_each_class_its_public_methods():
    _, tree = stub_names()
    stubbed = {node.name: {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
               for node in tree.body if isinstance(node, ast.ClassDef)}
    for name in ("StreamCompressor", "StreamDecompressor"):
        public = {m for m in dir(getattr(quazel, name)) if not m.startswith("_")}
        assert public <= stubbed[name], name


def test_everything_public_has_a_docstring():
    for name in quazel.__all__:
        value = getattr(quazel, name)
        if callable(value):
            assert inspect.getdoc(value), name
