"""Text the package's own messages carry, escaped as the reader escapes its
lines: names come from hostile headers and may hold any code point."""

# Code points shown as \\xHH (one per UTF-8 byte): C0, DEL, C1, the line and
# paragraph separators and the bidi controls, which could break a message
# into lines, drive a terminal or reorder what is read.
_CONTROL_RANGES = ((0x00, 0x1F), (0x7F, 0x9F), (0x2028, 0x202E), (0x2066, 0x2069))


def _is_control(cp):
    return any(lo <= cp <= hi for lo, hi in _CONTROL_RANGES)


def escape(text):
    """text with every control written as \\xHH per UTF-8 byte. A byte that was
    no UTF-8 (a surrogate escape, as names and paths decode here) is written
    the same way, since it has no character to show."""
    out = []
    for ch in text:
        cp = ord(ch)
        if 0xDC80 <= cp <= 0xDCFF:
            out.append(f"\\x{cp - 0xDC00:02X}")
        elif _is_control(cp) or 0xD800 <= cp <= 0xDFFF:
            out.append("".join(f"\\x{b:02X}" for b in ch.encode("utf-8", "surrogatepass")))
        else:
            out.append(ch)
    return "".join(out)
