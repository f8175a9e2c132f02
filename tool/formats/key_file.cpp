#include "tool/formats/key_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tool/error.h"
#include "tool/formats/der.h"

namespace tool::key_file {

namespace {

// The element of id-ecPublicKey (1.2.840.10045.2.1) and of the curve
// prime256v1, also named secp256r1 or P-256 (1.2.840.10045.3.1.7).
constexpr unsigned char ec_public_key_oid[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr unsigned char p256_oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

std::string_view view(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

const std::string_view ec_public_key = view(ec_public_key_oid, sizeof ec_public_key_oid);
const std::string_view p256 = view(p256_oid, sizeof p256_oid);

// Tags.
constexpr unsigned char integer = 0x02, bit_string = 0x03, octet_string = 0x04, object_identifier = 0x06,
                        sequence = 0x30, context_0 = 0xA0, context_1 = 0xA1;

// The AlgorithmIdentifier of a P-256 key: SEQUENCE { id-ecPublicKey, prime256v1 }.
std::string algorithm() {
    std::string out;
    der::put_header(out, sequence, ec_public_key.size() + p256.size());
    out.append(ec_public_key).append(p256);
    return out;
}

// The BIT STRING of an uncompressed point: no unused bits, 0x04, X, Y.
std::string point_bits(const point& p) {
    std::string out;
    der::put_header(out, bit_string, 2 + p.size());
    out += '\0';
    out += '\x04';
    out.append(view(p.data(), p.size()));
    return out;
}

std::string wrapped(unsigned char tag, const std::string& content) {
    std::string out;
    der::put_header(out, tag, content.size());
    return out + content;
}

// --- reading ---

struct reader {
    std::string_view data;

    der::element expect(std::size_t at, std::size_t limit, unsigned char tag, const char* what) const {
        der::element e = der::read(data, at, limit);
        if (e.tag != tag) throw failure(std::string("the key's ") + what + " is not where it belongs");
        return e;
    }
    std::string_view content(const der::element& e) const { return data.substr(e.content, e.length()); }
};

// Turns the unit's reasons into one that says a key was read.
template <typename F>
auto reading(F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const der::malformed& e) {
        throw failure(std::string("the key is not valid DER: ") + e.what());
    }
}

void expect_small_integer(const reader& r, const der::element& e, unsigned value, const char* what) {
    std::string_view v = r.content(e);
    if (v.size() != 1 || static_cast<unsigned char>(v[0]) != value) {
        throw failure(std::string("the key's ") + what + " is not one this tool reads");
    }
}

// The AlgorithmIdentifier must name an EC key on P-256.
void expect_p256_algorithm(const reader& r, const der::element& e) {
    std::vector<der::element> parts = der::children(r.data, e);
    if (parts.empty() || der::bytes(r.data, parts[0]) != ec_public_key) {
        throw failure("not an ECDSA key (the key must be ECDSA P-256)");
    }
    if (parts.size() != 2 || der::bytes(r.data, parts[1]) != p256) {
        throw failure("an ECDSA key on another curve (the key must be ECDSA P-256)");
    }
}

point read_point_bits(const reader& r, const der::element& e) {
    std::string_view bits = r.content(e);
    if (bits.size() != 66 || bits[0] != '\0' || bits[1] != '\x04') {
        throw failure("the public key is not an uncompressed P-256 point");
    }
    point p;
    std::memcpy(p.data(), bits.data() + 2, p.size());
    return p;
}

// ECPrivateKey (RFC 5915): SEQUENCE { 1, OCTET STRING d, [0] curve
// OPTIONAL, [1] BIT STRING point OPTIONAL }. With `needs_curve`, [0] must
// be there (no outer AlgorithmIdentifier names it).
private_key read_ec_private_key(std::string_view der, bool needs_curve) {
    reader r{der};
    der::element top = r.expect(0, der.size(), sequence, "structure");
    if (top.end != der.size()) throw failure("the key has bytes after its end");
    std::vector<der::element> parts = der::children(der, top);
    if (parts.size() < 2 || parts[0].tag != integer || parts[1].tag != octet_string) {
        throw failure("the key's private part is not an EC private key");
    }
    expect_small_integer(r, parts[0], 1, "version");
    private_key key{};
    bool curve = false, public_point = false;
    std::size_t next = 2;
    if (next < parts.size() && parts[next].tag == context_0) {
        der::element named = r.expect(parts[next].content, parts[next].end, object_identifier, "curve");
        if (named.end != parts[next].end || der::bytes(der, named) != p256) {
            throw failure("an ECDSA key on another curve (the key must be ECDSA P-256)");
        }
        curve = true;
        ++next;
    }
    if (next < parts.size() && parts[next].tag == context_1) {
        der::element bits = r.expect(parts[next].content, parts[next].end, bit_string, "public key");
        if (bits.end != parts[next].end) throw failure("the key's public key is not where it belongs");
        key.public_point = read_point_bits(r, bits);
        public_point = true;
        ++next;
    }
    if (next != parts.size()) throw failure("the key's private part holds more than this tool reads");
    if (needs_curve && !curve) throw failure("the EC private key names no curve (the key must be ECDSA P-256)");
    // The scalar d, as many bytes as the curve's order takes.
    std::string_view d = r.content(parts[1]);
    if (d.empty() || d.size() > key.d.size()) {
        throw failure("an ECDSA key on another curve (the key must be ECDSA P-256)");
    }
    std::memcpy(key.d.data() + key.d.size() - d.size(), d.data(), d.size());
    if (!public_point) {
        throw failure("the private key holds no public key (write it again with: openssl pkey -in KEY -out NEW.key)");
    }
    return key;
}

// PrivateKeyInfo (PKCS#8, RFC 5208; OneAsymmetricKey of RFC 5958 with
// version 1): SEQUENCE { version, AlgorithmIdentifier, OCTET STRING
// ECPrivateKey, [0] attributes OPTIONAL, [1] public key OPTIONAL }.
private_key read_pkcs8(std::string_view der) {
    reader r{der};
    der::element top = r.expect(0, der.size(), sequence, "structure");
    if (top.end != der.size()) throw failure("the key has bytes after its end");
    std::vector<der::element> parts = der::children(der, top);
    if (parts.size() < 3 || parts[0].tag != integer || parts[1].tag != sequence || parts[2].tag != octet_string) {
        throw failure("the key is not a PKCS#8 private key");
    }
    std::string_view version = r.content(parts[0]);
    if (version.size() != 1 || (version[0] != 0 && version[0] != 1)) {
        throw failure("the key's version is not one this tool reads");
    }
    expect_p256_algorithm(r, parts[1]);
    std::size_t next = 3;
    if (next < parts.size() && parts[next].tag == context_0) ++next;
    if (next < parts.size() && (parts[next].tag == 0x81 || parts[next].tag == context_1) && version[0] == 1) ++next;
    if (next != parts.size()) throw failure("the key holds more than this tool reads");
    return read_ec_private_key(r.content(parts[2]), false);
}

point read_spki(std::string_view der) {
    reader r{der};
    der::element top = r.expect(0, der.size(), sequence, "structure");
    if (top.end != der.size()) throw failure("the key has bytes after its end");
    std::vector<der::element> parts = der::children(der, top);
    if (parts.size() != 2 || parts[0].tag != sequence || parts[1].tag != bit_string) {
        throw failure("the key is not a public key");
    }
    expect_p256_algorithm(r, parts[0]);
    return read_point_bits(r, parts[1]);
}

// One block of a PEM text: its label and its base64 lines, decoded.
struct pem_block {
    std::string label;
    std::string der;
    bool has_headers = false;  // "Proc-Type:" and the like: the older form of an encrypted key
};

constexpr std::string_view begin_mark = "-----BEGIN ", end_mark = "-----END ", dashes = "-----";

// The blocks of `text`, in order. Text between blocks, as some tools write
// before them, is passed over.
std::vector<pem_block> pem_blocks(std::string_view text) {
    std::vector<pem_block> blocks;
    std::size_t at = 0;
    while ((at = text.find(begin_mark, at)) != std::string_view::npos) {
        if (at != 0 && text[at - 1] != '\n') {
            at += begin_mark.size();
            continue;
        }
        std::size_t label_at = at + begin_mark.size();
        std::size_t label_end = text.find(dashes, label_at);
        std::size_t line_end = text.find('\n', label_at);
        if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
            throw failure("a PEM line \"-----BEGIN\" without its end");
        }
        pem_block block;
        block.label = std::string(text.substr(label_at, label_end - label_at));
        std::size_t body = label_end + dashes.size();
        std::string closing = std::string(end_mark) + block.label + std::string(dashes);
        std::size_t end = text.find(closing, body);
        if (end == std::string_view::npos) throw failure("the PEM block " + block.label + " has no END line");
        std::string_view content = text.substr(body, end - body);
        if (content.find(':') != std::string_view::npos) {
            block.has_headers = true;
        } else {
            try {
                block.der = base64_decode(content);
            } catch (const failure& e) {
                throw failure("the PEM block " + block.label + " is not base64: " + e.what());
            }
        }
        blocks.push_back(std::move(block));
        at = end + closing.size();
    }
    return blocks;
}

const char* const private_form = "(-----BEGIN PRIVATE KEY-----, as trailurl-tool key writes it)";

bool is_key_label(const std::string& label) {
    return label == "PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY" ||
           label == "PUBLIC KEY";
}

// The blocks of a key file's text, which holds one key: a text of two would
// give one key to one reader and another to the next.
std::vector<pem_block> key_blocks(std::string_view text) {
    std::vector<pem_block> blocks = pem_blocks(text);
    std::size_t keys = 0;
    for (const pem_block& block : blocks) keys += is_key_label(block.label) ? 1 : 0;
    if (keys > 1) throw failure("the file holds more than one key (a key file holds one)");
    return blocks;
}

// The private key among `blocks`, if one is there.
bool find_private(const std::vector<pem_block>& blocks, private_key& key) {
    for (const pem_block& block : blocks) {
        if (block.label == "ENCRYPTED PRIVATE KEY" || (block.label == "EC PRIVATE KEY" && block.has_headers)) {
            throw failure(std::string("the private key is encrypted; trailurl-tool reads only an unencrypted key ") +
                          private_form);
        }
        if (block.label == "PRIVATE KEY") {
            key = reading([&] { return read_pkcs8(block.der); });
            return true;
        }
        if (block.label == "EC PRIVATE KEY") {
            key = reading([&] { return read_ec_private_key(block.der, true); });
            return true;
        }
    }
    return false;
}

std::string pem(std::string_view label, const std::string& der) {
    const std::string base64 = base64_encode(der);
    std::string out = std::string(begin_mark) + std::string(label) + std::string(dashes) + "\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) out += base64.substr(at, 64) + "\n";
    return out + std::string(end_mark) + std::string(label) + std::string(dashes) + "\n";
}

}  // namespace

std::string private_der(const private_key& key) {
    std::string ec_private_key;
    der::put_header(ec_private_key, integer, 1);
    ec_private_key += '\x01';
    der::put_header(ec_private_key, octet_string, key.d.size());
    ec_private_key.append(view(key.d.data(), key.d.size()));
    ec_private_key += wrapped(context_1, point_bits(key.public_point));

    std::string info;
    der::put_header(info, integer, 1);
    info += '\0';
    info += algorithm();
    info += wrapped(octet_string, wrapped(sequence, ec_private_key));
    std::string out = wrapped(sequence, info);
    std::fill(ec_private_key.begin(), ec_private_key.end(), '\0');
    std::fill(info.begin(), info.end(), '\0');
    return out;
}

std::string public_der(const point& public_point) { return wrapped(sequence, algorithm() + point_bits(public_point)); }

std::string private_pem(const private_key& key) {
    std::string der = private_der(key);
    std::string out = pem("PRIVATE KEY", der);
    std::fill(der.begin(), der.end(), '\0');
    return out;
}

std::string public_pem(const point& public_point) { return pem("PUBLIC KEY", public_der(public_point)); }

private_key read_private(std::string_view text) {
    const std::vector<pem_block> blocks = key_blocks(text);
    private_key key;
    if (find_private(blocks, key)) return key;
    for (const pem_block& block : blocks) {
        if (block.label == "PUBLIC KEY") {
            throw failure(std::string("a public key, not the private key ") + private_form);
        }
    }
    throw failure(std::string("not a PEM private key ") + private_form);
}

point read_public(std::string_view text) {
    const std::vector<pem_block> blocks = key_blocks(text);
    for (const pem_block& block : blocks) {
        if (block.label == "PUBLIC KEY") return reading([&] { return read_spki(block.der); });
    }
    private_key key;
    if (find_private(blocks, key)) return key.public_point;
    throw failure("not a PEM public key (-----BEGIN PUBLIC KEY-----, as trailurl-tool key writes it)");
}

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = bytes.size() - at < 3 ? bytes.size() - at : 3;
        unsigned long group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            group = (group << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            out += i <= n ? alphabet[(group >> (18 - 6 * i)) & 63] : '=';
        }
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    unsigned long group = 0;
    std::size_t count = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (count < 2) throw failure("padding in the wrong place");
            ++padding;
            group <<= 6;
            if (++count == 4) {
                if (padding > 2) throw failure("padding in the wrong place");
                if (group & ((padding == 1) ? 0xFFu : 0xFFFFu)) throw failure("bits left over before the padding");
                out += static_cast<char>((group >> 16) & 0xFF);
                if (padding == 1) out += static_cast<char>((group >> 8) & 0xFF);
                count = 0;
                group = 0;
            }
            continue;
        }
        if (padding != 0) throw failure("characters after the padding");
        int v = value_of(c);
        if (v < 0) throw failure("a character outside base64");
        group = (group << 6) | unsigned(v);
        if (++count == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            count = 0;
            group = 0;
        }
    }
    if (count != 0) throw failure(padding ? "padding in the wrong place" : "cut short (no padding)");
    if (out.empty()) throw failure("empty");
    return out;
}

}  // namespace tool::key_file
