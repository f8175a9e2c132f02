#include "format/der.h"

namespace format {

der_fault read_der(const unsigned char* data, size_t at, size_t limit, der_element& e) {
    e.start = at;
    size_t p = at;
    if (p >= limit) return der_fault::cut_short;
    e.tag = data[p++];
    if ((e.tag & 0x1F) == 0x1F) {
        // A tag number of 31 or more follows in base 128, high bit set on
        // every byte but the last.
        do {
            if (p >= limit) return der_fault::cut_short;
        } while (data[p++] & 0x80);
    }
    if (p >= limit) return der_fault::cut_short;
    const unsigned first = data[p++];
    size_t length = first;
    if (first == 0x80) return der_fault::indefinite;
    if (first > 0x80) {
        const size_t count = first & 0x7F;
        if (count > 4) return der_fault::long_length;
        if (limit - p < count) return der_fault::cut_short;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | data[p++];
        // The shortest form: no leading zero byte, and the long form only
        // for 128 and more.
        if (length < 0x80 || der_length_size(length) != 1 + count) return der_fault::not_shortest;
    }
    if (limit - p < length) return der_fault::past_container;
    e.content = p;
    e.end = p + length;
    return der_fault::none;
}

const char* der_reason(der_fault fault) {
    switch (fault) {
        case der_fault::none:
            return "";
        case der_fault::cut_short:
            return "element header is cut short";
        case der_fault::indefinite:
            return "indefinite length";
        case der_fault::long_length:
            return "length takes more than 4 bytes";
        case der_fault::not_shortest:
            return "length not in its shortest form";
        case der_fault::past_container:
            break;
    }
    return "length runs past its container";
}

size_t der_length_size(size_t length) {
    if (length < 0x80) return 1;
    size_t n = 1;
    for (; length != 0; length >>= 8) ++n;
    return n;
}

}  // namespace format
