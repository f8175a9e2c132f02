"""The box's text as a reader sees it: laid out by libfribidi, the
implementation of the Unicode bidirectional algorithm that Pango (and so
GTK) uses, which none of this project's code shares."""

import ctypes
import ctypes.util

# FriBidiParType: the paragraph's direction, given or found in the text.
PAR_LTR = 0x110
PAR_RTL = 0x111
PAR_ON = 0x40  # from the first strong character, left to right without one


def _library():
    name = ctypes.util.find_library("fribidi") or "libfribidi.so.0"
    lib = ctypes.CDLL(name)
    lib.fribidi_log2vis.restype = ctypes.c_ubyte
    lib.fribidi_log2vis.argtypes = [ctypes.POINTER(ctypes.c_uint32), ctypes.c_int, ctypes.POINTER(ctypes.c_uint32),
                                    ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ubyte)]
    return lib


_LIB = None


def layout(text, direction):
    """(visual string, logical index of each visual position, embedding
    level of each logical character) of the one-line `text` in a paragraph
    of `direction` (PAR_LTR, PAR_RTL or PAR_ON)."""
    global _LIB
    if _LIB is None:
        _LIB = _library()
    n = len(text)
    logical = (ctypes.c_uint32 * n)(*[ord(c) for c in text])
    visual = (ctypes.c_uint32 * (n + 1))()
    to_logical = (ctypes.c_int * n)()
    levels = (ctypes.c_ubyte * n)()
    base = ctypes.c_uint32(direction)
    if _LIB.fribidi_log2vis(logical, n, ctypes.byref(base), visual, None, to_logical, levels) == 0:
        raise RuntimeError("fribidi_log2vis failed on %r" % text)
    return "".join(chr(visual[i]) for i in range(n)), list(to_logical), list(levels)


def host_as_read(text, host, direction):
    """None when `host`, where `text` names it, reads as one left-to-right
    run in its own order; else what a reader sees instead, to show in a
    failure."""
    at = text.find(host)
    if at < 0 or text.find(host, at + 1) >= 0:
        return "the text does not name %r exactly once: %r" % (host, text)
    visual, to_logical, levels = layout(text, direction)
    where = [to_logical.index(at + i) for i in range(len(host))]
    contiguous = where == list(range(where[0], where[0] + len(host)))
    left_to_right = all(levels[at + i] % 2 == 0 for i in range(len(host)))
    if contiguous and left_to_right and visual[where[0]:where[0] + len(host)] == host:
        return None
    return "reads as %r (levels %s)" % (visual, levels[at:at + len(host)])
