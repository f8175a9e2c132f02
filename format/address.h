// The rule for the addresses that redirect mode hands to the desktop and for
// their hosts, which trailurl-tool applies too. No I/O and no dynamic memory.
#pragma once

#include <cstddef>

namespace format {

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

// Where the host part of an address lies: the bytes from `start` up to, not
// including, `end`.
struct host_part {
    std::size_t start;
    std::size_t end;
};

// The host part of `address` (`length` bytes that pass check_web_address):
// what stands between "://" and the first "/", "?", "#" or the end.
host_part find_host_part(const char* address, std::size_t length);

struct host_check {
    host_fault fault;
    std::size_t position;  // index of the byte at fault; for not_allowed and none, host.start (0 against "*")
    host_part host;        // where the host part lies
};

// Checks the host part of `address` (`length` bytes that pass
// check_web_address). It must be letters, digits, dots and hyphens, with no
// empty label and no trailing dot: so no user information and no port.
host_check check_host_form(const char* address, std::size_t length);

// Checks the host's form as check_host_form does, and that `allowed` takes
// it: `allowed` is "*", which takes any host and checks nothing, or host
// names separated by ";" or ",", each taking itself and every name under it
// ("example.com" takes "shop.example.com", not "notexample.com"), compared
// without regard to case.
host_check check_allowed_host(const char* address, std::size_t length, const char* allowed);

// Whether `name` (`length` bytes) is a host name as check_host_form wants
// one; what a list's entries must be.
bool is_plain_host(const char* name, std::size_t length);

}  // namespace format
