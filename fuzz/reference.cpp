#include "reference.h"

namespace reference {

std::uint32_t le32(const std::string& bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(std::size_t(i)));
    return value;
}

std::optional<std::string> trailer_url(std::uint64_t size, const std::string& end) {
    if (size < 4) return std::nullopt;
    std::uint64_t length = le32(end.substr(end.size() - 4));
    if (length > 259 || size < length + 4) return std::nullopt;
    std::string url = end.substr(end.size() - 4 - std::size_t(length), std::size_t(length));
    if (url.compare(0, 4, "http") != 0 || url.size() < 4) return std::nullopt;
    return url.substr(0, url.find('\0'));
}

bool is_url_file(const std::string& bytes) {
    return bytes.size() >= 5 && bytes.size() <= 260 && bytes.compare(0, 4, "http") == 0 &&
           bytes.find('\0') == bytes.size() - 1;
}

verdict web_address(const std::string& text) {
    const std::string schemes[] = {"http://", "https://"};
    std::size_t reach = 0;
    for (const std::string& scheme : schemes) {
        if (text.compare(0, scheme.size(), scheme) == 0) {
            if (text.size() == scheme.size()) return {fault::nothing_after_scheme, text.size()};
            const std::string unsafe = " \"<>\\^`{|}";
            for (std::size_t i = 0; i < text.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(text[i]);
                if (c < 0x20 || c > 0x7E || unsafe.find(char(c)) != std::string::npos) return {fault::bad_byte, i};
            }
            return {fault::none, text.size()};
        }
        std::size_t common = 0;
        while (common < text.size() && common < scheme.size() && text[common] == scheme[common]) ++common;
        if (common > reach) reach = common;
    }
    return {fault::no_scheme, reach};
}

static std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

host_verdict host(const std::string& address, const std::string& allowed) {
    if (allowed == "*") return {host_fault::none, 0};
    std::size_t start = address.find("://") + 3;
    std::size_t end = address.find_first_of("/?#", start);
    if (end == std::string::npos) end = address.size();
    std::string name = address.substr(start, end - start);

    if (name.find('@') != std::string::npos) return {host_fault::user_info, start + name.find('@')};
    if (name.find(':') != std::string::npos) return {host_fault::port, start + name.find(':')};
    if (name.empty()) return {host_fault::bad_host, start};
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool empty_label = name[i] == '.' && (i == 0 || i + 1 == name.size() || name[i - 1] == '.');
        if (letters.find(name[i]) == std::string::npos || empty_label) return {host_fault::bad_host, start + i};
    }

    std::size_t from = 0;
    while (true) {
        std::size_t to = allowed.find_first_of(";,", from);
        std::string entry = lower(allowed.substr(from, to == std::string::npos ? std::string::npos : to - from));
        std::string host = lower(name);
        if (!entry.empty() && (host == entry || (host.size() > entry.size() &&
                                                 host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                                                 host[host.size() - entry.size() - 1] == '.'))) {
            return {host_fault::none, start};
        }
        if (to == std::string::npos) return {host_fault::not_allowed, start};
        from = to + 1;
    }
}

std::optional<std::string> address_in_url_file(const std::string& first_bytes, const std::string& allowed) {
    std::size_t nul = first_bytes.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::string text = first_bytes.substr(0, nul);
    if (web_address(text).kind != fault::none) return std::nullopt;
    if (host(text, allowed).kind != host_fault::none) return std::nullopt;
    return text;
}

std::size_t argument_text_offset(const std::string& line) {
    const char* blanks = " \t";
    std::size_t name = line.find_first_not_of(blanks);
    if (name == std::string::npos) return line.size();
    std::size_t after_name;
    if (line[name] == '"') {
        std::size_t end = line.find_first_of("\"\t", name + 1);
        if (end == std::string::npos) return line.size();
        after_name = line[end] == '"' ? end + 1 : end;
    } else {
        after_name = line.find_first_of(blanks, name);
        if (after_name == std::string::npos) return line.size();
    }
    std::size_t text = line.find_first_not_of(blanks, after_name);
    return text == std::string::npos ? line.size() : text;
}

}  // namespace reference
