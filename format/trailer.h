// The bytes that trailurl and trailurl-tool agree on: the URL trailer at the
// end of a host file, and the rule for the addresses that redirect mode hands
// to the desktop. No I/O and no dynamic memory: the launcher uses this too.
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

// Why a text is not an address that redirect mode opens.
enum class address_fault {
    none,
    no_scheme,             // it does not begin with "http://" or "https://"
    nothing_after_scheme,  // nothing follows the scheme
    bad_byte,              // a byte that is not printable ASCII, or a blank or one of "<>\^`{|}
};

struct address_check {
    address_fault fault;
    std::size_t position;  // index of the first byte at fault (the text's length for nothing_after_scheme)
};

// Checks the `length` bytes of `text` (no NUL needed) against the rule for
// web addresses: "http://" or "https://", at least one more byte, and only
// the bytes 0x21 to 0x7E other than " < > \ ^ ` { | }.
address_check check_web_address(const char* text, std::size_t length);

// Whether the first `count` bytes of `bytes` hold a NUL and the text before
// it passes check_web_address. What redirect mode asks of a URL file.
bool is_web_address(const char* bytes, int count);

}  // namespace format
