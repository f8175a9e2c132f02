#include "format/trailer.h"

#include <cstring>

namespace format {

std::uint32_t decode_length(const unsigned char (&bytes)[length_size]) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void encode_length(std::uint32_t length, unsigned char (&bytes)[length_size]) {
    for (std::size_t i = 0; i < length_size; ++i) bytes[i] = static_cast<unsigned char>(length >> (8 * i));
}

bool length_is_acceptable(std::uint32_t length) { return length <= max_url_length; }

bool has_url_prefix(const char* url_bytes, std::size_t length) {
    return length >= 4 && std::memcmp(url_bytes, "http", 4) == 0;
}

std::size_t url_length(const char* url_bytes, std::size_t length) {
    const void* nul = length > 0 ? std::memchr(url_bytes, '\0', length) : nullptr;
    return nul == nullptr ? length : std::size_t(static_cast<const char*>(nul) - url_bytes);
}

}  // namespace format
