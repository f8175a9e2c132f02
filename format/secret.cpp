#include "format/secret.h"

namespace format {

namespace {

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

secret_span find_secret(const unsigned char* bytes, size_t size) {
    size_t start = 0;
    while (start < size && is_white(bytes[start])) ++start;
    size_t end = size;
    while (end > start && is_white(bytes[end - 1])) --end;
    secret_span span{secret_fault::none, start, end - start, 0};
    if (span.length == 0) {
        span.fault = secret_fault::empty;
        return span;
    }
    for (size_t i = start; i < end; ++i) {
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) {
            span.fault = secret_fault::not_printable;
            span.position = i;
            break;
        }
    }
    return span;
}

const char* secret_reason(secret_fault fault) {
    switch (fault) {
        case secret_fault::none:
            return "";
        case secret_fault::empty:
            return "the secret is empty (make one with: openssl rand -hex 32)";
        case secret_fault::not_printable:
            break;
    }
    return "the secret must be printable ASCII (make one with: openssl rand -hex 32)";
}

}  // namespace format
