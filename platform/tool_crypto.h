// The cryptography of trailurl-tool: HMAC-SHA256, SHA-256 and ECDSA over
// P-256, from the system. One backend per platform implements it
// (platform/libcrypto/tool_os_crypto.cpp, over the system's libcrypto, or
// platform/win32/tool_os_crypto.cpp, over Windows' bcrypt.dll); the tool's
// own units see only this header.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::crypto {

// A failure of the system's cryptography; what() says which call failed.
struct crypto_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The HMAC-SHA256 of `message` keyed with `key`: its 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// The SHA-256 of `message`: its 32 bytes.
std::string sha256(std::string_view message);

// ECDSA over P-256 with SHA-256, in raw forms, all big-endian: a private
// key's scalar d (32 bytes), a public key's X then Y (64 bytes), a
// signature's r then s (64 bytes).
struct p256_key_pair {
    std::string scalar;
    std::string point;
};

// A new key pair.
p256_key_pair p256_generate();

// The signature of `message` by the key `scalar`, whose public key is
// `point`.
std::string p256_sign(std::string_view scalar, std::string_view point, std::string_view message);

// Whether `point` (X then Y) is a point of the curve, as a public key must be.
bool p256_is_point(std::string_view point);

// Whether `signature` is one by `point` over `message`; false too for a
// point that is not on the curve.
bool p256_verify(std::string_view point, std::string_view message, std::string_view signature);

}  // namespace platform::crypto
