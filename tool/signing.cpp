#include "tool/signing.h"

#include <algorithm>
#include <cstring>

#include "format/signed_url.h"
#include "platform/tool_crypto.h"
#include "platform/tool_os.h"
#include "tool/error.h"
#include "tool/formats/key_file.h"
#include "tool/hex.h"

namespace tool::signing {

namespace {

template <typename Array>
std::string_view view(const Array& a) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

}  // namespace

key_pair generate() {
    platform::crypto::p256_key_pair raw = platform::crypto::p256_generate();
    if (raw.point.size() != 64 || raw.scalar.size() != 32) throw failure("internal error: a key of another size");
    key_file::private_key key;
    std::memcpy(key.d.data(), raw.scalar.data(), key.d.size());
    std::memcpy(key.public_point.data(), raw.point.data(), key.public_point.size());
    std::fill(raw.scalar.begin(), raw.scalar.end(), '\0');
    key_pair pair;
    pair.point = key.public_point;
    pair.private_pem = key_file::private_pem(key);
    pair.public_pem = key_file::public_pem(key.public_point);
    std::fill(key.d.begin(), key.d.end(), 0);
    return pair;
}

public_point read_public_key(std::string_view pem_text) {
    const public_point point = key_file::read_public(pem_text);
    // A launcher keyed with a point off the curve would open nothing.
    if (!platform::crypto::p256_is_point(view(point))) throw failure("the public key is not a point of the P-256 curve");
    return point;
}

signed_result sign(std::string_view private_pem, const unsigned char* message, std::size_t length) {
    key_file::private_key key = key_file::read_private(private_pem);
    if (!platform::crypto::p256_is_point(view(key.public_point))) {
        std::fill(key.d.begin(), key.d.end(), 0);
        throw failure("the public key is not a point of the P-256 curve");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(message), length);
    const std::string signature = platform::crypto::p256_sign(view(key.d), view(key.public_point), bytes);
    std::fill(key.d.begin(), key.d.end(), 0);
    signed_result result;
    result.point = key.public_point;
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

std::string fingerprint(const public_point& point) { return hex::encode(platform::crypto::sha256(view(point))); }

signed_result sign_url(std::string_view private_pem, std::string_view url) {
    unsigned char message[format::max_signed_message_size];
    std::size_t length = format::signed_message(url.data(), url.size(), message);
    if (length == 0) throw failure("the URL is too long to sign");
    return sign(private_pem, message, length);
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
