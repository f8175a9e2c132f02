/* The signed download link's rules for the nginx module, callable from C:
 * the query's reading (u, e, s and g), the template's name, and the message
 * whose HMAC s is (format/link.h has the link's definition).
 * link.cpp is compiled with the format unit's sources into the static
 * archive that the module links (see config). The HMAC and its comparison,
 * in constant time, are the module's. */
#ifndef TRAILURL_LINK_H
#define TRAILURL_LINK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRAILURL_LINK_NAME_MAX 255
#define TRAILURL_LINK_EXPIRY_MAX 15
#define TRAILURL_LINK_MAC_SIZE 32
#define TRAILURL_LINK_SIGNATURE_SIZE 64
/* What a message holds besides its URL, at most. */
#define TRAILURL_LINK_MESSAGE_OVERHEAD 417

/* What trailurl_link_query gives. */
#define TRAILURL_LINK_OK 0
#define TRAILURL_LINK_MALFORMED 1

/* A link's query, read. */
typedef struct {
    size_t         url_length;     /* the decoded u, in the caller's room */
    size_t         expiry_length;  /* e's digits as they stand */
    unsigned char  expiry[TRAILURL_LINK_EXPIRY_MAX];
    unsigned char  mac[TRAILURL_LINK_MAC_SIZE];   /* s, read from hex */
    int            has_signature;  /* g was there */
    unsigned char  signature[TRAILURL_LINK_SIGNATURE_SIZE];  /* g: r then s */
} trailurl_link_t;

/* Reads the N bytes of a link's query (without the '?') as a web form:
 * u, e and s exactly once each, g at most once, nothing else; e 1 to 15
 * digits, s 64 and g 128 lowercase hex digits; u decoded (percent-decoding,
 * '+' a blank, UTF-8 with U+FFFD for what is ill-formed) into URL, which
 * has room for URL_ROOM bytes (3 * N always suffices; a u longer than
 * URL_ROOM / 3 is malformed). Gives TRAILURL_LINK_OK and fills *LINK, or
 * TRAILURL_LINK_MALFORMED. */
int trailurl_link_query(const unsigned char *query, size_t n, unsigned char *url, size_t url_room,
                        trailurl_link_t *link);

/* Whether the N bytes at NAME (decoded, as nginx decodes the path) are a
 * template's name: 1 to 255 letters, digits, '.', '-' and '_', not starting
 * with '.'. Gives 1 or 0. */
int trailurl_link_name(const unsigned char *name, size_t n);

/* Writes the message whose HMAC LINK's s must be, for the template NAME
 * (N bytes) and the URL that trailurl_link_query decoded, to OUT (room for
 * ROOM bytes; TRAILURL_LINK_MESSAGE_OVERHEAD + LINK->url_length always
 * suffices) and gives its length, or 0 when it does not fit. */
size_t trailurl_link_message(const unsigned char *name, size_t n, const trailurl_link_t *link,
                             const unsigned char *url, unsigned char *out, size_t room);

#ifdef __cplusplus
}
#endif

#endif
