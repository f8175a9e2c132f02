#include "tool/formats/signed_link.h"

#include "tool/hex.h"

namespace tool::signed_link {

namespace {

constexpr char prefix[] = "trailurl-link-1\n";
constexpr std::size_t max_name_length = 255;
constexpr std::size_t max_seconds_digits = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-' || c == '_';
}

// What encodeURIComponent leaves as it is.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_' || c == '.' ||
           c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// Each byte that is not unreserved as %XX, upper-case hex (the URL is UTF-8,
// so this is encodeURIComponent's result).
std::string encode_component(std::string_view text) {
    std::string out;
    for (const char& c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            out += '%' + hex::encode(std::string_view(&c, 1), hex::letters::upper);
        }
    }
    return out;
}

}  // namespace

bool is_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_length || name[0] == '.') return false;
    for (char c : name) {
        if (!is_name_byte(c)) return false;
    }
    return true;
}

bool is_seconds(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    if (text.empty() || text.size() > max_seconds_digits) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::uint64_t expiry(std::int64_t now, std::int64_t seconds) {
    const std::int64_t at = now + seconds;
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::string message(std::string_view name, std::uint64_t expiry, std::string_view url) {
    std::string m(prefix);
    m.append(name);
    m += '\n';
    m += std::to_string(expiry);
    m += '\n';
    m.append(url);
    return m;
}

std::string path_and_query(std::string_view name, std::string_view url, std::uint64_t expiry,
                           std::string_view mac) {
    return "/" + std::string(name) + "?u=" + encode_component(url) + "&e=" + std::to_string(expiry) +
           "&s=" + hex::encode(mac);
}

}  // namespace tool::signed_link
