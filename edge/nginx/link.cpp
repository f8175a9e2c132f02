// The link's rules for the nginx module (trailurl_link.h): format/link.h's
// functions as C functions.
#include "trailurl_link.h"

#include "format/link.h"

static_assert(TRAILURL_LINK_NAME_MAX == format::link_name_max, "the same name rule");
static_assert(TRAILURL_LINK_EXPIRY_MAX == format::link_expiry_max_digits, "the same expiry rule");
static_assert(TRAILURL_LINK_MAC_SIZE == format::link_mac_size, "HMAC-SHA256");
static_assert(TRAILURL_LINK_SIGNATURE_SIZE == format::link_signature_size, "r and s, 32 bytes each");
static_assert(TRAILURL_LINK_MESSAGE_OVERHEAD == format::link_message_overhead, "the message's parts but its URL");

extern "C" __attribute__((visibility("default"))) int trailurl_link_query(const unsigned char* query, size_t n,
                                                                         unsigned char* url, size_t url_room,
                                                                         trailurl_link_t* link) {
    const format::link_query q = format::read_link_query(query, n, url, url_room);
    if (q.fault != format::link_fault::none) return TRAILURL_LINK_MALFORMED;
    link->url_length = q.url_length;
    link->expiry_length = q.expiry_length;
    for (size_t i = 0; i < q.expiry_length; ++i) link->expiry[i] = q.expiry[i];
    for (size_t i = 0; i < format::link_mac_size; ++i) link->mac[i] = q.mac[i];
    link->has_signature = q.has_signature ? 1 : 0;
    for (size_t i = 0; i < format::link_signature_size; ++i) link->signature[i] = q.signature[i];
    return TRAILURL_LINK_OK;
}

extern "C" __attribute__((visibility("default"))) int trailurl_link_name(const unsigned char* name, size_t n) {
    return format::is_link_name(name, n) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) size_t trailurl_link_message(const unsigned char* name, size_t n,
                                                                              const trailurl_link_t* link,
                                                                              const unsigned char* url,
                                                                              unsigned char* out, size_t room) {
    return format::link_message(name, n, link->expiry, link->expiry_length,
                                link->has_signature ? link->signature : nullptr, url, link->url_length, out, room);
}
