// The vendor's signing key for addresses: ECDSA over P-256 with SHA-256,
// the private key as PEM (PKCS#8), the public key as PEM
// (SubjectPublicKeyInfo), and in the launcher's settings block the 64 bytes
// X then Y. The cryptography is the system's (platform::crypto: libcrypto,
// or bcrypt.dll on Windows), over raw forms; this unit reads and writes the
// key files and gives the launcher's forms (format/signed_url.h). Key
// material never appears in a message. Each failure throws tool::failure
// with one reason.
#pragma once

#include <array>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

namespace tool::signing {

// A public key as the settings block holds it: X, then Y, big-endian.
using public_point = std::array<unsigned char, 64>;
// A signature as the record holds it: r, then s, big-endian.
using raw_signature = std::array<unsigned char, 64>;

// A new key pair, both halves as PEM.
struct key_pair {
    std::string private_pem;
    std::string public_pem;
    public_point point;
};
key_pair generate();

// The public key of a PEM file's text: a P-256 public key (or, so that a
// vendor may name either file, the public half of a P-256 private key).
// Throws for any other text or key.
public_point read_public_key(std::string_view pem);

// Signs `message` (`length` bytes) with the P-256 private key of the PEM
// text `private_pem`; gives the public key too. Throws for any other text
// or key, an encrypted one included.
struct signed_result {
    raw_signature signature;
    public_point point;
};
signed_result sign(std::string_view private_pem, const unsigned char* message, std::size_t length);

// Whether `signature` is one by `point` over `message`.
bool verifies(const public_point& point, const unsigned char* message, std::size_t length,
              const raw_signature& signature);

// The key's fingerprint: the SHA-256 of its 64 bytes X then Y, in lower-case
// hexadecimal (64 digits).
std::string fingerprint(const public_point& point);

// The signature (r then s) of the address `url` signed with the key
// `private_pem`, over format::signed_message: what goes into a signature
// record; and the key's public point.
signed_result sign_url(std::string_view private_pem, std::string_view url);

// Whether the record's signature is one by `point` over `url`.
bool record_verifies(const public_point& point, std::string_view url, const unsigned char* signature);

}  // namespace tool::signing
