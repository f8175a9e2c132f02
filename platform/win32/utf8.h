// Windows keeps the command line and file names as UTF-16, which need not be
// well formed; the launcher's procedures work on byte strings. These two
// convert between them without loss, so that a path outside the ANSI code
// page reaches the file calls intact whatever the code page is (a Windows
// before 10 1903 ignores the manifest's UTF-8 one). Nothing here uses the
// heap.
//
// The bytes are UTF-8, generalized so that every UTF-16 text has a form: a
// surrogate pair becomes the four bytes of its character, and a surrogate
// without its partner the three bytes that UTF-8 gives a character of the
// same value. A unit below 0x80 stays one byte of that value, and no byte
// below 0x80 is part of a longer sequence, so blanks, tabs, quotes, slashes
// and backslashes lie in the bytes where they lie in the UTF-16 text.
#pragma once

#include <cstddef>

namespace platform::utf8 {

// The most bytes that one UTF-16 unit gives.
constexpr std::size_t bytes_per_unit = 3;

// Writes the bytes of the NUL-terminated `text` and a NUL into `out`, which
// has room for `room` bytes. False when they do not fit.
inline bool from_utf16(const wchar_t* text, char* out, std::size_t room) {
    std::size_t n = 0;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        unsigned long c = static_cast<unsigned short>(*p);
        unsigned long next = static_cast<unsigned short>(p[1]);
        if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++p;
        }
        std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + length >= room) return false;
        if (length == 1) {
            out[n++] = char(c);
            continue;
        }
        // The lead byte: as many high bits set as there are bytes.
        out[n] = char((0xF00 >> length) | (c >> (6 * (length - 1))));
        for (std::size_t i = 1; i < length; ++i) out[n + i] = char(0x80 | ((c >> (6 * (length - 1 - i))) & 0x3F));
        n += length;
    }
    out[n] = '\0';
    return true;
}

// Writes the UTF-16 text of the NUL-terminated `text` and a NUL into `out`,
// which has room for `room` units; one unit for each byte is always enough.
// False when it does not fit, or when the bytes are not what from_utf16
// writes: a stray continuation byte, a sequence cut short, a longer form
// than needed, a value beyond U+10FFFF.
inline bool to_utf16(const char* text, wchar_t* out, std::size_t room) {
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        unsigned long c = *p;
        std::size_t length = c < 0x80 ? 1 : c >= 0xC0 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF8 ? 4 : 0;
        if (length == 0) return false;
        if (length > 1) c &= 0x7F >> length;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;  // a NUL ends the text here too
            c = c << 6 | (p[i] & 0x3F);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10FFFF) return false;
        p += length;
        std::size_t units = c >= 0x10000 ? 2 : 1;
        if (n + units >= room) return false;
        if (units == 1) {
            out[n++] = wchar_t(c);
        } else {
            out[n++] = wchar_t(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    out[n] = L'\0';
    return true;
}

}  // namespace platform::utf8
