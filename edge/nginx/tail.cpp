// trailurl_tail and trailurl_secret for the nginx module: format::tail and
// format::find_secret as C functions, and the message that a signed
// template's copy carries the signature of.
#include "trailurl_tail.h"

#include "format/secret.h"
#include "format/signed_url.h"
#include "format/slot.h"

static_assert(TRAILURL_TAIL_INPUT == format::tail_input_size, "the module reads this much");
static_assert(TRAILURL_TAIL_MAX == format::max_tail_size, "the module has room for this much");
static_assert(TRAILURL_SIGNATURE_SIZE == format::signature_size, "r and s, 32 bytes each");
static_assert(TRAILURL_MESSAGE_MAX == format::max_signed_message_size, "the longest message");
static_assert(TRAILURL_NOT_A_TEMPLATE == format::not_a_template && TRAILURL_ADDRESS_REFUSED == format::address_refused &&
                  TRAILURL_HOST_NOT_ALLOWED == format::host_not_allowed && TRAILURL_TOO_FEW_BYTES == format::too_few_bytes &&
                  TRAILURL_SIGNATURE_MISSING == format::signature_missing,
              "the same codes");

extern "C" __attribute__((visibility("default"))) int trailurl_tail(const unsigned char* end, size_t n, const char* url,
                                                                   size_t url_length, const char* allowed_hosts,
                                                                   const unsigned char* signature, unsigned char* out) {
    if (n > format::tail_input_size) return format::too_few_bytes;
    return format::tail(end, n, url, url_length, allowed_hosts, out, signature);
}

extern "C" __attribute__((visibility("default"))) size_t trailurl_signed_message(const char* url, size_t url_length,
                                                                                unsigned char* out) {
    return format::signed_message(url, url_length, out);
}

static_assert(TRAILURL_SECRET_MAX == format::max_secret_file_size, "the module reads at most this much");
static_assert(TRAILURL_SECRET_OK == int(format::secret_fault::none) &&
                  TRAILURL_SECRET_EMPTY == int(format::secret_fault::empty) &&
                  TRAILURL_SECRET_NOT_PRINTABLE == int(format::secret_fault::not_printable),
              "the same faults");

extern "C" __attribute__((visibility("default"))) int trailurl_secret(const unsigned char* bytes, size_t size,
                                                                     size_t* start, size_t* length, size_t* position) {
    const format::secret_span span = format::find_secret(bytes, size);
    *start = span.start;
    *length = span.length;
    *position = span.position;
    return int(span.fault);
}

extern "C" __attribute__((visibility("default"))) const char* trailurl_secret_reason(int fault) {
    return format::secret_reason(static_cast<format::secret_fault>(fault));
}
