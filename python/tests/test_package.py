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
        elif isinstance(node, ast.ImportFrom) and node.level == 1:
            names.update(alias.asname for alias in node.names if alias.asname)
    return names, tree


def test_the_stub_declares_every_export():
    names, _ = stub_names()
    assert set(quazel.__all__) <= names
    assert "__version__" in names


def test_the_stub_gives_each_class_its_public_methods():
    _, tree = stub_names()
    stubbed = {node.name: {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
               for node in tree.body if isinstance(node, ast.ClassDef)}
    for name in ("StreamCompressor", "StreamDecompressor", "Index"):
        public = {m for m in dir(getattr(quazel, name)) if not m.startswith("_")}
        assert public <= stubbed[name], name


def test_everything_public_has_a_docstring():
    for name in quazel.__all__:
        value = getattr(quazel, name)
        if callable(value):
            assert inspect.getdoc(value), name
    for name in quazel.block.__all__:
        assert inspect.getdoc(getattr(quazel.block, name)), name


def test_the_stubs_import_only_the_standard_library_and_the_package():
    stubs = pathlib.Path(quazel.__file__).parent.glob("*.pyi")
    for stub in stubs:
        for node in ast.walk(ast.parse(stub.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 0:
                assert node.module.split(".")[0] in {"typing", "collections", "io", "os", "sys"}, stub
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    assert alias.name in {"io", "os", "sys", "typing"}, stub


def test_help_shows_plain_signatures():
    import pydoc
    text = pydoc.render_doc(quazel, renderer=pydoc.plaintext)
    assert "PyCapsule" not in text
    for name in ("compress", "decompress", "max_compressed_length", "decoded_length"):
        function = getattr(quazel, name, None) or getattr(quazel.block, name)
        assert "data" in str(inspect.signature(function)) or name == "max_compressed_length"
    assert str(inspect.signature(quazel.compress)) == \
        "(data, level=1, *, end_mark=True, seek_table=False)"
    assert str(inspect.signature(quazel.block.max_compressed_length)) == "(n)"
