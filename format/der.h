// DER (X.690) element headers, read over a byte buffer: the tag, the length
// in its shortest form, and where the content lies. Every reader of DER
// here (the key files, the tool's PKCS#7 walk) takes an element this way.
// No I/O and no dynamic memory, and nothing beyond <stddef.h>: this unit is
// also built to WebAssembly without a C library.
#pragma once

#include <stddef.h>

namespace format {

enum class der_fault { none, cut_short, indefinite, long_length, not_shortest, past_container };

// One element, as offsets into the buffer it was read from.
struct der_element {
    size_t start;        // the first byte of its tag
    size_t content;      // the first byte of its content
    size_t end;          // one past the last byte of its content
    unsigned char tag;   // the first identifier byte (class, constructed bit, number or 0x1F)
};

// Reads the element that starts at `at` and must end by `limit` (at <=
// limit, and `limit` bytes at `data`) into `e`. Refuses a header cut short,
// an indefinite length, one not in its shortest form or of more than 4
// bytes, and content that runs past `limit`.
der_fault read_der(const unsigned char* data, size_t at, size_t limit, der_element& e);

// A short reason for a fault ("indefinite length"); callers say what was
// being read. "" for none.
const char* der_reason(der_fault fault);

// How many bytes the shortest encoding of a content length takes (1 to 9).
size_t der_length_size(size_t length);

}  // namespace format
