// The URL trailer that ends a host file (the URL's bytes, then their count),
// as trailurl and trailurl-tool read and write it. No I/O and no dynamic
// memory: the launcher uses this too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace format {

// The longest URL a trailer may carry, and room for it with its NUL.
constexpr std::uint32_t max_url_length = 259;
constexpr std::size_t url_buffer_size = max_url_length + 1;

// Size of the count that ends a trailer, an unsigned 32-bit little-endian
// integer (format::load_le32 and store_le32 in format/bytes.h).
constexpr std::size_t length_size = 4;

// Whether a trailer's count is one the launcher takes: at most 259, whatever
// the top bit says.
bool length_is_acceptable(std::uint32_t length);

// Whether `length` URL bytes fit in front of a count found `count_position`
// bytes from the file's start (the file's size minus 4): the URL lies inside
// the file. Positions and sizes are 64-bit, so a host of 4 GiB and more is
// read the same way.
constexpr bool url_lies_inside(std::uint64_t count_position, std::uint32_t length) {
    return length <= count_position;
}

// The prefix test on the URL bytes: the first four are "http" in lower case.
// Fewer than four bytes never pass.
bool has_url_prefix(const char* url_bytes, std::size_t length);

// How many of the URL bytes belong to the URL: those before the first 0x00,
// or all of them when there is none.
std::size_t url_length(const char* url_bytes, std::size_t length);

}  // namespace format
