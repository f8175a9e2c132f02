// The vendor's signing key files, as every reader takes them: trailurl-tool,
// the nginx module and the Worker. An ECDSA P-256 key pair as PEM: the
// private key PKCS#8 ("-----BEGIN PRIVATE KEY-----", unencrypted; RFC 5208)
// around an ECPrivateKey (RFC 5915) whose public point is present, or that
// ECPrivateKey alone ("-----BEGIN EC PRIVATE KEY-----", naming its curve);
// the public key a SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"; RFC
// 5480) with an uncompressed point. PEM as RFC 7468 has it; text before and
// between blocks is passed over.
//
// A file holds one key: a text of two would give one key to one reader and
// another to the next. An encrypted key, another curve or algorithm, a key
// without its public point, DER that is not DER or holds more than a key,
// and base64 with anything but white space beside its characters are
// refused. Whether the point is on the curve, and whether it is d's, is the
// cryptography's to check.
//
// A reason never echoes the file: no label, no line, no byte of it.
//
// No I/O and no dynamic memory, and nothing beyond <stddef.h>: this unit is
// also built to WebAssembly without a C library.
#pragma once

#include <stddef.h>

namespace format {

// The most bytes a key file may have; a longer one is refused unread.
constexpr size_t max_key_file_size = 65536;
// The most bytes of DER a key's block may hold: room for keys of other
// algorithms, so that they are named for what they are.
constexpr size_t max_key_der_size = 4096;

constexpr size_t key_scalar_size = 32, key_point_size = 64;

enum class key_fault : int {
    none,
    file_too_large,
    more_than_one_key,
    begin_without_end,
    no_end_line,
    base64_padding_misplaced,
    base64_left_over_bits,
    base64_after_padding,
    base64_outside_alphabet,
    base64_cut_short,
    base64_empty,
    encrypted,
    der_cut_short,
    der_indefinite,
    der_long_length,
    der_not_shortest,
    der_past_container,
    bytes_after_end,
    structure_misplaced,
    curve_misplaced,
    public_key_misplaced,
    not_ec_private_key,
    version_unknown,
    not_ecdsa,
    other_curve,
    point_not_uncompressed,
    private_part_holds_more,
    no_curve_named,
    no_public_point,
    not_pkcs8,
    key_holds_more,
    not_public_key,
    public_for_private,
    not_private_pem,
    not_public_pem,
    key_too_large,
};

// A private key: d, and the public point X then Y (big-endian, 32 bytes
// each).
struct key_pair {
    unsigned char d[key_scalar_size];
    unsigned char point[key_point_size];
};

// Reads a private key file's `size` bytes at `text` into `key`; on a fault
// `key` holds zeros.
key_fault read_private_key(const char* text, size_t size, key_pair& key);

// Reads a public key file's text: the public key, or a private key's text
// (its public point), so that a vendor may name either file.
key_fault read_public_key(const char* text, size_t size, unsigned char (&point)[key_point_size]);

// Why a key file with `fault` is refused, in words for a one-line error
// that names the file before it; "" for none.
const char* key_reason(key_fault fault);

// Base64 as PEM carries it (RFC 4648 with padding), white space (blank,
// tab, CR, LF) passed over and any other character refused, as are missing
// or misplaced padding and bits left over. Sets `length` to the decoded
// size and writes as much of it as `room` takes to `out` (nullptr: none);
// gives none, or one of the base64_ faults.
key_fault decode_base64(const char* text, size_t size, unsigned char* out, size_t room, size_t& length);

}  // namespace format
