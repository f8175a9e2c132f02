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

static bool is_safe_url_byte(unsigned char c) {
    if (c < 0x21 || c > 0x7E) return false;
    return std::strchr("\"<>\\^`{|}", c) == nullptr;
}

// The length of the scheme and "://" that `text` begins with, or 0.
static std::size_t scheme_length(const char* text, std::size_t length) {
    if (length >= 7 && std::memcmp(text, "http://", 7) == 0) return 7;
    if (length >= 8 && std::memcmp(text, "https://", 8) == 0) return 8;
    return 0;
}

address_check check_web_address(const char* text, std::size_t length) {
    std::size_t rest = scheme_length(text, length);
    if (rest == 0) {
        // Name the first byte that leaves both schemes behind.
        static const char http[] = "http://", https[] = "https://";
        std::size_t at = 0;
        while (at < length && ((at < 7 && text[at] == http[at]) || (at < 8 && text[at] == https[at]))) ++at;
        return {address_fault::no_scheme, at};
    }
    if (rest == length) return {address_fault::nothing_after_scheme, length};
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_safe_url_byte(static_cast<unsigned char>(text[i]))) return {address_fault::bad_byte, i};
    }
    return {address_fault::none, length};
}

bool is_web_address(const char* bytes, int count) {
    const void* nul = count > 0 ? std::memchr(bytes, '\0', std::size_t(count)) : nullptr;
    if (nul == nullptr) return false;
    std::size_t length = std::size_t(static_cast<const char*>(nul) - bytes);
    return check_web_address(bytes, length).fault == address_fault::none;
}

}  // namespace format
