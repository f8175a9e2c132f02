/* The link's C header as the nginx module compiles it, C and not C++: a
 * link of each kind read through it, with its parts and its message, and
 * a malformed one refused. Exits 0 when all hold, else 1 with the failed
 * check on stderr. */
#include <stdio.h>
#include <string.h>

#include "trailurl_link.h"

static int failures;

static void check(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "link_header: %s\n", what);
        failures++;
    }
}

int main(void) {
    static const char mac[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    char query[512], signature[129], expected[512];
    unsigned char url[3 * sizeof query], message[TRAILURL_LINK_MESSAGE_OVERHEAD + sizeof url];
    trailurl_link_t link;
    size_t n, i;

    for (i = 0; i < 128; i++) signature[i] = "0123456789abcdef"[i % 16];
    signature[128] = '\0';

    snprintf(query, sizeof query, "u=https%%3A%%2F%%2Fa.example%%2F%%E2%%82%%AC+x&e=1700000000&s=%s", mac);
    check(trailurl_link_query((const unsigned char *) query, strlen(query), url, sizeof url, &link) == TRAILURL_LINK_OK,
          "a link without g is refused");
    check(link.url_length == 23 && memcmp(url, "https://a.example/\xE2\x82\xAC x", 23) == 0, "the URL is not u decoded");
    check(link.expiry_length == 10 && memcmp(link.expiry, "1700000000", 10) == 0, "the expiry is not e");
    check(link.mac[0] == 0x00 && link.mac[1] == 0x11 && link.mac[31] == 0xFF, "the HMAC is not s read from hex");
    check(!link.has_signature, "a link without g has a signature");
    check(trailurl_link_name((const unsigned char *) "setup.exe", 9) == 1, "setup.exe is no name");
    check(trailurl_link_name((const unsigned char *) ".setup", 6) == 0, ".setup is a name");
    n = trailurl_link_message((const unsigned char *) "setup.exe", 9, &link, url, message, sizeof message);
    snprintf(expected, sizeof expected, "trailurl-link-1\nsetup.exe\n1700000000\nhttps://a.example/\xE2\x82\xAC x");
    check(n == strlen(expected) && memcmp(message, expected, n) == 0, "the message without g");

    snprintf(query, sizeof query, "u=x&e=1&g=%s&s=%s", signature, mac);
    check(trailurl_link_query((const unsigned char *) query, strlen(query), url, sizeof url, &link) == TRAILURL_LINK_OK,
          "a link with g is refused");
    check(link.has_signature && link.signature[0] == 0x01 && link.signature[63] == 0xEF, "g is not read from hex");
    n = trailurl_link_message((const unsigned char *) "t.dat", 5, &link, url, message, sizeof message);
    snprintf(expected, sizeof expected, "trailurl-link-2\nt.dat\n1\n%s\nx", signature);
    check(n == strlen(expected) && memcmp(message, expected, n) == 0, "the message with g");
    check(trailurl_link_message((const unsigned char *) "t.dat", 5, &link, url, message, n - 1) == 0,
          "a message written into less room than it takes");

    snprintf(query, sizeof query, "u=x&e=1&s=%s&s=%s", mac, mac);
    check(trailurl_link_query((const unsigned char *) query, strlen(query), url, sizeof url, &link) ==
              TRAILURL_LINK_MALFORMED,
          "a link with s twice is taken");
    return failures ? 1 : 0;
}
