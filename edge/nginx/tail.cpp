// trailurl_tail for the nginx module: format::tail as a C function.
#include "trailurl_tail.h"

#include "format/slot.h"

static_assert(TRAILURL_TAIL_INPUT == format::tail_input_size, "the module reads this much");
static_assert(TRAILURL_TAIL_MAX == format::max_tail_size, "the module has room for this much");
static_assert(TRAILURL_NOT_A_TEMPLATE == format::not_a_template && TRAILURL_ADDRESS_REFUSED == format::address_refused &&
                  TRAILURL_HOST_NOT_ALLOWED == format::host_not_allowed && TRAILURL_TOO_FEW_BYTES == format::too_few_bytes,
              "the same codes");

extern "C" __attribute__((visibility("default"))) int trailurl_tail(const unsigned char* end, size_t n, const char* url,
                                                                   size_t url_length, const char* allowed_hosts,
                                                                   unsigned char* out) {
    if (n > format::tail_input_size) return format::too_few_bytes;
    return format::tail(end, n, url, url_length, allowed_hosts, out);
}
