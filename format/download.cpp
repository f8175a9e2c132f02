#include "format/download.h"

#include "format/link.h"

namespace format {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits [begin, end).
struct digits {
    const char* begin;
    const char* end;
    bool empty() const { return begin == end; }
};

// The number the digits spell; one past what 64 bits hold counts as the
// largest, which is past any copy's size.
uint64_t value_of(digits d) {
    uint64_t n = 0;
    for (const char* p = d.begin; p < d.end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        n = n * 10 + digit;
    }
    return n;
}

// Whether the number a spells is below the one b spells, whatever their
// lengths and leading zeros.
bool is_below(digits a, digits b) {
    while (a.begin < a.end && *a.begin == '0') ++a.begin;
    while (b.begin < b.end && *b.begin == '0') ++b.begin;
    if (a.end - a.begin != b.end - b.begin) return a.end - a.begin < b.end - b.begin;
    for (; a.begin < a.end; ++a.begin, ++b.begin) {
        if (*a.begin != *b.begin) return *a.begin < *b.begin;
    }
    return false;
}

constexpr range_answer whole{range_kind::whole, 0, 0};
constexpr range_answer unsatisfiable{range_kind::unsatisfiable, 0, 0};

range_answer requested_range(header_field range, uint64_t size) {
    if (range.count != 1 || range.value == nullptr) return whole;
    const char* p = range.value;
    const char* const end = p + range.length;
    static const char unit[] = "bytes=";
    for (const char* u = unit; *u != '\0'; ++u, ++p) {
        if (p == end || *p != *u) return whole;
    }
    while (p < end && is_blank(*p)) ++p;
    digits first{p, p};
    while (first.end < end && is_digit(*first.end)) ++first.end;
    p = first.end;
    if (p == end || *p != '-') return whole;
    digits last{p + 1, p + 1};
    while (last.end < end && is_digit(*last.end)) ++last.end;
    p = last.end;
    while (p < end && is_blank(*p)) ++p;
    if (p != end || (first.empty() && last.empty())) return whole;

    if (first.empty()) {
        const uint64_t count = value_of(last);
        if (count == 0 || size == 0) return unsatisfiable;
        return {range_kind::part, count < size ? size - count : 0, size - 1};
    }
    if (!last.empty() && is_below(last, first)) return whole;
    const uint64_t start = value_of(first);
    if (start >= size) return unsatisfiable;
    uint64_t stop = size - 1;
    if (!last.empty()) {
        const uint64_t given = value_of(last);
        if (given < stop) stop = given;
    }
    return {range_kind::part, start, stop};
}

bool names_etag(header_field if_range, const char* etag, size_t etag_length) {
    if (if_range.count != 1 || if_range.value == nullptr || !is_strong_etag(etag, etag_length)) return false;
    const char* begin = if_range.value;
    const char* end = begin + if_range.length;
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && is_blank(end[-1])) --end;
    if (static_cast<size_t>(end - begin) != etag_length) return false;
    for (size_t i = 0; i < etag_length; ++i) {
        if (begin[i] != etag[i]) return false;
    }
    return true;
}

char* put(char* out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) *out++ = text[i];
    return out;
}

char* put_hex(char* out, const unsigned char* bytes, size_t count) {
    write_lower_hex(bytes, count, reinterpret_cast<unsigned char*>(out));
    return out + 2 * count;
}

}  // namespace

range_answer answer_range(header_field range, header_field if_range, uint64_t size, const char* etag,
                          size_t etag_length) {
    const range_answer asked = requested_range(range, size);
    if (asked.kind == range_kind::whole || if_range.count == 0) return asked;
    return names_etag(if_range, etag, etag_length) ? asked : whole;
}

bool is_strong_etag(const char* etag, size_t length) {
    if (etag == nullptr || length < 2 || etag[0] != '"' || etag[length - 1] != '"') return false;
    for (size_t i = 1; i + 1 < length; ++i) {
        if (etag[i] == '"') return false;
    }
    return true;
}

size_t etag_message_size(size_t validator_length, size_t url_length, copy_signature signature) {
    return validator_length + 1 + (signature == copy_signature::in_link ? 2 * etag_signature_size + 1 : 0) +
           url_length;
}

size_t etag_message(const char* validator, size_t validator_length, const char* url, size_t url_length,
                    const unsigned char* signature, copy_signature kind, unsigned char* out) {
    char* at = reinterpret_cast<char*>(out);
    at = put(at, validator, validator_length);
    *at++ = '\n';
    if (kind == copy_signature::in_link) {
        at = put_hex(at, signature, etag_signature_size);
        *at++ = '\n';
    }
    at = put(at, url, url_length);
    return static_cast<size_t>(at - reinterpret_cast<char*>(out));
}

size_t copy_etag(const unsigned char* digest, copy_signature kind, char* out) {
    char* at = out;
    if (kind == copy_signature::per_request) at = put(at, "W/", 2);
    *at++ = '"';
    at = put_hex(at, digest, etag_digest_size);
    *at++ = '"';
    return static_cast<size_t>(at - out);
}

}  // namespace format
