// Templates: host files whose trailer sits in a slot of fixed size, so that
// a copy for any other URL is the template's bytes with only the last few
// changed. An edge server keeps the template in its cache and computes those
// last bytes per download; trailurl-tool computes them the same way. No I/O
// and no dynamic memory, and nothing beyond <stddef.h> and <stdint.h> and
// the format unit: this unit is also built to WebAssembly without a C
// library.
//
// A slot of version 1 is the file's last 281 bytes:
//
//   offset from the end   size   content
//   -281                   16    the mark: "trailurl/slot/", version 1, flags
//   -265                    2    the CheckSum balance (see below)
//   -263                  259    the URL, padded with 0x00 bytes
//   -4                      4    259, unsigned 32-bit little-endian
//
// A slot of version 2, a signed template's, is the file's last 361 bytes:
// the same with the URL's signature record (format/signed_url.h) between
// the balance and the URL:
//
//   -361                   16    the mark: "trailurl/slot/", version 2, flags
//   -345                    2    the CheckSum balance
//   -343                   80    the signature record of the URL
//   -263                  259    the URL, padded with 0x00 bytes
//   -4                      4    259, unsigned 32-bit little-endian
//
// To the launcher the last 263 bytes are an ordinary trailer: the count is
// always 259 and the URL ends at its first 0x00; in version 2 the record
// lies right before it, where a trailer's record lies. A slot is one only
// when that trailer is one the launcher takes (its URL begins with "http"),
// and in version 2 only when the record carries its mark. The mark lies
// before the trailer and never changes, so a template and every copy of it
// mark themselves within their last 512 bytes.
//
// Flag 1, "balanced", is set in a template made of a signed PE, whose
// trailer lies inside the signature: the two balance bytes are chosen so
// that the file's 16-bit word sum, and with it the PE CheckSum, is the same
// for every URL (and every signature). Such a file's size is a multiple of
// 8 (the certificate table's rule), which fixes which byte of a word each
// byte is. Without the flag the balance bytes stay as the template has them.
//
// K, the number of last bytes that differ between copies: the URL and the
// count, 263; in version 2 the record too, 343; each 2 more when balanced
// (265, 345).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/signed_url.h"

namespace format {

constexpr size_t slot_mark_size = 16;
constexpr size_t slot_balance_size = 2;
constexpr size_t slot_size = slot_mark_size + slot_balance_size + 259 + 4;    // 281, version 1
constexpr size_t signed_slot_size = slot_size + signature_record_size;       // 361, version 2

// The most of a template's last bytes that tail() looks at, and the most it
// writes.
constexpr size_t tail_input_size = 512;
constexpr size_t max_tail_size = 380;

// The flags byte of the mark.
constexpr unsigned char slot_balanced = 1;

// What tail() returns besides a K.
enum tail_result : int {
    not_a_template = -1,     // no mark where a template has it, or not a 259-byte slot after it
    address_refused = -2,    // the address rule refuses the URL (or it is longer than 259 bytes)
    host_not_allowed = -3,   // its host is not one that the allowed hosts take
    too_few_bytes = -4,      // n is less than the slot needs (or more than tail_input_size)
    signature_missing = -5,  // a signed template's slot, and no signature for the copy's URL
};

// What `count` bytes at `bytes` (count at most 2^24) add to a file's 16-bit
// word sum, the PE CheckSum's, modulo 0xFFFF (one's-complement addition is
// addition modulo 0xFFFF), the first of them at a file offset of parity
// `odd`: a byte at an even offset is the low byte of its word, one at an odd
// offset the high byte.
uint32_t word_sum(const unsigned char* bytes, size_t count, bool odd);

// The slot for `url` (`url_length` bytes, at most 259, checked by the
// caller), with the balance bytes 0: what a template is made with. The
// signed one holds the record of `signature` (64 bytes, r then s, over
// signed_message of the URL).
void encode_slot(const char* url, size_t url_length, unsigned char flags, unsigned char (&slot)[slot_size]);
void encode_signed_slot(const char* url, size_t url_length, unsigned char flags, const unsigned char* signature,
                        unsigned char (&slot)[signed_slot_size]);

// K when the last `n` bytes of a file (`end`) are a template's end, or 0
// when they are not (n < slot_size included).
size_t slot_tail_size(const unsigned char* end, size_t n);

// How many of those last bytes the template's slot takes: slot_size or
// signed_slot_size, or 0 when they are no template's end.
size_t slot_length(const unsigned char* end, size_t n);

// What tail() finds of `url` (`url_length` bytes, no NUL needed) against
// `allowed_hosts` (as tail() takes it), so that a caller can refuse an
// address before any template is at hand: `result` is 0 when tail() takes
// the URL, else address_refused or host_not_allowed; `position` is the index
// of the first byte at fault (for a URL longer than the slot, its limit,
// 259), or for a host that is not allowed where the host part starts; the
// host part lies from `host_start` up to `host_end` when the address rule
// passes (both 0 when it does not).
struct url_verdict {
    int result;
    size_t position;
    size_t host_start;
    size_t host_end;
};
url_verdict check_url(const char* url, size_t url_length, const char* allowed_hosts);

// The last K bytes of the copy of a template for `url`: `end` holds the
// template's last `n` bytes (n <= tail_input_size; all of it when shorter),
// `url` holds `url_length` bytes (no NUL needed). The URL must pass the
// rule for web addresses and fit the slot; when `allowed_hosts` is not
// empty (a NUL-terminated list as check_allowed_host takes it) its host must be
// allowed. A signed template's copy carries `signature` (64 bytes, r then
// s, the signature of signed_message for the URL, which the caller makes
// with the vendor's key); without one such a template gives
// signature_missing, after the URL's checks, so that a caller may ask first
// and sign only what is taken. A template of version 1 has no room for a
// signature and ignores one. Writes K bytes to `out` (room for
// max_tail_size) and returns K, or returns a tail_result and writes nothing.
int tail(const unsigned char* end, size_t n, const char* url, size_t url_length, const char* allowed_hosts,
         unsigned char* out, const unsigned char* signature = nullptr);

// The URL that a signed template's slot holds and the signature of its
// record, from the template's last `n` bytes (`end`): sets `url` and
// `url_length` (up to the URL's first 0x00) and returns the signature (64
// bytes within `end`), or nullptr for a template of version 1 and for
// bytes that are no template's end. A server holding the vendor's key
// checks it against this signature: a template signed with another key
// would give copies that no launcher with the key's public half opens.
const unsigned char* template_signature(const unsigned char* end, size_t n, const char** url, size_t* url_length);

}  // namespace format
