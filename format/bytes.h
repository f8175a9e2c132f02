// Little-endian integers as the trailer, PE headers and ZIP records store
// them, read from and written to bytes in memory. No I/O, no dynamic memory,
// nothing to link: the launcher and the WebAssembly build use these too.
#pragma once

#include <cstdint>

namespace format {

// The 16, 32 or 64 bits stored at `bytes`, least significant byte first.
inline std::uint16_t load_le16(const void* bytes) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

inline std::uint32_t load_le32(const void* bytes) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

inline std::uint64_t load_le64(const void* bytes) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    return std::uint64_t(load_le32(b)) | std::uint64_t(load_le32(b + 4)) << 32;
}

// Stores `value` at `bytes` (2, 4 or 8 of them), least significant byte first.
inline void store_le16(std::uint16_t value, void* bytes) {
    unsigned char* b = static_cast<unsigned char*>(bytes);
    b[0] = static_cast<unsigned char>(value);
    b[1] = static_cast<unsigned char>(value >> 8);
}

inline void store_le32(std::uint32_t value, void* bytes) {
    unsigned char* b = static_cast<unsigned char*>(bytes);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void store_le64(std::uint64_t value, void* bytes) {
    unsigned char* b = static_cast<unsigned char*>(bytes);
    store_le32(static_cast<std::uint32_t>(value), b);
    store_le32(static_cast<std::uint32_t>(value >> 32), b + 4);
}

}  // namespace format
