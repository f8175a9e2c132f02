#include "tool/hex.h"

#include "format/link.h"

namespace tool::hex {

// The format library's digits (those of a link's HMAC and signature), in
// upper case where asked.
std::string encode(std::string_view bytes, letters form) {
    std::string out(2 * bytes.size(), '\0');
    if (bytes.empty()) return out;
    format::write_lower_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            reinterpret_cast<unsigned char*>(&out[0]));
    if (form == letters::upper) {
        for (char& c : out) {
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace tool::hex
