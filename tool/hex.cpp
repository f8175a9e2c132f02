#include "tool/hex.h"

namespace tool::hex {

std::string encode(std::string_view bytes, letters form) {
    const char* digits = form == letters::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace tool::hex
