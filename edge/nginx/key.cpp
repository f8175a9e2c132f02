// trailurl_private_key and trailurl_template_signature for the nginx
// module: format::read_private_key and format::template_signature as C
// functions.
#include "trailurl_key.h"

#include "format/key_file.h"
#include "format/slot.h"

static_assert(TRAILURL_KEY_FILE_MAX == format::max_key_file_size, "the module reads at most this much");
static_assert(TRAILURL_KEY_SCALAR_SIZE == format::key_scalar_size && TRAILURL_KEY_POINT_SIZE == format::key_point_size,
              "the parts of a P-256 key");
static_assert(TRAILURL_KEY_OK == int(format::key_fault::none), "the same code");

extern "C" __attribute__((visibility("default"))) int trailurl_private_key(const char* text, size_t size,
                                                                          unsigned char* d, unsigned char* point) {
    format::key_pair key;
    const format::key_fault fault = format::read_private_key(text, size, key);
    for (size_t i = 0; i < format::key_scalar_size; ++i) d[i] = key.d[i];
    for (size_t i = 0; i < format::key_point_size; ++i) point[i] = key.point[i];
    volatile unsigned char* wipe = key.d;
    for (size_t i = 0; i < format::key_scalar_size; ++i) wipe[i] = 0;
    return int(fault);
}

extern "C" __attribute__((visibility("default"))) const char* trailurl_key_reason(int fault) {
    return format::key_reason(static_cast<format::key_fault>(fault));
}

extern "C" __attribute__((visibility("default"))) const unsigned char* trailurl_template_signature(
    const unsigned char* end, size_t n, const char** url, size_t* url_length) {
    if (n > format::tail_input_size) return nullptr;
    return format::template_signature(end, n, url, url_length);
}
