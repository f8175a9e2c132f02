#include "format/trailer.h"

#include <cstring>

namespace format {

bool length_is_acceptable(std::uint32_t length) { return length <= max_url_length; }

bool has_url_prefix(const char* url_bytes, std::size_t length) {
    return length >= 4 && std::memcmp(url_bytes, "http", 4) == 0;
}

std::size_t url_length(const char* url_bytes, std::size_t length) {
    const void* nul = length > 0 ? std::memchr(url_bytes, '\0', length) : nullptr;
    return nul == nullptr ? length : std::size_t(static_cast<const char*>(nul) - url_bytes);
}

}  // namespace format
