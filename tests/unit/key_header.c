/* The key file's C header as the nginx module compiles it, C and not C++: a
 * P-256 key that libcrypto makes here, written as PKCS#8 PEM, read through
 * it to the scalar and point libcrypto holds; two keys, a key squashed onto
 * one line and junk refused with a reason that holds nothing of the text.
 * Exits 0 when all hold, else 1 with the failed check on stderr. */
#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "trailurl_key.h"

static int failures;

static void check(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "key_header: %s\n", what);
        failures++;
    }
}

/* Whether REASON holds any 8 characters in a row of TEXT's base64 lines. */
static int echoes(const char *reason, const char *text) {
    size_t i, n = strlen(text);
    char piece[9];
    for (i = 0; i + 8 <= n; i++) {
        memcpy(piece, text + i, 8);
        piece[8] = '\0';
        if (strchr(piece, '-') == NULL && strchr(piece, '\n') == NULL && strchr(piece, ' ') == NULL
            && strstr(reason, piece) != NULL) {
            return 1;
        }
    }
    return 0;
}

int main(void) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    BIO *bio = BIO_new(BIO_s_mem());
    BIGNUM *priv = NULL;
    unsigned char d[TRAILURL_KEY_SCALAR_SIZE], point[TRAILURL_KEY_POINT_SIZE], expected_d[32], pub[65];
    char text[4096], twice[8192], squashed[4096];
    size_t length = 0, i, j;
    long n;
    int fault;
    const char *reason;

    if (key == NULL || bio == NULL || PEM_write_bio_PrivateKey(bio, key, NULL, NULL, 0, NULL, NULL) != 1
        || (n = BIO_read(bio, text, sizeof text - 1)) <= 0
        || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 || BN_bn2binpad(priv, expected_d, 32) != 32
        || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &length) != 1
        || length != 65) {
        fprintf(stderr, "key_header: libcrypto made no key\n");
        return 1;
    }
    text[n] = '\0';

    fault = trailurl_private_key(text, (size_t) n, d, point);
    check(fault == TRAILURL_KEY_OK, "libcrypto's PKCS#8 key is refused");
    check(memcmp(d, expected_d, 32) == 0, "d is not the key's");
    check(memcmp(point, pub + 1, 64) == 0, "the point is not the key's");
    check(strcmp(trailurl_key_reason(fault), "") == 0, "a key taken has a reason");

    /* Two keys, one after the other. */
    snprintf(twice, sizeof twice, "%s%s", text, text);
    fault = trailurl_private_key(twice, strlen(twice), d, point);
    check(fault != TRAILURL_KEY_OK, "a text of two keys is taken");
    check(strstr(trailurl_key_reason(fault), "more than one key") != NULL, "two keys: not the reason");
    for (i = 0; i < 32; i++) check(d[i] == 0, "a refused key leaves d behind");

    /* Squashed onto one line, the BEGIN line's closing dashes lost. */
    for (i = 0, j = 0; text[i] != '\0'; i++) {
        if (text[i] != '\n') squashed[j++] = text[i];
    }
    squashed[j] = '\0';
    memcpy(strstr(squashed, "PRIVATE KEY-----"), "PRIVATE KEY     ", 16);
    fault = trailurl_private_key(squashed, strlen(squashed), d, point);
    reason = trailurl_key_reason(fault);
    check(fault != TRAILURL_KEY_OK, "a squashed key is taken");
    check(strstr(reason, "has no END line") != NULL, "a squashed key: not the reason");
    check(!echoes(reason, text), "a squashed key's reason holds a piece of it");

    fault = trailurl_private_key("not a key\n", 10, d, point);
    check(fault != TRAILURL_KEY_OK && strstr(trailurl_key_reason(fault), "not a PEM private key") != NULL,
          "junk is taken, or not with its reason");

    BN_clear_free(priv);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return failures == 0 ? 0 : 1;
}
