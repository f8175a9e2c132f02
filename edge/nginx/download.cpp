// trailurl_download.h for the nginx module: format/download.h's answer to
// Range and If-Range and the copy's ETag as C functions.
#include "trailurl_download.h"

#include "format/download.h"

static_assert(TRAILURL_URL_CAPACITY == format::url_capacity && TRAILURL_HOSTS_CAPACITY == format::hosts_capacity,
              "the module's buffers are the format unit's");
static_assert(TRAILURL_RANGE_WHOLE == int(format::range_kind::whole) &&
                  TRAILURL_RANGE_PART == int(format::range_kind::part) &&
                  TRAILURL_RANGE_UNSATISFIABLE == int(format::range_kind::unsatisfiable),
              "the same answers");
static_assert(TRAILURL_COPY_UNSIGNED == int(format::copy_signature::none) &&
                  TRAILURL_COPY_SIGNED_IN_LINK == int(format::copy_signature::in_link) &&
                  TRAILURL_COPY_SIGNED_PER_REQUEST == int(format::copy_signature::per_request),
              "the same kinds of copy");
static_assert(TRAILURL_ETAG_DIGEST_SIZE == format::etag_digest_size &&
                  TRAILURL_ETAG_SIGNATURE_SIZE == format::etag_signature_size &&
                  TRAILURL_ETAG_MAX == format::max_etag_size,
              "the same sizes");

namespace {

format::copy_signature kind_of(int kind) {
    return kind == TRAILURL_COPY_SIGNED_IN_LINK        ? format::copy_signature::in_link
           : kind == TRAILURL_COPY_SIGNED_PER_REQUEST ? format::copy_signature::per_request
                                                       : format::copy_signature::none;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int trailurl_range(size_t range_count, const char* range,
                                                                    size_t range_length, size_t if_range_count,
                                                                    const char* if_range, size_t if_range_length,
                                                                    uint64_t size, const char* etag,
                                                                    size_t etag_length, uint64_t* first,
                                                                    uint64_t* last) {
    const format::range_answer answer = format::answer_range({range_count, range, range_length},
                                                             {if_range_count, if_range, if_range_length}, size,
                                                             etag, etag_length);
    if (answer.kind == format::range_kind::part) {
        *first = answer.first;
        *last = answer.last;
    }
    return int(answer.kind);
}

extern "C" __attribute__((visibility("default"))) int trailurl_strong_etag(const char* etag, size_t length) {
    return format::is_strong_etag(etag, length) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) size_t trailurl_etag_message_size(size_t validator_length,
                                                                                   size_t url_length,
                                                                                   int signature) {
    return format::etag_message_size(validator_length, url_length, kind_of(signature));
}

extern "C" __attribute__((visibility("default"))) size_t trailurl_etag_message(
    const char* validator, size_t validator_length, const char* url, size_t url_length,
    const unsigned char* signature, int kind, unsigned char* out) {
    return format::etag_message(validator, validator_length, url, url_length, signature, kind_of(kind), out);
}

extern "C" __attribute__((visibility("default"))) size_t trailurl_etag(const unsigned char* digest, int kind,
                                                                      char* out) {
    return format::copy_etag(digest, kind_of(kind), out);
}
