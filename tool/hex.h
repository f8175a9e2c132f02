// Bytes as hexadecimal digits, two for each byte, the high half first: the
// one encoder of the tool's fingerprints, signatures, messages and escapes,
// over the format library's (format/link.h), which a link's HMAC and
// signature take.
#pragma once

#include <string>
#include <string_view>

namespace tool::hex {

enum class letters { lower, upper };

std::string encode(std::string_view bytes, letters form = letters::lower);

}  // namespace tool::hex
