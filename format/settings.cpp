#include "format/settings.h"

#include "format/address.h"

namespace format {

namespace {

size_t load16(const unsigned char* bytes) { return size_t(bytes[0]) | size_t(bytes[1]) << 8; }

}  // namespace

bool is_settings_host_list(const char* list, size_t length) {
    if (length == 1 && list[0] == '*') return true;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && list[i] != ',') continue;
        // An entry ends here: a comma or the end. An empty one (a list that
        // begins or ends with a comma, or two commas) is refused, except for
        // the empty list itself.
        if (length != 0 && !is_plain_host(list + start, i - start)) return false;
        start = i + 1;
    }
    return true;
}

size_t default_hosts_start(const char* host, size_t length) {
    if (length < 4 || host[3] != '.') return 0;
    for (size_t i = 0; i < 3; ++i) {
        if (host[i] != 'w' && host[i] != 'W') return 0;
    }
    return 4;
}

settings_fault read_settings(const unsigned char* block, settings& out) {
    for (size_t i = 0; i < settings_mark_text_size; ++i) {
        if (block[i] != static_cast<unsigned char>(settings_mark_text[i])) return settings_fault::no_mark;
    }
    if (block[settings_mark_text_size] != settings_version) return settings_fault::version;
    const size_t host_length = load16(block + 16), list_length = load16(block + 18);
    if (host_length == 0 || host_length > max_purchase_host_length) return settings_fault::host_length;
    if (host_length + list_length > settings_text_room) return settings_fault::lists_length;

    const char* host = reinterpret_cast<const char*>(block + settings_header_size);
    const char* list = host + host_length;
    if (!is_plain_host(host, host_length)) return settings_fault::purchase_host;
    if (!is_settings_host_list(list, list_length)) return settings_fault::allowed_hosts;
    for (size_t i = settings_header_size + host_length + list_length; i < settings_size; ++i) {
        if (block[i] != 0) return settings_fault::padding;
    }
    out = {host, host_length, list, list_length};
    return settings_fault::none;
}

}  // namespace format
