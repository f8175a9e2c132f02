// The rules of the README, written out a second time and on their own, in
// the plainest way: the fuzz targets hold the real code against them. None
// of this uses format/ or launcher/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace reference {

// The 32-bit little-endian number in the first four bytes of `bytes`.
std::uint32_t le32(const std::string& bytes);

// "URL trailer": the URL that extraction takes from a file of `size` bytes
// whose last bytes are `end` (at least its last 263, or all of it), or
// nothing when the trailer is not accepted.
std::optional<std::string> trailer_url(std::uint64_t size, const std::string& end);

// "URL file": 5 to 260 bytes, "http" first, one 0x00 and that one last.
bool is_url_file(const std::string& bytes);

// Why a text is not a plain web address ("Redirect"), and the index of the
// first byte at fault: for a missing scheme, the first byte at which the
// text stops being a beginning of "http://" and of "https://"; for nothing
// after the scheme, the text's length.
enum class fault { none, no_scheme, nothing_after_scheme, bad_byte };
struct verdict {
    fault kind;
    std::size_t position;
};
verdict web_address(const std::string& text);

// Why the host of a plain web address is not one whose pages OK opens
// (format/address.h): the host is what stands between "://" and the first
// "/", "?", "#" or the end. An "@" in it comes first (user information),
// then a ":" (a port), then the first byte that breaks the form of a host
// name (letters, digits, dots and hyphens, no empty label, no trailing dot;
// an empty host at its start), then a host that no entry of `allowed` takes
// (at the host's start). `allowed` is "*", taking any host unchecked, or
// names separated by ";" or ",", each taking itself and the names under it,
// in any case.
enum class host_fault { none, user_info, port, bad_host, not_allowed };
struct host_verdict {
    host_fault kind;
    std::size_t position;
};
host_verdict host(const std::string& address, const std::string& allowed);

// "Redirect": the address that the box is shown for, given the bytes that
// reading the first 260 bytes of a URL file gave and the hosts the build
// allows; nothing when there is none.
std::optional<std::string> address_in_url_file(const std::string& first_bytes, const std::string& allowed);

// "Command lines": where the argument text begins in a command line.
std::size_t argument_text_offset(const std::string& line);

}  // namespace reference
