// Signed download links, as the edge servers (the Worker and the nginx
// module) take them and the link signers (trailurl-tool link, sign-link.mjs)
// make them:
//
//     /NAME?u=URL&e=EXPIRY&s=MAC            a link for the server's key
//     /NAME?u=URL&e=EXPIRY&g=SIG&s=MAC      a link that carries the URL's
//                                           signature
//
// MAC is the lowercase hex HMAC-SHA256, keyed with the link secret
// (format/secret.h), of
//
//     "trailurl-link-1\n" NAME "\n" EXPIRY "\n" URL              without g
//     "trailurl-link-2\n" NAME "\n" EXPIRY "\n" SIG "\n" URL     with g
//
// NAME is the template's file name (link_name_rule), EXPIRY the decimal
// digits of e as they stand (Unix seconds; the link is good while the clock
// is below it), SIG the 128 lowercase hex digits of g (r then s, 32 bytes
// each, big-endian: the vendor's ECDSA P-256 signature of the URL's signed
// message, format/signed_url.h) and URL the value of u as a web form's field
// decodes (percent-decoding, '+' a blank, then UTF-8 with U+FFFD for what is
// ill-formed). Neither NAME, EXPIRY nor SIG can hold a newline, and URL
// comes last, so no two links share a message.
//
// No I/O and no dynamic memory, and nothing beyond <stddef.h> and
// <stdint.h>: the nginx module calls this through a C header and the Worker
// through WebAssembly. The HMAC itself and its comparison are the caller's.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace format {

constexpr size_t link_name_max = 255;
constexpr size_t link_expiry_max_digits = 15;
constexpr size_t link_mac_size = 32;        // HMAC-SHA256
constexpr size_t link_signature_size = 64;  // r then s
// The longest message but for its URL: version 2's prefix, NAME, EXPIRY,
// SIG and the newlines.
constexpr size_t link_message_overhead = 16 + link_name_max + 1 + link_expiry_max_digits + 1 +
                                         2 * link_signature_size + 1;

// Whether the `n` bytes at `name` are a template's name: one path segment of
// 1 to 255 letters, digits, '.', '-' and '_' that does not start with '.',
// so that it names a file in the server's folder and nothing else, and needs
// no quoting in a header.
bool is_link_name(const unsigned char* name, size_t n);

// Whether the `n` bytes at `text` are an expiry as e carries it: 1 to 15
// decimal digits.
bool is_link_expiry(const unsigned char* text, size_t n);

// Whether the `n` bytes at `text` are a number of seconds as a signer's
// --expires takes it: an optional '-' and 1 to 12 digits; if so, sets
// *seconds.
bool read_link_seconds(const unsigned char* text, size_t n, int64_t* seconds);

// The expiry of a link good for `seconds` from `now` (Unix seconds); 0 when
// that lies before 1970.
uint64_t link_expiry(int64_t now, int64_t seconds);

// Writes `value` in decimal digits to `out` (room for 20) and returns their
// number.
size_t write_decimal(uint64_t value, unsigned char* out);

// Reads `size` bytes from exactly 2 * size lowercase hex digits (`n` must be
// 2 * size); false, with `out` undefined, for anything else.
bool read_lower_hex(const unsigned char* text, size_t n, unsigned char* out, size_t size);

// Writes the `n` bytes at `bytes` as 2 * n lowercase hex digits to `out`.
void write_lower_hex(const unsigned char* bytes, size_t n, unsigned char* out);

// The `n` bytes at `in` decoded as a web form's field value: '+' becomes a
// blank, '%' and two hex digits (either case) the byte they name, any other
// '%' stays, and the bytes are then read as UTF-8, each maximal ill-formed
// part replaced by U+FFFD (EF BF BD), as the WHATWG decoder does without
// fatal errors. Writes to `out`, which needs room for 3 * n bytes, and
// returns the length.
size_t decode_form_value(const unsigned char* in, size_t n, unsigned char* out);

// The template's name in a path segment as a link's path carries it
// (`n` bytes at `segment`, without the leading '/'), percent-decoded as
// decodeURIComponent decodes (a '%' without two hex digits is a fault): sets
// *length and writes the name to `out` (room for link_name_max) and returns
// true when the decoded bytes are a template's name; false otherwise.
bool decode_link_name(const unsigned char* segment, size_t n, unsigned char* out, size_t* length);

enum class link_fault { none, malformed };

// A link's query, read.
struct link_query {
    link_fault fault;
    size_t url_length;  // the decoded URL's bytes, written to the caller's room
    size_t expiry_length;
    unsigned char expiry[link_expiry_max_digits];
    unsigned char mac[link_mac_size];
    bool has_signature;  // g was there
    unsigned char signature[link_signature_size];
};

// Reads a link's query (`n` bytes at `query`, without the '?'), split as a
// web form is ('&' between fields, empty ones skipped, the name before the
// first '=', both decoded as decode_form_value does): u, e and s exactly
// once each, g at most once, and nothing else; e an expiry, s 64 and g 128
// lowercase hex digits. Writes u's value to `url` (room for `url_room`
// bytes; 3 * n always suffices) and gives the parts, or
// link_fault::malformed for anything else, a u of more than url_room / 3
// bytes as it stands among it.
link_query read_link_query(const unsigned char* query, size_t n, unsigned char* url, size_t url_room);

// The message whose HMAC a link carries, for NAME (name_length bytes),
// EXPIRY's digits, the signature (nullptr: a link without g) and URL:
// written to `out` and its length returned, or 0, writing nothing, when it
// needs more than `room` bytes (link_message_overhead + url_length always
// suffices).
size_t link_message(const unsigned char* name, size_t name_length, const unsigned char* expiry, size_t expiry_length,
                    const unsigned char* signature, const unsigned char* url, size_t url_length, unsigned char* out,
                    size_t room);

// The most bytes link_text writes for a URL of `url_length` bytes.
constexpr size_t link_text_room(size_t url_length) {
    return 1 + link_name_max + 3 + 3 * url_length + 3 + link_expiry_max_digits + 3 + 2 * link_signature_size + 3 +
           2 * link_mac_size;
}

// The link's path and query as signers mint it: "/" NAME "?u=" URL, encoded
// as encodeURIComponent encodes (each byte other than letters, digits and
// -_.!~*'() as %XX, upper-case), "&e=" EXPIRY, with a signature "&g=" SIG,
// and "&s=" MAC (link_mac_size bytes), all hex lowercase. Written to `out`
// and its length returned, or 0 when it needs more than `room` bytes.
size_t link_text(const unsigned char* name, size_t name_length, const unsigned char* url, size_t url_length,
                 const unsigned char* expiry, size_t expiry_length, const unsigned char* signature,
                 const unsigned char* mac, unsigned char* out, size_t room);

}  // namespace format
