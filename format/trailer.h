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

// Why a web address's host is not one that the box's promise covers.
enum class host_fault {
    none,
    user_info,    // an "@" in the host part: "https://www.example.com@other.example/" opens other.example
    port,         // a ":" in the host part
    bad_host,     // an empty label, a trailing dot, a byte other than letters, digits, dots and hyphens
    not_allowed,  // a well-formed host that no entry of the list takes
};

struct host_check {
    host_fault fault;
    std::size_t position;  // index of the byte at fault; for not_allowed, where the host starts
};

// Checks the host of `address` (`length` bytes that pass check_web_address):
// what stands between "://" and the first "/", "?", "#" or the end. It must
// be letters, digits, dots and hyphens, with no empty label and no trailing
// dot: so no user information and no port.
host_check check_host_form(const char* address, std::size_t length);

// Checks the host's form as check_host_form does, and that `allowed` takes
// it: `allowed` is "*", which takes any host and checks nothing, or host
// names separated by ";" or ",", each taking itself and every name under it
// ("example.com" takes "shop.example.com", not "notexample.com"), compared
// without regard to case.
host_check check_host(const char* address, std::size_t length, const char* allowed);

// Whether `name` (`length` bytes) is a host name as check_host_form wants
// one; what a list's entries must be.
bool is_plain_host(const char* name, std::size_t length);

}  // namespace format
