// The launcher's rule for the addresses it opens, worded for the vendor: the
// tool refuses to stamp what the launcher would not carry to the browser,
// and names the first byte at fault.
#pragma once

#include <string>
#include <string_view>

namespace address {

// Why the launcher would not take `url` all the way to the browser: its
// length (4 to 259 bytes fit a trailer) or the first byte that breaks the
// rule for web addresses, with its position counted from 1. Empty when it
// would.
std::string fault(std::string_view url);

// Throws tool::failure with fault(url) unless that is empty.
void require_openable(std::string_view url);

}  // namespace address
