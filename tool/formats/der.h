// A small reader and writer of DER (X.690) elements over byte buffers: just
// enough to walk a structure, take it apart and put it together again with
// every length in its shortest form. It knows no particular structure; an
// element's header is read by format/der.h, as every reader of DER does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tool/error.h"

namespace tool::der {

// What the reader throws for bytes that are not DER. The reason is short
// ("indefinite length"); callers say what was being read.
struct malformed : tool::failure {
    using tool::failure::failure;
};

// One element, as offsets into the buffer it was read from.
struct element {
    std::size_t start = 0;    // the first byte of its tag
    std::size_t content = 0;  // the first byte of its content
    std::size_t end = 0;      // one past the last byte of its content
    unsigned char tag = 0;    // the first identifier byte (class, constructed bit, number or 0x1F)

    std::size_t header_size() const { return content - start; }
    std::size_t length() const { return end - content; }
    std::size_t size() const { return end - start; }
};

// Reads the element that starts at `at` and must end by `limit`
// (at <= limit <= data.size()). Throws malformed when the header is cut short,
// the length is indefinite, not in its shortest form or takes more than 4
// bytes, or the content runs past `limit`.
element read(std::string_view data, std::size_t at, std::size_t limit);

// The elements that make up the content of `parent`, in order. Each is read
// as by read() within the parent, so together they fill it exactly.
std::vector<element> children(std::string_view data, const element& parent);

// Checks that the content of every constructed element inside `e` (its own
// too, when it is constructed) is a run of elements as read() reads them,
// all the way down. Primitive contents are not looked into. Throws malformed.
void check_tree(std::string_view data, const element& e);

// The bytes of `e` itself: its header and content.
inline std::string_view bytes(std::string_view data, const element& e) { return data.substr(e.start, e.size()); }

// How many bytes the shortest encoding of a content length takes (1 to 5).
std::size_t length_size(std::size_t length);

// The size of an element whose content is `length` bytes and whose tag is one byte.
inline std::size_t element_size(std::size_t length) { return 1 + length_size(length) + length; }

// Appends a one-byte tag and the shortest encoding of `length` to `out`.
void put_header(std::string& out, unsigned char tag, std::size_t length);

// The whole element (tag 0x06) for a dotted object identifier such as
// "1.2.840.113549.1.7.2". Arcs may be of any size.
std::string object_identifier(std::string_view dotted);

// The order of the elements of a DER SET OF (X.690 11.6): the encodings are
// compared as octet strings, the shorter padded at its end with zero bytes.
// Negative, zero or positive like memcmp.
int set_order(std::string_view a, std::string_view b);

}  // namespace tool::der
