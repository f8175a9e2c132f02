#include "tool/address.h"

#include <cstdio>

#include "format/trailer.h"
#include "tool/error.h"

namespace address {

namespace {

// "'x' (0x78)", "a blank (0x20)" or "0xC3".
std::string describe(unsigned char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    if (byte == ' ') return std::string("a blank (") + hex + ")";
    if (byte > 0x20 && byte < 0x7F) return std::string("'") + char(byte) + "' (" + hex + ")";
    return hex;
}

}  // namespace

std::string fault(std::string_view url) {
    if (url.size() > format::max_url_length) {
        return "URL is " + std::to_string(url.size()) + " bytes long; a trailer holds at most " +
               std::to_string(format::max_url_length);
    }
    format::address_check check = format::check_web_address(url.data(), url.size());
    switch (check.fault) {
    case format::address_fault::none:
        return "";
    case format::address_fault::no_scheme:
        if (check.position == url.size()) {
            return "URL does not begin with \"http://\" or \"https://\" (it ends after byte " +
                   std::to_string(check.position) + ")";
        }
        return "URL does not begin with \"http://\" or \"https://\" (byte " + std::to_string(check.position + 1) +
               " is " + describe(static_cast<unsigned char>(url[check.position])) + ")";
    case format::address_fault::nothing_after_scheme:
        return "URL has nothing after \"" + std::string(url) + "\"";
    case format::address_fault::bad_byte:
        return "URL byte " + std::to_string(check.position + 1) + " is " +
               describe(static_cast<unsigned char>(url[check.position])) +
               ", which the launcher does not open (printable ASCII only, without blanks and \"<>\\^`{|})";
    }
    return "URL is not a web address";
}

void require_openable(std::string_view url) {
    std::string why = fault(url);
    if (!why.empty()) throw tool::failure(why);
}

}  // namespace address
