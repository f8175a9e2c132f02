#include "tool/formats/key_file.h"

#include <algorithm>
#include <cstring>

#include "format/key_file.h"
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
constexpr unsigned char integer = 0x02, bit_string = 0x03, octet_string = 0x04, sequence = 0x30, context_1 = 0xA1;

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

constexpr std::string_view begin_mark = "-----BEGIN ", end_mark = "-----END ", dashes = "-----";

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

// The format unit reads every key file; its reasons hold nothing of the text.
private_key read_private(std::string_view text) {
    format::key_pair pair;
    const format::key_fault fault = format::read_private_key(text.data(), text.size(), pair);
    if (fault != format::key_fault::none) throw failure(format::key_reason(fault));
    private_key key;
    std::memcpy(key.d.data(), pair.d, key.d.size());
    std::memcpy(key.public_point.data(), pair.point, key.public_point.size());
    format::key_pair wiped{};
    std::memcpy(&pair, &wiped, sizeof pair);
    return key;
}

point read_public(std::string_view text) {
    unsigned char bytes[format::key_point_size];
    const format::key_fault fault = format::read_public_key(text.data(), text.size(), bytes);
    if (fault != format::key_fault::none) throw failure(format::key_reason(fault));
    point p;
    std::memcpy(p.data(), bytes, p.size());
    return p;
}

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    std::size_t length = 0;
    format::key_fault fault = format::decode_base64(text.data(), text.size(), nullptr, 0, length);
    if (fault != format::key_fault::none) throw failure(format::key_reason(fault));
    std::string out(length, '\0');
    format::decode_base64(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), out.size(), length);
    return out;
}

}  // namespace tool::key_file
