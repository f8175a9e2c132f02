/* The format unit's tail function and secret file reading for the nginx
 * module, callable from C, and the message whose signature a signed
 * template's copy carries.
 * tail.cpp is compiled with the format unit's sources into a static archive
 * that the module links (see config). */
#ifndef TRAILURL_TAIL_H
#define TRAILURL_TAIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most of a template's last bytes that the tail depends on, and the most
 * bytes a tail has. */
#define TRAILURL_TAIL_INPUT 512
#define TRAILURL_TAIL_MAX 380

/* What trailurl_tail gives besides a K. */
#define TRAILURL_NOT_A_TEMPLATE (-1)
#define TRAILURL_ADDRESS_REFUSED (-2)
#define TRAILURL_HOST_NOT_ALLOWED (-3)
#define TRAILURL_TOO_FEW_BYTES (-4)
#define TRAILURL_SIGNATURE_MISSING (-5)

/* A signature: r then s, 32 bytes each, big-endian. The longest message. */
#define TRAILURL_SIGNATURE_SIZE 64
#define TRAILURL_MESSAGE_MAX 281

/* The last K bytes of the copy of a template for URL (URL_LENGTH bytes):
 * END holds the template's last N bytes (N <= TRAILURL_TAIL_INPUT, all of it
 * when shorter); ALLOWED_HOSTS is a NUL-terminated list as stamp
 * --allowed-hosts takes it, empty for none. A signed template's copy takes
 * SIGNATURE (TRAILURL_SIGNATURE_SIZE bytes over the message below); with
 * NULL such a template gives TRAILURL_SIGNATURE_MISSING once the URL has
 * passed its checks. Writes K bytes to OUT (room for TRAILURL_TAIL_MAX) and
 * gives K > 0, or one of the codes above. */
int trailurl_tail(const unsigned char *end, size_t n, const char *url, size_t url_length,
                  const char *allowed_hosts, const unsigned char *signature, unsigned char *out);

/* Writes the message signed for URL (URL_LENGTH bytes, at most 259) to OUT
 * (room for TRAILURL_MESSAGE_MAX) and gives its length; 0 for a longer URL. */
size_t trailurl_signed_message(const char *url, size_t url_length, unsigned char *out);

/* The most bytes a secret file may have. */
#define TRAILURL_SECRET_MAX 65536

/* What trailurl_secret gives. */
#define TRAILURL_SECRET_OK 0
#define TRAILURL_SECRET_EMPTY 1
#define TRAILURL_SECRET_NOT_PRINTABLE 2

/* The secret in a secret file's SIZE bytes, as every reader of one takes it:
 * sets *START and *LENGTH to where it lies and gives TRAILURL_SECRET_OK, or
 * the fault, with *POSITION the file's first byte at fault for
 * TRAILURL_SECRET_NOT_PRINTABLE. */
int trailurl_secret(const unsigned char *bytes, size_t size, size_t *start, size_t *length, size_t *position);

/* Why a secret with that fault is refused, in words. */
const char *trailurl_secret_reason(int fault);

#ifdef __cplusplus
}
#endif

#endif
