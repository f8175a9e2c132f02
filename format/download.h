// What both edge servers answer to a request for a copy, beside its bytes:
// the part of the copy that Range and If-Range ask for, the copy's ETag, and
// the room a link's address and the allowed hosts have on the way to the
// tail function. No I/O and no dynamic memory, and nothing beyond
// <stddef.h> and <stdint.h>: this unit is also built to WebAssembly without
// a C library.
//
// Range. One field of one byte range, "bytes=" then blanks or tabs, FIRST
// "-" LAST, blanks or tabs, where either number may be missing but not both
// and each is decimal digits of any length, leading zeros and all:
//   - "bytes=FIRST-LAST": FIRST..min(LAST, size - 1); a LAST below FIRST is
//     no range (the whole copy); a FIRST at or past the size is
//     unsatisfiable;
//   - "bytes=FIRST-": FIRST..size - 1, unsatisfiable from the size on;
//   - "bytes=-COUNT": the last COUNT bytes (all of a shorter copy);
//     unsatisfiable for a COUNT of 0 and for an empty copy.
// Anything else (no field, two fields, several ranges, another unit, a sign,
// a blank inside) means the whole copy.
//
// If-Range. With a field of If-Range, a part or an unsatisfiable range is
// answered only when the field is exactly one and names the copy's ETag,
// blanks and tabs around it aside, and that ETag is strong; otherwise the
// whole copy comes (a date, another ETag, two fields, a weak ETag or none).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace format {

// The most bytes of a link's address that a server passes on to the tail
// function (a longer one is refused as the address rule refuses it), and
// the room for the allowed hosts' list with its closing NUL: a list of at
// most hosts_capacity - 1 bytes.
constexpr size_t url_capacity = 4096;
constexpr size_t hosts_capacity = 1024;

// A request's header as the server sees it: how many fields have its name,
// and the value when that is one. A server that sees fields joined into one
// value (fetch's Headers join them with ", ") gives a count of 1 and the
// joined value: no joined value is one range or one ETag, so both come to
// the same answer.
struct header_field {
    size_t count;
    const char* value;
    size_t length;
};

enum class range_kind { whole, part, unsatisfiable };

// The answer to Range and If-Range: the whole copy (200), the bytes
// first..last of it (206), or unsatisfiable (416, "bytes */SIZE").
struct range_answer {
    range_kind kind;
    uint64_t first;
    uint64_t last;
};

// The answer for a copy of `size` bytes whose ETag is `etag` (etag_length
// bytes, 0 for a copy without one).
range_answer answer_range(header_field range, header_field if_range, uint64_t size, const char* etag,
                          size_t etag_length);

// Whether an ETag (or an origin's validator) is strong: a quote, bytes
// other than quotes, a quote.
bool is_strong_etag(const char* etag, size_t length);

// The copy's ETag. It is a hash of the template's validator (the strong
// ETag that the origin gives the template, or a server's own identity of
// the file, without a newline in it), the copy's URL and, when the copy
// carries a signature that came in the link, that signature: so a copy of
// another URL, another signature or a changed template has another ETag,
// and two downloads of one link have the same one. The message hashed is
//   VALIDATOR "\n" URL                               (no signature)
//   VALIDATOR "\n" SIGNATURE "\n" URL                (signature in the link)
// with SIGNATURE as 128 lowercase hex digits of its 64 bytes, r then s. The
// ETag is the first etag_digest_size bytes of the message's SHA-256 as
// lowercase hex between quotes. A copy signed by the server for each
// request differs from the last in its signature, and its ETag is weak
// (W/ before it), over the message without the signature: If-Range, which
// compares strongly, never joins parts of two of them.
enum class copy_signature { none, in_link, per_request };

constexpr size_t etag_digest_size = 16;
constexpr size_t etag_signature_size = 64;
constexpr size_t max_etag_size = 2 + 2 + 2 * etag_digest_size;

// The length of the message for these lengths.
size_t etag_message_size(size_t validator_length, size_t url_length, copy_signature signature);

// Writes the message to `out` (room for etag_message_size) and gives its
// length. `signature` (etag_signature_size bytes) is read only for in_link.
size_t etag_message(const char* validator, size_t validator_length, const char* url, size_t url_length,
                    const unsigned char* signature, copy_signature kind, unsigned char* out);

// Writes the ETag for the message's SHA-256 `digest` (its first
// etag_digest_size bytes are read) to `out` (room for max_etag_size) and
// gives its length.
size_t copy_etag(const unsigned char* digest, copy_signature kind, char* out);

}  // namespace format
