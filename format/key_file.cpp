#include "format/key_file.h"

#include "format/der.h"

namespace format {

namespace {

// The elements of id-ecPublicKey (1.2.840.10045.2.1) and of the curve
// prime256v1, also named secp256r1 or P-256 (1.2.840.10045.3.1.7).
constexpr unsigned char ec_public_key_oid[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr unsigned char p256_oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// Tags.
constexpr unsigned char integer = 0x02, bit_string = 0x03, octet_string = 0x04, object_identifier = 0x06,
                        sequence = 0x30, context_0 = 0xA0, context_1 = 0xA1, implicit_1 = 0x81;

void clear(unsigned char* bytes, size_t n) {
    // Through a volatile pointer, so that the compiler keeps the stores.
    volatile unsigned char* p = bytes;
    for (size_t i = 0; i < n; ++i) p[i] = 0;
}

void copy(unsigned char* to, const unsigned char* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

bool same(const unsigned char* a, size_t a_size, const unsigned char* b, size_t b_size) {
    if (a_size != b_size) return false;
    for (size_t i = 0; i < a_size; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// --- DER ---

key_fault der_key_fault(der_fault fault) {
    switch (fault) {
        case der_fault::none:
            return key_fault::none;
        case der_fault::cut_short:
            return key_fault::der_cut_short;
        case der_fault::indefinite:
            return key_fault::der_indefinite;
        case der_fault::long_length:
            return key_fault::der_long_length;
        case der_fault::not_shortest:
            return key_fault::der_not_shortest;
        case der_fault::past_container:
            break;
    }
    return key_fault::der_past_container;
}

// A DER buffer, the elements read from it, and the first fault met.
struct der_buffer {
    const unsigned char* data;
    size_t size;

    // The element at `at`, which must end by `limit`.
    key_fault read(size_t at, size_t limit, der_element& e) const { return der_key_fault(read_der(data, at, limit, e)); }

    // The element at `at` within `parent`, which must be of `tag`, else
    // `misplaced`.
    key_fault expect(const der_element& parent, unsigned char tag, key_fault misplaced, der_element& e) const {
        const key_fault fault = read(parent.content, parent.end, e);
        if (fault != key_fault::none) return fault;
        return e.tag == tag ? key_fault::none : misplaced;
    }

    // The children of `parent`, all read (so that they fill it exactly):
    // the first `room` of them into `parts`, and how many there are.
    key_fault children(const der_element& parent, der_element* parts, size_t room, size_t& count) const {
        count = 0;
        for (size_t at = parent.content; at < parent.end;) {
            der_element e;
            const key_fault fault = read(at, parent.end, e);
            if (fault != key_fault::none) return fault;
            if (count < room) parts[count] = e;
            ++count;
            at = e.end;
        }
        return key_fault::none;
    }

    // The whole buffer as one SEQUENCE, with its children.
    key_fault top(der_element* parts, size_t room, size_t& count) const {
        der_element e;
        key_fault fault = read(0, size, e);
        if (fault != key_fault::none) return fault;
        if (e.tag != sequence) return key_fault::structure_misplaced;
        if (e.end != size) return key_fault::bytes_after_end;
        return children(e, parts, room, count);
    }

    bool is(const der_element& e, const unsigned char* element, size_t element_size) const {
        return same(data + e.start, e.end - e.start, element, element_size);
    }
    size_t length(const der_element& e) const { return e.end - e.content; }
    const unsigned char* content(const der_element& e) const { return data + e.content; }
};

// The AlgorithmIdentifier must name an EC key on P-256.
key_fault expect_p256_algorithm(const der_buffer& b, const der_element& e) {
    der_element parts[2];
    size_t count = 0;
    const key_fault fault = b.children(e, parts, 2, count);
    if (fault != key_fault::none) return fault;
    if (count == 0 || !b.is(parts[0], ec_public_key_oid, sizeof ec_public_key_oid)) return key_fault::not_ecdsa;
    if (count != 2 || !b.is(parts[1], p256_oid, sizeof p256_oid)) return key_fault::other_curve;
    return key_fault::none;
}

// The BIT STRING of an uncompressed point: no unused bits, 0x04, X, Y.
key_fault read_point_bits(const der_buffer& b, const der_element& e, unsigned char* point) {
    const unsigned char* bits = b.content(e);
    if (b.length(e) != 2 + key_point_size || bits[0] != 0 || bits[1] != 4) return key_fault::point_not_uncompressed;
    copy(point, bits + 2, key_point_size);
    return key_fault::none;
}

// ECPrivateKey (RFC 5915): SEQUENCE { 1, OCTET STRING d, [0] curve
// OPTIONAL, [1] BIT STRING point OPTIONAL }. With `needs_curve`, [0] must
// be there (no outer AlgorithmIdentifier names it).
key_fault read_ec_private_key(const der_buffer& b, bool needs_curve, key_pair& key) {
    der_element parts[5];
    size_t count = 0;
    key_fault fault = b.top(parts, 5, count);
    if (fault != key_fault::none) return fault;
    if (count < 2 || parts[0].tag != integer || parts[1].tag != octet_string) return key_fault::not_ec_private_key;
    if (b.length(parts[0]) != 1 || b.content(parts[0])[0] != 1) return key_fault::version_unknown;
    bool curve = false, public_point = false;
    size_t next = 2;
    if (next < count && parts[next].tag == context_0) {
        der_element named;
        fault = b.expect(parts[next], object_identifier, key_fault::curve_misplaced, named);
        if (fault != key_fault::none) return fault;
        if (named.end != parts[next].end || !b.is(named, p256_oid, sizeof p256_oid)) return key_fault::other_curve;
        curve = true;
        ++next;
    }
    if (next < count && parts[next].tag == context_1) {
        der_element bits;
        fault = b.expect(parts[next], bit_string, key_fault::public_key_misplaced, bits);
        if (fault != key_fault::none) return fault;
        if (bits.end != parts[next].end) return key_fault::public_key_misplaced;
        fault = read_point_bits(b, bits, key.point);
        if (fault != key_fault::none) return fault;
        public_point = true;
        ++next;
    }
    if (next != count) return key_fault::private_part_holds_more;
    if (needs_curve && !curve) return key_fault::no_curve_named;
    // The scalar d, as many bytes as the curve's order takes.
    const size_t d_size = b.length(parts[1]);
    if (d_size == 0 || d_size > key_scalar_size) return key_fault::other_curve;
    clear(key.d, key_scalar_size);
    copy(key.d + key_scalar_size - d_size, b.content(parts[1]), d_size);
    if (!public_point) return key_fault::no_public_point;
    return key_fault::none;
}

// PrivateKeyInfo (PKCS#8, RFC 5208; OneAsymmetricKey of RFC 5958 with
// version 1): SEQUENCE { version, AlgorithmIdentifier, OCTET STRING
// ECPrivateKey, [0] attributes OPTIONAL, [1] public key OPTIONAL }.
key_fault read_pkcs8(const der_buffer& b, key_pair& key) {
    der_element parts[6];
    size_t count = 0;
    key_fault fault = b.top(parts, 6, count);
    if (fault != key_fault::none) return fault;
    if (count < 3 || parts[0].tag != integer || parts[1].tag != sequence || parts[2].tag != octet_string) {
        return key_fault::not_pkcs8;
    }
    if (b.length(parts[0]) != 1 || b.content(parts[0])[0] > 1) return key_fault::version_unknown;
    const unsigned char version = b.content(parts[0])[0];
    fault = expect_p256_algorithm(b, parts[1]);
    if (fault != key_fault::none) return fault;
    size_t next = 3;
    if (next < count && parts[next].tag == context_0) ++next;
    if (next < count && (parts[next].tag == implicit_1 || parts[next].tag == context_1) && version == 1) ++next;
    if (next != count) return key_fault::key_holds_more;
    const der_buffer inner{b.content(parts[2]), b.length(parts[2])};
    return read_ec_private_key(inner, false, key);
}

key_fault read_spki(const der_buffer& b, unsigned char* point) {
    der_element parts[2];
    size_t count = 0;
    key_fault fault = b.top(parts, 2, count);
    if (fault != key_fault::none) return fault;
    if (count != 2 || parts[0].tag != sequence || parts[1].tag != bit_string) return key_fault::not_public_key;
    fault = expect_p256_algorithm(b, parts[0]);
    if (fault != key_fault::none) return fault;
    return read_point_bits(b, parts[1], point);
}

// --- PEM ---

enum class label_kind { other, private_key, ec_private_key, encrypted_private_key, public_key };

struct text_view {
    const char* data;
    size_t size;

    // Where `what` (`n` bytes) first occurs at or after `from`; size if nowhere.
    size_t find(const char* what, size_t n, size_t from) const {
        for (size_t at = from; at <= size && size - at >= n; ++at) {
            size_t i = 0;
            while (i < n && data[at + i] == what[i]) ++i;
            if (i == n) return at;
        }
        return size;
    }
    size_t find(char c, size_t from) const {
        for (size_t at = from; at < size; ++at) {
            if (data[at] == c) return at;
        }
        return size;
    }
    bool holds(size_t at, const char* what, size_t n) const {
        if (at > size || size - at < n) return false;
        for (size_t i = 0; i < n; ++i) {
            if (data[at + i] != what[i]) return false;
        }
        return true;
    }
};

constexpr char begin_mark[] = "-----BEGIN ", end_mark[] = "-----END ", dashes[] = "-----";
constexpr size_t begin_size = sizeof begin_mark - 1, end_size = sizeof end_mark - 1, dashes_size = sizeof dashes - 1;

label_kind kind_of(const text_view& t, size_t at, size_t n) {
    struct known {
        const char* label;
        size_t size;
        label_kind kind;
    };
    static constexpr known labels[] = {
        {"PRIVATE KEY", 11, label_kind::private_key},
        {"EC PRIVATE KEY", 14, label_kind::ec_private_key},
        {"ENCRYPTED PRIVATE KEY", 21, label_kind::encrypted_private_key},
        {"PUBLIC KEY", 10, label_kind::public_key},
    };
    for (const known& k : labels) {
        if (k.size == n && t.holds(at, k.label, n)) return k.kind;
    }
    return label_kind::other;
}

// One block of a PEM text: what its label is, and where its content lies.
struct pem_block {
    label_kind kind;
    size_t content, content_end;  // between the BEGIN line's dashes and the END line
    bool has_headers;             // "Proc-Type:" and the like: the older form of an encrypted key
    size_t next;                  // where the search for the next block goes on
};

// The block whose BEGIN line is at or after `from`: sets `found` and
// `block`, or clears `found` when there is none. A block whose base64 is
// not base64 gives its fault.
key_fault next_block(const text_view& t, size_t from, bool& found, pem_block& block) {
    found = false;
    size_t at = from;
    while ((at = t.find(begin_mark, begin_size, at)) != t.size) {
        if (at != 0 && t.data[at - 1] != '\n') {
            at += begin_size;
            continue;
        }
        const size_t label_at = at + begin_size;
        const size_t label_end = t.find(dashes, dashes_size, label_at);
        const size_t line_end = t.find('\n', label_at);
        if (label_end == t.size || label_end > line_end) return key_fault::begin_without_end;
        const size_t label_size = label_end - label_at;
        const size_t body = label_end + dashes_size;
        // The END line of the same label.
        size_t end = body;
        for (;; ++end) {
            end = t.find(end_mark, end_size, end);
            if (end == t.size) return key_fault::no_end_line;
            const size_t its_label = end + end_size;
            if (t.holds(its_label, t.data + label_at, label_size) && t.holds(its_label + label_size, dashes, dashes_size)) {
                break;
            }
        }
        block.kind = kind_of(t, label_at, label_size);
        block.content = body;
        block.content_end = end;
        block.has_headers = t.find(':', body) < end;
        block.next = end + end_size + label_size + dashes_size;
        found = true;
        if (block.has_headers) return key_fault::none;
        size_t length = 0;
        return decode_base64(t.data + body, end - body, nullptr, 0, length);
    }
    return key_fault::none;
}

bool is_key(label_kind kind) { return kind != label_kind::other; }

// Every block of the text read, and it holds no more than one key.
key_fault check_blocks(const text_view& t) {
    if (t.size > max_key_file_size) return key_fault::file_too_large;
    size_t keys = 0;
    bool found = true;
    pem_block block;
    for (size_t at = 0;; at = block.next) {
        const key_fault fault = next_block(t, at, found, block);
        if (fault != key_fault::none) return fault;
        if (!found) break;
        keys += is_key(block.kind) ? 1 : 0;
    }
    return keys > 1 ? key_fault::more_than_one_key : key_fault::none;
}

// The first block of a key (in a text that check_blocks took), or found
// false.
pem_block first_key_block(const text_view& t, bool& found) {
    pem_block block{};
    for (size_t at = 0;; at = block.next) {
        next_block(t, at, found, block);
        if (!found || is_key(block.kind)) return block;
    }
}

// The DER of `block` read by `read` from a buffer of its own, cleared after.
template <typename Read>
key_fault read_block(const text_view& t, const pem_block& block, Read read) {
    unsigned char der[max_key_der_size];
    size_t length = 0;
    key_fault fault = decode_base64(t.data + block.content, block.content_end - block.content, der, sizeof der, length);
    if (fault == key_fault::none && length > sizeof der) fault = key_fault::key_too_large;
    if (fault == key_fault::none) fault = read(der_buffer{der, length});
    clear(der, sizeof der);
    return fault;
}

// The private key of `block`, if it is one: sets `is_private`.
key_fault read_private_block(const text_view& t, const pem_block& block, key_pair& key, bool& is_private) {
    is_private = true;
    switch (block.kind) {
        case label_kind::encrypted_private_key:
            return key_fault::encrypted;
        case label_kind::ec_private_key:
            if (block.has_headers) return key_fault::encrypted;
            return read_block(t, block, [&](const der_buffer& b) { return read_ec_private_key(b, true, key); });
        case label_kind::private_key:
            return read_block(t, block, [&](const der_buffer& b) { return read_pkcs8(b, key); });
        case label_kind::public_key:
        case label_kind::other:
            break;
    }
    is_private = false;
    return key_fault::none;
}

}  // namespace

key_fault read_private_key(const char* text, size_t size, key_pair& key) {
    clear(key.d, key_scalar_size);
    clear(key.point, key_point_size);
    const text_view t{text, size};
    key_fault fault = check_blocks(t);
    bool found = false, is_private = false;
    if (fault == key_fault::none) {
        const pem_block block = first_key_block(t, found);
        if (!found) {
            fault = key_fault::not_private_pem;
        } else {
            fault = read_private_block(t, block, key, is_private);
            if (!is_private) fault = key_fault::public_for_private;
        }
    }
    if (fault != key_fault::none) {
        clear(key.d, key_scalar_size);
        clear(key.point, key_point_size);
    }
    return fault;
}

key_fault read_public_key(const char* text, size_t size, unsigned char (&point)[key_point_size]) {
    clear(point, key_point_size);
    const text_view t{text, size};
    key_fault fault = check_blocks(t);
    if (fault != key_fault::none) return fault;
    bool found = false, is_private = false;
    const pem_block block = first_key_block(t, found);
    if (!found) return key_fault::not_public_pem;
    if (block.kind == label_kind::public_key) {
        fault = read_block(t, block, [&](const der_buffer& b) { return read_spki(b, point); });
    } else {
        key_pair key;
        fault = read_private_block(t, block, key, is_private);
        if (fault == key_fault::none) copy(point, key.point, key_point_size);
        clear(key.d, key_scalar_size);
    }
    if (fault != key_fault::none) clear(point, key_point_size);
    return fault;
}

namespace {

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

key_fault decode_base64(const char* text, size_t size, unsigned char* out, size_t room, size_t& length) {
    length = 0;
    auto put = [&](unsigned v) {
        if (out != nullptr && length < room) out[length] = static_cast<unsigned char>(v & 0xFF);
        ++length;
    };
    unsigned long group = 0;
    size_t count = 0, padding = 0;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (count < 2) return key_fault::base64_padding_misplaced;
            ++padding;
            group <<= 6;
            if (++count == 4) {
                if (padding > 2) return key_fault::base64_padding_misplaced;
                if (group & ((padding == 1) ? 0xFFu : 0xFFFFu)) return key_fault::base64_left_over_bits;
                put(unsigned(group >> 16));
                if (padding == 1) put(unsigned(group >> 8));
                count = 0;
                group = 0;
            }
            continue;
        }
        if (padding != 0) return key_fault::base64_after_padding;
        const int v = value_of(c);
        if (v < 0) return key_fault::base64_outside_alphabet;
        group = (group << 6) | unsigned(v);
        if (++count == 4) {
            put(unsigned(group >> 16));
            put(unsigned(group >> 8));
            put(unsigned(group));
            count = 0;
            group = 0;
        }
    }
    if (count != 0) return padding ? key_fault::base64_padding_misplaced : key_fault::base64_cut_short;
    if (length == 0) return key_fault::base64_empty;
    return key_fault::none;
}

const char* key_reason(key_fault fault) {
#define TRAILURL_PRIVATE_FORM "(-----BEGIN PRIVATE KEY-----, as trailurl-tool key writes it)"
    switch (fault) {
        case key_fault::none:
            return "";
        case key_fault::file_too_large:
            return "the file is larger than a key file (at most 65536 bytes)";
        case key_fault::more_than_one_key:
            return "the file holds more than one key (a key file holds one)";
        case key_fault::begin_without_end:
            return "a PEM line \"-----BEGIN\" without its end";
        case key_fault::no_end_line:
            return "a PEM block has no END line of its label";
        case key_fault::base64_padding_misplaced:
            return "a PEM block is not base64: padding in the wrong place";
        case key_fault::base64_left_over_bits:
            return "a PEM block is not base64: bits left over before the padding";
        case key_fault::base64_after_padding:
            return "a PEM block is not base64: characters after the padding";
        case key_fault::base64_outside_alphabet:
            return "a PEM block is not base64: a character outside base64";
        case key_fault::base64_cut_short:
            return "a PEM block is not base64: cut short (no padding)";
        case key_fault::base64_empty:
            return "a PEM block is not base64: empty";
        case key_fault::encrypted:
            return "the private key is encrypted; trailurl-tool reads only an unencrypted key " TRAILURL_PRIVATE_FORM;
        case key_fault::der_cut_short:
            return "the key is not valid DER: element header is cut short";
        case key_fault::der_indefinite:
            return "the key is not valid DER: indefinite length";
        case key_fault::der_long_length:
            return "the key is not valid DER: length takes more than 4 bytes";
        case key_fault::der_not_shortest:
            return "the key is not valid DER: length not in its shortest form";
        case key_fault::der_past_container:
            return "the key is not valid DER: length runs past its container";
        case key_fault::bytes_after_end:
            return "the key has bytes after its end";
        case key_fault::structure_misplaced:
            return "the key's structure is not where it belongs";
        case key_fault::curve_misplaced:
            return "the key's curve is not where it belongs";
        case key_fault::public_key_misplaced:
            return "the key's public key is not where it belongs";
        case key_fault::not_ec_private_key:
            return "the key's private part is not an EC private key";
        case key_fault::version_unknown:
            return "the key's version is not one trailurl reads";
        case key_fault::not_ecdsa:
            return "not an ECDSA key (the key must be ECDSA P-256)";
        case key_fault::other_curve:
            return "an ECDSA key on another curve (the key must be ECDSA P-256)";
        case key_fault::point_not_uncompressed:
            return "the public key is not an uncompressed P-256 point";
        case key_fault::private_part_holds_more:
            return "the key's private part holds more than trailurl reads";
        case key_fault::no_curve_named:
            return "the EC private key names no curve (the key must be ECDSA P-256)";
        case key_fault::no_public_point:
            return "the private key holds no public key (write it again with: openssl pkey -in KEY -out NEW.key)";
        case key_fault::not_pkcs8:
            return "the key is not a PKCS#8 private key";
        case key_fault::key_holds_more:
            return "the key holds more than trailurl reads";
        case key_fault::not_public_key:
            return "the key is not a public key";
        case key_fault::public_for_private:
            return "a public key, not the private key " TRAILURL_PRIVATE_FORM;
        case key_fault::not_private_pem:
            return "not a PEM private key " TRAILURL_PRIVATE_FORM;
        case key_fault::not_public_pem:
            return "not a PEM public key (-----BEGIN PUBLIC KEY-----, as trailurl-tool key writes it)";
        case key_fault::key_too_large:
            break;
    }
    return "the key is larger than any ECDSA P-256 key (the key must be ECDSA P-256)";
#undef TRAILURL_PRIVATE_FORM
}

}  // namespace format
