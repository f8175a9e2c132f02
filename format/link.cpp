#include "format/link.h"

namespace format {

namespace {

const unsigned char prefix_1[] = "trailurl-link-1\n";
const unsigned char prefix_2[] = "trailurl-link-2\n";
constexpr size_t prefix_size = sizeof prefix_1 - 1;
const char lower_digits[] = "0123456789abcdef";
const char upper_digits[] = "0123456789ABCDEF";
constexpr size_t max_seconds_digits = 12;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-' || c == '_';
}

// What encodeURIComponent leaves as it is.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_' || c == '.' ||
           c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// The value of a hex digit of either case, or -1.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte that "%XY" at `p` (with `left` bytes from p on) names, or -1.
int escaped_byte(const unsigned char* p, size_t left) {
    if (left < 3 || p[0] != '%') return -1;
    const int high = hex_value(p[1]), low = hex_value(p[2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Percent-decodes as a form does ('+' a blank, a '%' without two hex digits
// kept) into `out` (room for n) and returns the length.
size_t form_bytes(const unsigned char* in, size_t n, unsigned char* out) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        const int byte = escaped_byte(in + i, n - i);
        if (in[i] == '+') {
            out[o++] = ' ';
        } else if (byte >= 0) {
            out[o++] = static_cast<unsigned char>(byte);
            i += 2;
        } else {
            out[o++] = in[i];
        }
    }
    return o;
}

// Rewrites `n` bytes as UTF-8 into `out` (room for 3 * n), each maximal
// ill-formed part replaced by U+FFFD: the lead byte and the continuation
// bytes taken so far are one part, and the byte that broke it starts anew.
size_t utf8_replaced(const unsigned char* in, size_t n, unsigned char* out) {
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        const unsigned char c = in[i];
        if (c < 0x80) {
            out[o++] = c;
            ++i;
            continue;
        }
        unsigned char lower = 0x80, upper = 0xBF;
        size_t need = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lower = 0xA0;
            if (c == 0xED) upper = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lower = 0x90;
            if (c == 0xF4) upper = 0x8F;
        }
        size_t k = 1;
        if (need > 0) {
            for (; k <= need; ++k) {
                if (i + k >= n || in[i + k] < lower || in[i + k] > upper) break;
                lower = 0x80;
                upper = 0xBF;
            }
        }
        if (need == 0 || k <= need) {
            out[o++] = 0xEF;
            out[o++] = 0xBF;
            out[o++] = 0xBD;
            i += k;
            continue;
        }
        for (size_t j = 0; j <= need; ++j) out[o++] = in[i + j];
        i += need + 1;
    }
    return o;
}

void copy(const unsigned char* from, size_t n, unsigned char* to) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Appends to a buffer of `room` bytes, remembering when it ran out.
struct writer {
    unsigned char* out;
    size_t room;
    size_t at = 0;
    bool full = false;

    void put(const unsigned char* bytes, size_t n) {
        if (full || n > room - at) {
            full = true;
            return;
        }
        copy(bytes, n, out + at);
        at += n;
    }
    void put(const char* text) {
        size_t n = 0;
        while (text[n]) ++n;
        put(reinterpret_cast<const unsigned char*>(text), n);
    }
    void put(unsigned char c) { put(&c, 1); }
    void hex(const unsigned char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            put(static_cast<unsigned char>(lower_digits[bytes[i] >> 4]));
            put(static_cast<unsigned char>(lower_digits[bytes[i] & 0x0F]));
        }
    }
};

}  // namespace

bool is_link_name(const unsigned char* name, size_t n) {
    if (n == 0 || n > link_name_max || name[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        if (!is_name_byte(name[i])) return false;
    }
    return true;
}

bool is_link_expiry(const unsigned char* text, size_t n) {
    if (n == 0 || n > link_expiry_max_digits) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(text[i])) return false;
    }
    return true;
}

bool read_link_seconds(const unsigned char* text, size_t n, int64_t* seconds) {
    const bool negative = n > 0 && text[0] == '-';
    if (negative) {
        ++text;
        --n;
    }
    if (n == 0 || n > max_seconds_digits) return false;
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    *seconds = negative ? -value : value;
    return true;
}

uint64_t link_expiry(int64_t now, int64_t seconds) {
    const int64_t at = now + seconds;
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

size_t write_decimal(uint64_t value, unsigned char* out) {
    unsigned char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<unsigned char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

bool read_lower_hex(const unsigned char* text, size_t n, unsigned char* out, size_t size) {
    if (n != 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char high = text[2 * i], low = text[2 * i + 1];
        if (high >= 'A' && high <= 'F') return false;
        if (low >= 'A' && low <= 'F') return false;
        const int h = hex_value(high), l = hex_value(low);
        if (h < 0 || l < 0) return false;
        out[i] = static_cast<unsigned char>(h * 16 + l);
    }
    return true;
}

void write_lower_hex(const unsigned char* bytes, size_t n, unsigned char* out) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(lower_digits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<unsigned char>(lower_digits[bytes[i] & 0x0F]);
    }
}

size_t decode_form_value(const unsigned char* in, size_t n, unsigned char* out) {
    // The percent-decoded bytes are at most n: they go into the last n
    // bytes of out's 3 * n, and the UTF-8 written from the front never
    // overtakes what it reads (3 bytes out per byte in at most).
    unsigned char* decoded = out + 2 * n;
    const size_t length = form_bytes(in, n, decoded);
    unsigned char* moved = out + 3 * n - length;
    for (size_t i = length; i-- > 0;) moved[i] = decoded[i];
    return utf8_replaced(moved, length, out);
}

bool decode_link_name(const unsigned char* segment, size_t n, unsigned char* out, size_t* length) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        int byte = segment[i];
        if (byte == '%') {
            byte = escaped_byte(segment + i, n - i);
            if (byte < 0) return false;
            i += 2;
        }
        // Every byte of a name is ASCII: any other, well-formed UTF-8 or
        // not, makes the segment no name.
        if (o == link_name_max || !is_name_byte(static_cast<unsigned char>(byte))) return false;
        out[o++] = static_cast<unsigned char>(byte);
    }
    if (!is_link_name(out, o)) return false;
    *length = o;
    return true;
}

link_query read_link_query(const unsigned char* query, size_t n, unsigned char* url, size_t url_room) {
    link_query q{};
    q.fault = link_fault::malformed;
    bool seen_u = false, seen_e = false, seen_s = false;
    for (size_t at = 0; at < n;) {
        size_t amp = at;
        while (amp < n && query[amp] != '&') ++amp;
        if (amp == at) {
            ++at;
            continue;
        }
        size_t eq = at;
        while (eq < amp && query[eq] != '=') ++eq;
        // The field's name decoded: only "u", "e", "g" and "s" count, and a
        // name of more than three bytes (one escaped) is none of them.
        unsigned char key[3];
        if (eq - at > sizeof key) return q;
        if (form_bytes(query + at, eq - at, key) != 1) return q;
        const unsigned char* value = eq < amp ? query + eq + 1 : query + amp;
        const size_t value_length = static_cast<size_t>(query + amp - value);
        if (key[0] == 'u') {
            if (seen_u || url_room / 3 < value_length) return q;
            seen_u = true;
            q.url_length = decode_form_value(value, value_length, url);
        } else if (key[0] == 'e' || key[0] == 's' || key[0] == 'g') {
            bool& seen = key[0] == 'e' ? seen_e : key[0] == 's' ? seen_s : q.has_signature;
            if (seen) return q;
            seen = true;
            // e, s and g are digits and hex digits: whatever decodes to
            // something else is refused. A value may decode to as few as a
            // third of its bytes ("%41" for 'A'): room for three per byte.
            unsigned char text[3 * 2 * link_signature_size];
            const size_t room = key[0] == 'e' ? link_expiry_max_digits
                                : key[0] == 's' ? 2 * link_mac_size
                                                : 2 * link_signature_size;
            if (value_length > 3 * room) return q;
            const size_t length = form_bytes(value, value_length, text);
            if (length > room) return q;
            if (key[0] == 'e') {
                if (!is_link_expiry(text, length)) return q;
                copy(text, length, q.expiry);
                q.expiry_length = length;
            } else if (key[0] == 's') {
                if (!read_lower_hex(text, length, q.mac, link_mac_size)) return q;
            } else if (!read_lower_hex(text, length, q.signature, link_signature_size)) {
                return q;
            }
        } else {
            return q;
        }
        at = amp;
    }
    if (seen_u && seen_e && seen_s) q.fault = link_fault::none;
    return q;
}

size_t link_message(const unsigned char* name, size_t name_length, const unsigned char* expiry, size_t expiry_length,
                    const unsigned char* signature, const unsigned char* url, size_t url_length, unsigned char* out,
                    size_t room) {
    writer w{out, room};
    w.put(signature ? prefix_2 : prefix_1, prefix_size);
    w.put(name, name_length);
    w.put('\n');
    w.put(expiry, expiry_length);
    w.put('\n');
    if (signature) {
        w.hex(signature, link_signature_size);
        w.put('\n');
    }
    w.put(url, url_length);
    return w.full ? 0 : w.at;
}

size_t link_text(const unsigned char* name, size_t name_length, const unsigned char* url, size_t url_length,
                 const unsigned char* expiry, size_t expiry_length, const unsigned char* signature,
                 const unsigned char* mac, unsigned char* out, size_t room) {
    writer w{out, room};
    w.put('/');
    w.put(name, name_length);
    w.put("?u=");
    for (size_t i = 0; i < url_length; ++i) {
        const unsigned char c = url[i];
        if (is_unreserved(c)) {
            w.put(c);
        } else {
            const unsigned char escaped[3] = {'%', static_cast<unsigned char>(upper_digits[c >> 4]),
                                              static_cast<unsigned char>(upper_digits[c & 0x0F])};
            w.put(escaped, 3);
        }
    }
    w.put("&e=");
    w.put(expiry, expiry_length);
    if (signature) {
        w.put("&g=");
        w.hex(signature, link_signature_size);
    }
    w.put("&s=");
    w.hex(mac, link_mac_size);
    return w.full ? 0 : w.at;
}

}  // namespace format
