// The secret that signed download links are keyed with, as every reader
// takes it from its file: the edge servers, the link signers and
// trailurl-tool. No I/O and no dynamic memory, and nothing beyond
// <stddef.h>: this unit is also built to WebAssembly without a C library.
//
// The secret is the file's bytes without the ASCII white space (blank, tab,
// CR, LF) that leads and trails them. What remains must be at least one
// byte, and each byte printable ASCII (0x20 to 0x7E), so that every reader,
// whatever it decodes text with, keys the HMAC with the same bytes. A file
// with anything else in it (other control bytes, bytes above 0x7E: binary
// data, Latin-1 or UTF-8 letters, a no-break space) is refused, not read
// some other way.
#pragma once

#include <stddef.h>

namespace format {

// The most bytes a secret file may have; a longer one is refused before it
// is read.
constexpr size_t max_secret_file_size = 65536;

enum class secret_fault { none, empty, not_printable };

struct secret_span {
    secret_fault fault;
    size_t start;     // the secret's first byte in the file (for every fault too)
    size_t length;    // its number of bytes (0 when empty)
    size_t position;  // for not_printable, the file's first byte at fault; else 0
};

// Finds the secret in a secret file's `size` bytes: sets start/length of the
// trimmed key and returns secret_fault::none, or the fault (empty,
// not_printable) with `position` of the first byte at fault.
secret_span find_secret(const unsigned char* bytes, size_t size);

// Why a secret with `fault` is refused, in words for a one-line error that
// names the file (and, for not_printable, the byte) before it; "" for none.
const char* secret_reason(secret_fault fault);

}  // namespace format
