// The vendor's key files: an ECDSA P-256 key pair as PEM. The private key is
// PKCS#8 ("-----BEGIN PRIVATE KEY-----", unencrypted), an ECPrivateKey
// inside whose public key is present; the public key is a
// SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"). These are the forms
// that libcrypto's PEM writers and WebCrypto's pkcs8 and spki exports give,
// so the same files serve the tool on every platform, the Worker and the
// nginx module. The unit reads and writes bytes only; the cryptography is
// the platform's. Reading is format/key_file.h's, which every reader of a
// key file calls; this gives its result as the tool's types.
//
// Failures throw tool::failure with format::key_reason's words, which never
// hold key material nor any other piece of the text.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tool::key_file {

// d, and the public point X then Y (big-endian, 32 bytes each).
using scalar = std::array<unsigned char, 32>;
using point = std::array<unsigned char, 64>;

struct private_key {
    scalar d;
    point public_point;
};

// The PEM texts, lines of 64 base64 characters, each line ending in "\n".
std::string private_pem(const private_key& key);
std::string public_pem(const point& public_point);

// The DER inside them.
std::string private_der(const private_key& key);
std::string public_der(const point& public_point);

// Reads a private key file's text: PKCS#8 as above, or the older
// "-----BEGIN EC PRIVATE KEY-----" (an ECPrivateKey that names its curve).
// Refuses an encrypted key, another curve or algorithm, a key without its
// public point, a text of more than one key, a file of more than 64 KiB,
// and anything that is not such a PEM text.
private_key read_private(std::string_view text);

// Reads a public key file's text: a P-256 SubjectPublicKeyInfo with an
// uncompressed point. Takes a private key's text as well (its public
// point), so that a vendor may name either file. Whether the point is on
// the curve is the cryptography's to check.
point read_public(std::string_view text);

// Base64 as PEM carries it (RFC 4648 with padding): encode() without line
// breaks; decode() skips white space and refuses any other character,
// missing or misplaced padding and bits left over.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace tool::key_file
