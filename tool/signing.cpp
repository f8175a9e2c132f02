#include "tool/signing.h"

#include <cstring>

#include "format/signed_url.h"
#include "platform/tool_os.h"
#include "tool/error.h"
#include "tool/formats/der.h"

namespace tool::signing {

namespace {

// The DER SubjectPublicKeyInfo of a P-256 key up to its point: the key's
// algorithm (id-ecPublicKey, prime256v1) and the uncompressed point's 0x04,
// which X and Y follow. The launcher builds the same bytes for libcrypto.
constexpr unsigned char p256_info_prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                              0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                              0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// The AlgorithmIdentifier inside it, which a PKCS#8 private key holds too.
const std::string_view p256_algorithm(reinterpret_cast<const char*>(p256_info_prefix) + 2, 21);
// The curve's object identifier, prime256v1.
const std::string_view p256_curve(reinterpret_cast<const char*>(p256_info_prefix) + 13, 10);

const char private_label[] = "PRIVATE KEY";
const char public_label[] = "PUBLIC KEY";
const char made_by[] = " (as trailurl-tool key writes it)";

// ---- PEM: base64 between its two lines ----

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string pem(const char* label, std::string_view der) {
    std::string text;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(der[i]) << 16;
        if (i + 1 < der.size()) value |= static_cast<unsigned char>(der[i + 1]) << 8;
        if (i + 2 < der.size()) value |= static_cast<unsigned char>(der[i + 2]);
        text += alphabet[value >> 18 & 63];
        text += alphabet[value >> 12 & 63];
        text += i + 1 < der.size() ? alphabet[value >> 6 & 63] : '=';
        text += i + 2 < der.size() ? alphabet[value & 63] : '=';
    }
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The DER between the lines of the first PEM block labelled `label` in
// `text`, or nothing when there is none. Throws for a block whose base64
// does not read.
std::optional<std::string> from_pem(std::string_view text, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
    const std::size_t start = text.find(begin);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t stop = text.find(end, start);
    if (stop == std::string_view::npos) throw failure("its PEM block has no END line");
    std::string der;
    unsigned value = 0;
    int bits = 0, padding = 0;
    for (char c : text.substr(start + begin.size(), stop - start - begin.size())) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const char* at = std::strchr(alphabet, c);
        if (at == nullptr || c == '\0' || padding != 0) throw failure("its PEM block is not base64");
        value = value << 6 | unsigned(at - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            der += static_cast<char>(value >> bits & 0xFF);
        }
    }
    if (padding > 2) throw failure("its PEM block is not base64");
    return der;
}

// ---- The keys' DER forms ----

std::string element(unsigned char tag, std::string_view content) {
    std::string out;
    der::put_header(out, tag, content.size());
    return out + std::string(content);
}

std::string info_of(const public_point& point) {
    return std::string(reinterpret_cast<const char*>(p256_info_prefix), sizeof p256_info_prefix) +
           std::string(reinterpret_cast<const char*>(point.data()), point.size());
}

// PKCS#8 PrivateKeyInfo: version 0, the algorithm, and the ECPrivateKey
// (version 1, d, the public key) in an OCTET STRING.
std::string private_info(std::string_view scalar, const public_point& point) {
    const std::string public_bits =
        element(0x03, std::string(1, '\0') + "\x04" + std::string(reinterpret_cast<const char*>(point.data()), 64));
    const std::string ec_key =
        element(0x30, element(0x02, std::string(1, '\x01')) + element(0x04, scalar) + element(0xA1, public_bits));
    return element(0x30, element(0x02, std::string(1, '\0')) + std::string(p256_algorithm) + element(0x04, ec_key));
}

public_point point_from(std::string_view bits) {
    // A BIT STRING of no unused bits holding the uncompressed point.
    if (bits.size() != 66 || bits[0] != 0 || bits[1] != 0x04) {
        throw failure("its public key is not an uncompressed P-256 point");
    }
    public_point point;
    std::memcpy(point.data(), bits.data() + 2, point.size());
    return point;
}

struct private_key {
    std::string scalar;
    public_point point;
};

// Reads a PKCS#8 PrivateKeyInfo of a P-256 key that holds its public key.
private_key read_private_info(std::string_view info) {
    try {
        const der::element whole = der::read(info, 0, info.size());
        if (whole.tag != 0x30 || whole.end != info.size()) throw failure("it is not a PKCS#8 private key");
        const std::vector<der::element> parts = der::children(info, whole);
        if (parts.size() < 3 || der::bytes(info, parts[0]) != std::string_view("\x02\x01\x00", 3)) {
            throw failure("it is not a PKCS#8 private key");
        }
        if (der::bytes(info, parts[1]) != p256_algorithm || parts[2].tag != 0x04) {
            throw failure("it is not an ECDSA P-256 key");
        }
        const std::string_view ec = info.substr(parts[2].content, parts[2].length());
        const der::element ec_whole = der::read(ec, 0, ec.size());
        if (ec_whole.tag != 0x30 || ec_whole.end != ec.size()) throw failure("it is not an EC private key");
        const std::vector<der::element> fields = der::children(ec, ec_whole);
        if (fields.size() < 2 || der::bytes(ec, fields[0]) != std::string_view("\x02\x01\x01", 3) ||
            fields[1].tag != 0x04 || fields[1].length() != 32) {
            throw failure("it is not an EC private key of P-256");
        }
        private_key key;
        key.scalar = std::string(ec.substr(fields[1].content, 32));
        bool has_point = false;
        for (std::size_t i = 2; i < fields.size(); ++i) {
            const std::string_view inner = ec.substr(fields[i].content, fields[i].length());
            if (fields[i].tag == 0xA0) {
                // The curve, when named here as well, must be P-256.
                const der::element curve = der::read(inner, 0, inner.size());
                if (der::bytes(inner, curve) != p256_curve) throw failure("it is not an ECDSA P-256 key");
            } else if (fields[i].tag == 0xA1) {
                const der::element bits = der::read(inner, 0, inner.size());
                if (bits.tag != 0x03) throw failure("its public key is not a BIT STRING");
                key.point = point_from(inner.substr(bits.content, bits.length()));
                has_point = true;
            }
        }
        if (!has_point) throw failure("the private key file holds no public key; make keys with trailurl-tool key");
        return key;
    } catch (const der::malformed&) {
        throw failure("it is not DER");
    }
}

private_key read_private_key(std::string_view pem_text) {
    if (pem_text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
        throw failure("the private key is locked with a password; trailurl-tool takes an unlocked one" +
                      std::string(made_by));
    }
    std::optional<std::string> info = from_pem(pem_text, private_label);
    if (!info) throw failure(std::string("not a PEM private key (-----BEGIN PRIVATE KEY-----)") + made_by);
    return read_private_info(*info);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <typename Array>
std::string_view view(const Array& a) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

}  // namespace

key_pair generate() {
    platform::crypto::p256_key_pair raw = platform::crypto::p256_generate();
    if (raw.point.size() != 64 || raw.scalar.size() != 32) throw failure("internal error: a key of another size");
    key_pair pair;
    std::memcpy(pair.point.data(), raw.point.data(), pair.point.size());
    pair.private_pem = pem(private_label, private_info(raw.scalar, pair.point));
    pair.public_pem = pem(public_label, info_of(pair.point));
    return pair;
}

public_point read_public_key(std::string_view pem_text) {
    std::optional<std::string> info = from_pem(pem_text, public_label);
    if (!info) {
        if (pem_text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos) {
            return read_private_key(pem_text).point;
        }
        throw failure(std::string("not a PEM public key (-----BEGIN PUBLIC KEY-----)") + made_by);
    }
    if (info->size() != sizeof p256_info_prefix + 64 ||
        std::memcmp(info->data(), p256_info_prefix, sizeof p256_info_prefix) != 0) {
        throw failure("the public key is not an ECDSA P-256 key");
    }
    public_point point;
    std::memcpy(point.data(), info->data() + sizeof p256_info_prefix, point.size());
    return point;
}

signed_result sign(std::string_view private_pem, const unsigned char* message, std::size_t length) {
    private_key key = read_private_key(private_pem);
    const std::string_view bytes(reinterpret_cast<const char*>(message), length);
    const std::string signature = platform::crypto::p256_sign(key.scalar, view(key.point), bytes);
    std::fill(key.scalar.begin(), key.scalar.end(), '\0');
    signed_result result;
    result.point = key.point;
    std::memcpy(result.signature.data(), signature.data(), result.signature.size());
    // A public key that is not the private key's own would give records
    // that no launcher keyed with it accepts.
    if (!platform::crypto::p256_verify(view(result.point), bytes, signature)) {
        throw failure("the private key's public key is not its own");
    }
    return result;
}

bool verifies(const public_point& point, const unsigned char* message, std::size_t length,
              const raw_signature& signature) {
    return platform::crypto::p256_verify(view(point), std::string_view(reinterpret_cast<const char*>(message), length),
                                         view(signature));
}

std::string fingerprint(const public_point& point) { return hex(platform::crypto::sha256(view(point))); }

std::string sign_url(std::string_view private_pem, std::string_view url) {
    unsigned char message[format::max_signed_message_size];
    std::size_t length = format::signed_message(url.data(), url.size(), message);
    if (length == 0) throw failure("the URL is too long to sign");
    signed_result result = sign(private_pem, message, length);
    return std::string(view(result.signature));
}

bool record_verifies(const public_point& point, std::string_view url, const unsigned char* signature) {
    unsigned char message[format::max_signed_message_size];
    std::size_t length = format::signed_message(url.data(), url.size(), message);
    if (length == 0) return false;
    raw_signature raw;
    std::memcpy(raw.data(), signature, raw.size());
    return verifies(point, message, length, raw);
}

}  // namespace tool::signing
