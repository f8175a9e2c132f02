// Bytes as hexadecimal digits, two for each byte, the high half first: the
// one encoder of the tool's fingerprints, signatures, messages and
// escapes.
#pragma once

#include <string>
#include <string_view>

namespace tool::hex {

enum class letters { lower, upper };

std::string encode(std::string_view bytes, letters form = letters::lower);

}  // namespace tool::hex
