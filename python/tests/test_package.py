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
        "(data, level=1, *, end_mark=True, seek_table=True)"
    assert str(inspect.signature(quazel.block.max_compressed_length)) == "(n)"


# The exception of every code of the library's error set; a code that is
# missing here (a new one) fails the test until it is given its exception.
EXCEPTION_OF_CODE = {
    1: quazel.Error,            # EOF
    2: quazel.CorruptError,     # corrupt input
    3: quazel.TooLargeError,    # decoded block is too large
    4: quazel.UnsupportedError,  # unsupported input
    5: quazel.UnsupportedError,  # unsupported COPY_4 tag
    6: ValueError,              # Writer is closed
    7: quazel.Error,            # destination buffer is too small
    8: quazel.Error,            # read callback failed
    9: quazel.Error,            # write callback failed
    10: MemoryError,            # out of memory
    11: ValueError,             # invalid argument
    12: quazel.Error,           # unknown error
    13: quazel.CorruptError,    # truncated stream
    14: quazel.CorruptError,    # end chunk does not match the stream
    15: ValueError,             # invalid compression level
    16: quazel.Error,           # Reader has no source
    17: quazel.Error,           # Writer has no sink
    18: quazel.Error,           # source threw
    19: quazel.Error,           # sink threw
    20: quazel.CorruptError,    # unexpected EOF
    21: OSError,                # system error
    32: quazel.CorruptError,    # corrupt chunk index
    33: quazel.CorruptError,    # chunk index does not match the stream
}


def test_every_error_code_of_the_library_maps_to_its_exception():
    from quazel import _quazel
    codes = _quazel._error_codes()
    assert sorted(EXCEPTION_OF_CODE) == [code for code, _ in codes]
    for code, message in codes:
        want = EXCEPTION_OF_CODE[code]
        try:
            _quazel._raise_error_code(code)
        except Exception as e:  # noqa: BLE001 - the type is what is checked
            assert type(e) is want, (code, type(e))
            if want is not MemoryError:
                assert message in str(e), (code, str(e))
        else:
            raise AssertionError(f"code {code} raised nothing")
