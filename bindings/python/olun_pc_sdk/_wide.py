"""The SDK's wide text: null-terminated strings of 16-bit code units (UTF-16)
on every platform.

ctypes.c_wchar_p cannot be used: wchar_t is 32 bits wide on Linux. Texts are
encoded to and decoded from UTF-16-LE here and passed as uint16 arrays.
"""

import ctypes
import sys

WChar = ctypes.c_uint16
WCharP = ctypes.POINTER(WChar)

# A text longer than this from the library is cut here rather than read
# without end (no text of the library comes near it).
MAX_UNITS = 1 << 20

_CODEC = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"


def to_wide(text):
    """A null-terminated uint16 array holding `text`, or None for None.

    Lone surrogates are passed on as they are. A text with an embedded NUL
    would be cut short by the library, so it is refused.
    """
    if text is None:
        return None
    if not isinstance(text, str):
        raise TypeError("expected str or None, not %s" % type(text).__name__)
    if "\0" in text:
        raise ValueError("text must not contain NUL characters")
    data = text.encode(_CODEC, "surrogatepass")
    units = len(data) // 2
    buffer = (WChar * (units + 1))()
    ctypes.memmove(buffer, data, len(data))
    return buffer


def from_wide(pointer):
    """The str at a null-terminated wide text pointer; "" for NULL."""
    if not pointer:
        return ""
    address = ctypes.cast(pointer, ctypes.c_void_p).value
    units = ctypes.cast(address, WCharP)
    n = 0
    while n < MAX_UNITS and units[n] != 0:
        n += 1
    return ctypes.string_at(address, 2 * n).decode(_CODEC, "surrogatepass")
