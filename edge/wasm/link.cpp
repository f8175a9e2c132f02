// trailurl-tail.wasm's link rules, the format unit's (format/link.h), so that
// the Worker and the link signers read and make links as the nginx module
// and trailurl-tool do:
//
//   tu_link_query()     address of 16384 bytes: a link's query, without '?'
//   tu_link_path()      address of 768 bytes: its path without the leading
//                       '/', as the URL carries it (percent-encoded)
//   tu_link_read(q, p)  reads the query's first q and the path's first p
//                       bytes: 0 for a link, 1 for a malformed one (or one
//                       longer than the buffers); fills the buffers below
//                       and writes the HMAC message to tu_link_message()
//   tu_link_url()       address of 49152 bytes: the decoded URL (u); for
//                       minting, the URL's bytes (at most 4096)
//   tu_link_name()      address of 256 bytes: the template's name
//   tu_link_expiry()    address of 16 bytes: e's digits; for minting the
//                       --expires text that tu_link_expires reads
//   tu_link_mac()       address of 32 bytes: s read from hex; for minting,
//                       the HMAC that tu_link_text puts in
//   tu_link_signature() address of 64 bytes: g read from hex (r, s)
//   tu_link_message()   address of the message (417 + 49152 bytes)
//   tu_link_parts()     address of 5 uint32: the URL's, the name's and the
//                       expiry's lengths, 1 when g was there, and the
//                       message's length
//   tu_link_expires(n, now)  reads --expires (n bytes in tu_link_expiry():
//                       an optional '-' and 1 to 12 digits) and writes the
//                       expiry's digits good for that from now (Unix
//                       seconds; 0 before 1970) there; gives their number,
//                       or 0 for a text that is no --expires
//   tu_link_mint(name, url, expiry, signed)  for a link being made, of the
//                       name, URL and expiry digits of those lengths in
//                       their buffers (signed: with tu_link_signature()):
//                       writes the HMAC message and gives its length, or
//                       -1 for a name that is no template's, -2 for an
//                       expiry that is no link's, -3 for a longer URL
//   tu_link_text(name, url, expiry, signed)  the link, with the HMAC in
//                       tu_link_mac(), written to tu_link_out(); gives its
//                       length (0: the same faults as tu_link_mint)
//   tu_link_out()       address of the link's text
#include <stdint.h>

#include "format/download.h"
#include "format/link.h"

namespace {

constexpr size_t query_room = 16384;
// Three bytes of a name at most for each of its bytes ("%41" for 'A').
constexpr size_t path_room = 3 * format::link_name_max + 3;
constexpr size_t url_room = 3 * query_room;
constexpr size_t mint_url_max = format::url_capacity;

unsigned char query[query_room];
unsigned char path[path_room];
unsigned char url[url_room];
unsigned char name[format::link_name_max + 1];
unsigned char expiry[16];
unsigned char mac[format::link_mac_size];
unsigned char signature[format::link_signature_size];
unsigned char message[format::link_message_overhead + url_room];
unsigned char out[format::link_text_room(mint_url_max)];
uint32_t parts[5];

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The faults of a link being made, or 0.
int32_t mint_fault(uint32_t name_length, uint32_t url_length, uint32_t expiry_length) {
    if (name_length > format::link_name_max || !format::is_link_name(name, name_length)) return -1;
    if (expiry_length > sizeof expiry || !format::is_link_expiry(expiry, expiry_length)) return -2;
    if (url_length > mint_url_max) return -3;
    return 0;
}

}  // namespace

extern "C" {

__attribute__((export_name("tu_link_query"))) uint32_t tu_link_query() { return address(query); }
__attribute__((export_name("tu_link_path"))) uint32_t tu_link_path() { return address(path); }
__attribute__((export_name("tu_link_url"))) uint32_t tu_link_url() { return address(url); }
__attribute__((export_name("tu_link_name"))) uint32_t tu_link_name() { return address(name); }
__attribute__((export_name("tu_link_expiry"))) uint32_t tu_link_expiry() { return address(expiry); }
__attribute__((export_name("tu_link_mac"))) uint32_t tu_link_mac() { return address(mac); }
__attribute__((export_name("tu_link_signature"))) uint32_t tu_link_signature() { return address(signature); }
__attribute__((export_name("tu_link_message"))) uint32_t tu_link_message() { return address(message); }
__attribute__((export_name("tu_link_parts"))) uint32_t tu_link_parts() { return address(parts); }
__attribute__((export_name("tu_link_out"))) uint32_t tu_link_out() { return address(out); }

__attribute__((export_name("tu_link_read"))) int32_t tu_link_read(uint32_t query_length, uint32_t path_length) {
    for (uint32_t& part : parts) part = 0;
    if (query_length > sizeof query || path_length > sizeof path) return 1;
    size_t name_length = 0;
    if (!format::decode_link_name(path, path_length, name, &name_length)) return 1;
    const format::link_query q = format::read_link_query(query, query_length, url, sizeof url);
    if (q.fault != format::link_fault::none) return 1;
    for (size_t i = 0; i < q.expiry_length; ++i) expiry[i] = q.expiry[i];
    for (size_t i = 0; i < sizeof mac; ++i) mac[i] = q.mac[i];
    for (size_t i = 0; i < sizeof signature; ++i) signature[i] = q.signature[i];
    const size_t length = format::link_message(name, name_length, expiry, q.expiry_length,
                                               q.has_signature ? signature : nullptr, url, q.url_length, message,
                                               sizeof message);
    parts[0] = static_cast<uint32_t>(q.url_length);
    parts[1] = static_cast<uint32_t>(name_length);
    parts[2] = static_cast<uint32_t>(q.expiry_length);
    parts[3] = q.has_signature ? 1 : 0;
    parts[4] = static_cast<uint32_t>(length);
    return 0;
}

__attribute__((export_name("tu_link_expires"))) uint32_t tu_link_expires(uint32_t n, int64_t now) {
    int64_t seconds = 0;
    if (n > sizeof expiry || !format::read_link_seconds(expiry, n, &seconds)) return 0;
    return static_cast<uint32_t>(format::write_decimal(format::link_expiry(now, seconds), expiry));
}

__attribute__((export_name("tu_link_mint"))) int32_t tu_link_mint(uint32_t name_length, uint32_t url_length,
                                                                  uint32_t expiry_length, uint32_t with_signature) {
    const int32_t fault = mint_fault(name_length, url_length, expiry_length);
    if (fault) return fault;
    return static_cast<int32_t>(format::link_message(name, name_length, expiry, expiry_length,
                                                     with_signature ? signature : nullptr, url, url_length, message,
                                                     sizeof message));
}

__attribute__((export_name("tu_link_text"))) uint32_t tu_link_text(uint32_t name_length, uint32_t url_length,
                                                                   uint32_t expiry_length, uint32_t with_signature) {
    if (mint_fault(name_length, url_length, expiry_length)) return 0;
    return static_cast<uint32_t>(format::link_text(name, name_length, url, url_length, expiry, expiry_length,
                                                   with_signature ? signature : nullptr, mac, out, sizeof out));
}

}  // extern "C"
