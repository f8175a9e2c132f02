// The launcher's rule for the addresses it opens, worded for the vendor: the
// tool refuses to stamp what the launcher would not carry to the browser,
// and names the first byte at fault.
#pragma once

#include <string>
#include <string_view>

namespace tool::url_check {

// Why the launcher would not take `url` all the way to the browser: its
// length (4 to 259 bytes fit a trailer) or the first byte that breaks the
// rule for web addresses, with its position counted from 1. Empty when it
// would.
std::string why_not_opened(std::string_view url);

// Throws tool::failure with why_not_opened(url) unless that is empty.
void require_openable(std::string_view url);

// The hosts a launcher built with TRAILURL_ALLOWED_HOSTS left empty opens:
// `purchase_host` without a leading "www.".
std::string hosts_for_purchase_host(std::string_view purchase_host);

// Whether `list` is one TRAILURL_ALLOWED_HOSTS takes: "*", or plain host
// names separated by ";" or ",".
bool is_host_list(std::string_view list);

// Why a launcher built with the allowed hosts `list` would not open `url`
// (which passes why_not_opened()); empty when it would.
std::string why_host_not_opened(std::string_view url, const std::string& list);

// What a vendor should hear of `url` when no list is given: user
// information or a port, which no launcher built with its default list
// opens. Empty when there is nothing to say.
std::string host_warning(std::string_view url);

}  // namespace tool::url_check
