// Signed addresses: a vendor's ECDSA P-256 signature over a URL, which a
// launcher that holds the vendor's public key checks before it opens the
// URL. The signature travels in a record of 80 bytes:
//
//   offset  size  content
//   0       13    the mark: "trailurl/sig/"
//   13       1    the version: 1
//   14       1    the algorithm: 1, ECDSA over P-256 with SHA-256
//   15       1    0x00
//   16      64    the signature: r, then s, 32 bytes each, big-endian
//
// The signed message is the 22 bytes "trailurl/signed-url/1\n" and then the
// URL's bytes (those before its first 0x00, without it): the prefix keeps a
// signature over an address from standing for anything else the key signs.
//
// In a trailer the record lies right before the URL's bytes:
// ... record(80) URL(L) L(u32 LE); a reader that knows no records still
// finds the URL. A trailer whose record follows another record carries none:
// one URL has one signature, in one place.
//
// In a URL file the record follows the URL's NUL: URL, 0x00, record(80),
// and nothing after it. A URL file without a signature is the URL and its
// 0x00 alone, as ever.
//
// No I/O and no dynamic memory, and nothing beyond <stddef.h> and
// <stdint.h>: the launcher uses this, and it is built to WebAssembly.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace format {

constexpr size_t signature_size = 64, signature_record_size = 80;
constexpr size_t signature_mark_size = signature_record_size - signature_size;  // 16
constexpr size_t signed_message_prefix_size = 22;
// The longest message: the prefix and a URL of 259 bytes.
constexpr size_t max_signed_message_size = signed_message_prefix_size + 259;

// The record for the 64 bytes at `signature` (r then s).
void encode_signature_record(const unsigned char* signature, unsigned char (&record)[signature_record_size]);

// The signature that the record at `record` (80 bytes) holds, or nullptr
// when its first 16 bytes are not the mark, version 1 and algorithm 1.
const unsigned char* find_signature(const unsigned char* record);

// Writes the message signed for `url` (`url_length` bytes: the URL up to,
// not including, its first 0x00; at most 259) to `out` (room for
// max_signed_message_size bytes) and returns its length, 22 + url_length;
// returns 0 and writes nothing for a longer URL.
size_t signed_message(const char* url, size_t url_length, unsigned char* out);

// The signature of a trailer whose URL bytes follow the `n` bytes at
// `before` (the last of them right before the URL; n at most what the file
// holds there, and 160 is all it takes): the signature when the last 80 of
// them are a record that does not itself follow a record, else nullptr.
const unsigned char* find_trailer_signature(const unsigned char* before, size_t n);

// How many bytes a reader of a URL file should ask for to see a whole
// signed one and whether anything follows it: 260 + 80 + 1.
constexpr size_t url_file_read_size = 260 + signature_record_size + 1;

// The signature of a URL file whose first `n` bytes are at `file` (as read,
// up to url_file_read_size of them): the signature when the file is a URL
// of 1 to 259 bytes, its 0x00 and a record, and nothing more; else nullptr.
const unsigned char* find_url_file_signature(const unsigned char* file, size_t n);

}  // namespace format
