#include "format/address.h"

#include <cstring>

namespace format {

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

// How many bytes `text` begins with that `scheme` begins with too.
static std::size_t shared_beginning(const char* text, std::size_t length, const char* scheme) {
    std::size_t at = 0;
    while (at < length && scheme[at] != '\0' && text[at] == scheme[at]) ++at;
    return at;
}

address_check check_web_address(const char* text, std::size_t length) {
    std::size_t rest = scheme_length(text, length);
    if (rest == 0) {
        // Name the first byte that leaves both schemes behind: each scheme
        // on its own, since "http::" shares five bytes with the one and four
        // with the other, never six.
        std::size_t http = shared_beginning(text, length, "http://");
        std::size_t https = shared_beginning(text, length, "https://");
        return {address_fault::no_scheme, http > https ? http : https};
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

static bool is_host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The index of the first byte of `name` that breaks the form of a host
// name, or `length` when there is none.
static std::size_t host_form_fault(const char* name, std::size_t length) {
    if (length == 0) return 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_host_byte(name[i])) return i;
        // A dot first, last or after another dot leaves a label empty.
        if (name[i] == '.' && (i == 0 || i + 1 == length || name[i - 1] == '.')) return i;
    }
    return length;
}

bool is_plain_host(const char* name, std::size_t length) {
    return length > 0 && host_form_fault(name, length) == length;
}

host_part find_host_part(const char* address, std::size_t length) {
    std::size_t start = scheme_length(address, length);
    std::size_t end = start;
    while (end < length && address[end] != '/' && address[end] != '?' && address[end] != '#') ++end;
    return {start, end};
}

host_check check_host_form(const char* address, std::size_t length) {
    const host_part host = find_host_part(address, length);

    // The bytes that make the host part mean something other than a host
    // come first, wherever they stand in it.
    for (std::size_t i = host.start; i < host.end; ++i) {
        if (address[i] == '@') return {host_fault::user_info, i, host};
    }
    for (std::size_t i = host.start; i < host.end; ++i) {
        if (address[i] == ':') return {host_fault::port, i, host};
    }
    std::size_t bad = host_form_fault(address + host.start, host.end - host.start);
    if (host.end == host.start || bad != host.end - host.start) return {host_fault::bad_host, host.start + bad, host};
    return {host_fault::none, host.start, host};
}

// Whether the host `name` is `entry` or a name under it, without regard to
// case.
static bool host_is_under(const char* name, std::size_t name_length, const char* entry, std::size_t entry_length) {
    if (entry_length == 0 || entry_length > name_length) return false;
    std::size_t offset = name_length - entry_length;
    if (offset > 0 && name[offset - 1] != '.') return false;
    for (std::size_t i = 0; i < entry_length; ++i) {
        if (lower(name[offset + i]) != lower(entry[i])) return false;
    }
    return true;
}

host_check check_allowed_host(const char* address, std::size_t length, const char* allowed) {
    if (std::strcmp(allowed, "*") == 0) return {host_fault::none, 0, find_host_part(address, length)};
    host_check form = check_host_form(address, length);
    if (form.fault != host_fault::none) return form;

    const host_part host = form.host;
    for (const char* entry = allowed; *entry != '\0';) {
        std::size_t entry_length = std::strcspn(entry, ";,");
        if (host_is_under(address + host.start, host.end - host.start, entry, entry_length)) return form;
        entry += entry_length;
        if (*entry != '\0') ++entry;
    }
    return {host_fault::not_allowed, host.start, host};
}

}  // namespace format
