// The URL trailer at the end of a host file, as trailurl and trailurl-tool
// read and write it. No I/O and no dynamic memory: the launcher uses this too.
//
// URL trailer: the last bytes of any file, the URL's bytes followed by their
// count as an unsigned 32-bit little-endian integer. Nothing marks its start.
// URL file: the URL's bytes (4 to 259, beginning with "http", none of them 0)
// and one 0x00 byte; nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace format {

// The longest URL a trailer may carry, and room for it with its NUL.
constexpr std::uint32_t max_url_length = 259;
constexpr std::size_t url_buffer_size = max_url_length + 1;

// Size of the count that ends a trailer.
constexpr std::size_t length_size = 4;

// The count stored in a trailer's last four bytes.
std::uint32_t decode_length(const unsigned char (&bytes)[length_size]);

// The four bytes that store `length`.
void encode_length(std::uint32_t length, unsigned char (&bytes)[length_size]);

// Whether a trailer's count is one the launcher takes: at most 259, whatever
// the top bit says. That the URL bytes lie inside the file is the caller's
// test, made with the file's own size or position.
bool length_is_acceptable(std::uint32_t length);

// The prefix test on the URL bytes: the first four are "http" in lower case.
// Fewer than four bytes never pass.
bool has_url_prefix(const char* url_bytes, std::size_t length);

// How many of the URL bytes belong to the URL: those before the first 0x00,
// or all of them when there is none.
std::size_t url_length(const char* url_bytes, std::size_t length);

}  // namespace format
