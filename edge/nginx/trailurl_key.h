/* The format unit's reading of the vendor's signing key file for the nginx
 * module, callable from C: the same rule and reasons as trailurl-tool's and
 * the Worker's. key.cpp is compiled with the format unit's sources into the
 * static archive that the module links (see config). */
#ifndef TRAILURL_KEY_H
#define TRAILURL_KEY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most bytes a key file may have, and the parts of a key: the private
 * scalar d and the public point X then Y, big-endian. */
#define TRAILURL_KEY_FILE_MAX 65536
#define TRAILURL_KEY_SCALAR_SIZE 32
#define TRAILURL_KEY_POINT_SIZE 64

/* What trailurl_private_key gives for a key it takes. */
#define TRAILURL_KEY_OK 0

/* Reads the private key file's SIZE bytes at TEXT: writes d to D (room for
 * TRAILURL_KEY_SCALAR_SIZE) and the point to POINT (room for
 * TRAILURL_KEY_POINT_SIZE) and gives TRAILURL_KEY_OK, or gives the fault
 * and writes zeros. */
int trailurl_private_key(const char *text, size_t size, unsigned char *d, unsigned char *point);

/* Why a key file with that fault is refused, in words that hold nothing of
 * the file. */
const char *trailurl_key_reason(int fault);

/* The URL that a signed template's slot holds and the signature its record
 * holds, from the template's last N bytes at END (N <= TRAILURL_TAIL_INPUT):
 * sets *URL and *URL_LENGTH and gives the signature (TRAILURL_SIGNATURE_SIZE
 * bytes within END), or NULL for any other end. */
const unsigned char *trailurl_template_signature(const unsigned char *end, size_t n, const char **url,
                                                 size_t *url_length);

#ifdef __cplusplus
}
#endif

#endif
