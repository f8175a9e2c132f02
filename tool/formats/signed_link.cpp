#include "tool/formats/signed_link.h"

#include <stdexcept>

#include "format/link.h"

namespace tool::signed_link {

namespace {

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string digits(std::uint64_t value) {
    unsigned char out[20];
    return std::string(reinterpret_cast<char*>(out), format::write_decimal(value, out));
}

// The signature's bytes, or nullptr for none; a signature of another size is
// the caller's fault.
const unsigned char* signature_of(std::string_view signature) {
    if (signature.empty()) return nullptr;
    if (signature.size() != format::link_signature_size) throw std::logic_error("a signature is 64 bytes");
    return bytes(signature);
}

}  // namespace

bool is_name(std::string_view name) { return format::is_link_name(bytes(name), name.size()); }

bool is_seconds(std::string_view text) {
    std::int64_t seconds = 0;
    return format::read_link_seconds(bytes(text), text.size(), &seconds);
}

std::uint64_t expiry(std::int64_t now, std::int64_t seconds) { return format::link_expiry(now, seconds); }

std::string message(std::string_view name, std::uint64_t expiry, std::string_view url, std::string_view signature) {
    const std::string e = digits(expiry);
    std::string out(format::link_message_overhead + url.size(), '\0');
    const std::size_t n =
        format::link_message(bytes(name), name.size(), bytes(e), e.size(), signature_of(signature), bytes(url),
                             url.size(), reinterpret_cast<unsigned char*>(&out[0]), out.size());
    if (n == 0) throw std::logic_error("a link's name or expiry beyond its rule");
    out.resize(n);
    return out;
}

std::string path_and_query(std::string_view name, std::string_view url, std::uint64_t expiry, std::string_view mac,
                           std::string_view signature) {
    if (mac.size() != format::link_mac_size) throw std::logic_error("an HMAC-SHA256 is 32 bytes");
    const std::string e = digits(expiry);
    std::string out(format::link_text_room(url.size()), '\0');
    const std::size_t n = format::link_text(bytes(name), name.size(), bytes(url), url.size(), bytes(e), e.size(),
                                            signature_of(signature), bytes(mac),
                                            reinterpret_cast<unsigned char*>(&out[0]), out.size());
    if (n == 0) throw std::logic_error("a link's name or expiry beyond its rule");
    out.resize(n);
    return out;
}

}  // namespace tool::signed_link
