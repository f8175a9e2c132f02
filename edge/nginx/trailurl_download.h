/* The format unit's answer to a request for a copy, callable from C: the
 * part that Range and If-Range ask for, the copy's ETag, and the room a
 * link's address and the allowed hosts have (format/download.h has the
 * rules in full). download.cpp is compiled with the format unit's sources
 * into the static archive that the module links (see config). */
#ifndef TRAILURL_DOWNLOAD_H
#define TRAILURL_DOWNLOAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most bytes of a link's address passed to trailurl_tail (a longer one
 * is refused as the address rule refuses it), and the room for the allowed
 * hosts' list with its NUL. */
#define TRAILURL_URL_CAPACITY 4096
#define TRAILURL_HOSTS_CAPACITY 1024

/* What trailurl_range gives. */
#define TRAILURL_RANGE_WHOLE 0          /* 200, the whole copy */
#define TRAILURL_RANGE_PART 1           /* 206, bytes *FIRST..*LAST */
#define TRAILURL_RANGE_UNSATISFIABLE 2  /* 416, the size in Content-Range */

/* The answer to Range and If-Range for a copy of SIZE bytes whose ETag is
 * ETAG (ETAG_LENGTH bytes; 0 for none): RANGE_COUNT fields named Range, the
 * value of the one when there is one (RANGE, RANGE_LENGTH bytes), and so
 * for If-Range. Sets *FIRST and *LAST for TRAILURL_RANGE_PART. */
int trailurl_range(size_t range_count, const char *range, size_t range_length, size_t if_range_count,
                   const char *if_range, size_t if_range_length, uint64_t size, const char *etag,
                   size_t etag_length, uint64_t *first, uint64_t *last);

/* Whether an ETag or a validator is strong: a quote, no quotes, a quote. */
int trailurl_strong_etag(const char *etag, size_t length);

/* What a copy's signature is, for its ETag. */
#define TRAILURL_COPY_UNSIGNED 0            /* a template of the first version */
#define TRAILURL_COPY_SIGNED_IN_LINK 1      /* the signature came in the link */
#define TRAILURL_COPY_SIGNED_PER_REQUEST 2  /* the server signs each copy: a weak ETag */

/* The SHA-256 bytes that an ETag shows, the signature's size, and the
 * longest ETag. */
#define TRAILURL_ETAG_DIGEST_SIZE 16
#define TRAILURL_ETAG_SIGNATURE_SIZE 64
#define TRAILURL_ETAG_MAX 36

/* The length of the message hashed for a copy's ETag, for a validator of
 * VALIDATOR_LENGTH bytes and a URL of URL_LENGTH bytes. */
size_t trailurl_etag_message_size(size_t validator_length, size_t url_length, int signature);

/* Writes the message hashed for the ETag of the copy for URL of a template
 * whose validator (its strong ETag, or the server's identity of the file,
 * without a newline) is VALIDATOR to OUT (room for
 * trailurl_etag_message_size) and gives its length. SIGNATURE, r then s,
 * TRAILURL_ETAG_SIGNATURE_SIZE bytes, is read for
 * TRAILURL_COPY_SIGNED_IN_LINK only. */
size_t trailurl_etag_message(const char *validator, size_t validator_length, const char *url, size_t url_length,
                             const unsigned char *signature, int kind, unsigned char *out);

/* Writes the ETag for the SHA-256 DIGEST of that message (its first
 * TRAILURL_ETAG_DIGEST_SIZE bytes are read) to OUT (room for
 * TRAILURL_ETAG_MAX) and gives its length. */
size_t trailurl_etag(const unsigned char *digest, int kind, char *out);

#ifdef __cplusplus
}
#endif

#endif
