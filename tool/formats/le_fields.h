// Little-endian fields in the byte strings the tool's units read and
// patch, over format/bytes.h: the one set the signed-PE, compound-file and
// ZIP units share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/bytes.h"

namespace tool {

// The field at `at` in `b`; the caller has checked that it lies in `b`.
inline std::uint16_t le16(std::string_view b, std::size_t at) { return format::load_le16(b.data() + at); }
inline std::uint32_t le32(std::string_view b, std::size_t at) { return format::load_le32(b.data() + at); }
inline std::uint64_t le64(std::string_view b, std::size_t at) { return format::load_le64(b.data() + at); }

// The `count` bytes (2, 4 or 8) that store `value`.
inline std::string le_bytes(std::uint64_t value, std::size_t count) {
    char out[8];
    if (count == 2) format::store_le16(static_cast<std::uint16_t>(value), out);
    if (count == 4) format::store_le32(static_cast<std::uint32_t>(value), out);
    if (count == 8) format::store_le64(value, out);
    return std::string(out, count == 2 || count == 4 || count == 8 ? count : 0);
}

}  // namespace tool
