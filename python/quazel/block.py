"""The block format: a whole buffer compressed as one block, with no
framing and no checksum (the stream format, quazel.compress and
quazel.open, adds both).

    >>> from quazel import block
    >>> b = block.compress(b"hello, hello, hello")
    >>> block.decompress(b)
    b'hello, hello, hello'

decompress raises quazel.CorruptError or quazel.UnsupportedError for a
block it cannot decode; compress raises quazel.TooLargeError for input
longer than a block can hold.
"""

from ._quazel import compress, decoded_length, decompress, max_compressed_length

__all__ = ["compress", "decompress", "decoded_length", "max_compressed_length"]
