#include "tool/url_check.h"

#include <cstdio>

#include "format/address.h"
#include "format/settings.h"
#include "format/trailer.h"
#include "tool/error.h"

namespace tool::url_check {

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

std::string why_not_opened(std::string_view url) {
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
    std::string why = why_not_opened(url);
    if (!why.empty()) throw tool::failure(why);
}

std::string hosts_for_purchase_host(std::string_view purchase_host) {
    return std::string(purchase_host.substr(format::default_hosts_start(purchase_host.data(), purchase_host.size())));
}

bool is_host_list(std::string_view list) {
    if (list == "*") return true;
    std::size_t start = 0;
    while (true) {
        std::size_t end = list.find_first_of(";,", start);
        std::string_view entry =
            list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!format::is_plain_host(entry.data(), entry.size())) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

std::string describe_host_fault(std::string_view url, const format::host_check& check, const std::string& list) {
    std::string byte = check.position < url.size() ? " is " + describe(static_cast<unsigned char>(url[check.position]))
                                                   : " is missing";
    std::string at = "URL byte " + std::to_string(check.position + 1);
    switch (check.fault) {
        case format::host_fault::none:
            return "";
        case format::host_fault::user_info:
            return at + byte + ": user information in front of the host, which can make the address open another site";
        case format::host_fault::port:
            return at + byte + ": a port";
        case format::host_fault::bad_host:
            return at + byte + ": a host is letters, digits, dots and hyphens, with no empty label and no trailing dot";
        case format::host_fault::not_allowed: {
            std::string host(url.substr(check.host.start, check.host.end - check.host.start));
            return "URL's host " + host + " is not among the allowed hosts (" + list + ") or under one of them";
        }
    }
    return "URL's host is not allowed";
}

}  // namespace

std::string why_host_not_opened(std::string_view url, const std::string& list) {
    format::host_check check = format::check_allowed_host(url.data(), url.size(), list.c_str());
    if (check.fault == format::host_fault::none) return "";
    return describe_host_fault(url, check, list) + "; a launcher built with them does not open it";
}

std::string host_warning(std::string_view url) {
    format::host_check check = format::check_host_form(url.data(), url.size());
    if (check.fault == format::host_fault::none) return "";
    return "warning: " + describe_host_fault(url, check, "") +
           ", which no launcher built with its default allowed hosts opens";
}

}  // namespace tool::url_check
