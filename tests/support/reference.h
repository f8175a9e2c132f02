// The rules of docs/formats.md and of the formats the tool edits, written out a
// second time and on their own, in the plainest way: the unit tests and the
// fuzz targets hold the real code against them. None of this uses format/,
// launcher/ or the tool's code; of the tool it takes only the edit, as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/edit.h"

namespace reference {

// The 32-bit little-endian number in the first four bytes of `bytes`.
std::uint32_t le32(const std::string& bytes);

// The `count`-byte (at most 4) little-endian number at `at` in `bytes`.
std::uint32_t le(const std::string& bytes, std::uint64_t at, int count);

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

// --- DER, X.690 -------------------------------------------------------------

// An element: where its header starts, where its content starts and ends,
// and its first tag byte.
struct der_element {
    std::size_t start, content, end;
    unsigned char tag;
};

// X.690 8.1.2 and 8.1.3 with DER's 10.1: the element at `at` that ends by
// `limit`, or nothing: an indefinite length, a length not in its shortest
// form, one of more than 4 bytes (the tool's limit) or content past `limit`.
std::optional<der_element> der_read(const std::string& data, std::size_t at, std::size_t limit);

// Whether every constructed element inside `e`, and `e` itself, holds a run
// of elements that fills it.
bool der_tree_reads(const std::string& data, const der_element& e);

// The content length of every element from `from` to `end` and, in order,
// of every element inside each constructed one; nothing when one does not
// read.
std::optional<std::vector<std::size_t>> der_lengths(const std::string& data, std::size_t from, std::size_t end);

// The elements that fill the constructed element `e`, or nothing.
std::optional<std::vector<der_element>> der_children(const std::string& data, const der_element& e);

// X.690 8.19: the dotted form of an OBJECT IDENTIFIER's content.
std::optional<std::string> der_dotted_oid(const std::string& content);

// X.690 11.6: whether the encoding `a` sorts before `b` in a SET OF, as
// octet strings with the shorter one padded with zeros at its end.
bool der_sorts_before(const std::string& a, const std::string& b);

// --- PE/COFF --------------------------------------------------------------

// Where the headers put the CheckSum and the Security directory entry;
// nothing when they do not hold them.
struct pe_fields {
    std::uint64_t checksum, security;
};
std::optional<pe_fields> pe_locate(const std::string& file);

// The image loader's CheckSum: the file's 16-bit little-endian words (an odd
// last byte padded with 0, the CheckSum field at `field` taken as 0) added
// with the carry folded back in after each, then the file's length.
std::uint32_t pe_checksum(const std::string& file, std::uint64_t field);

// --- downloads ------------------------------------------------------------

// docs/edge.md's answers to Range and If-Range for a copy of `size` bytes
// with the ETag `etag` ("" for none): the fields of each name as the request
// has them. "whole", "unsatisfiable" or "FIRST-LAST". Numbers are compared
// as decimals of any length.
std::string range_answer(const std::vector<std::string>& range, const std::vector<std::string>& if_range,
                         std::uint64_t size, const std::string& etag);

// --- edits ----------------------------------------------------------------

// "Signed download links": a link's query read as a web form
// (application/x-www-form-urlencoded, then the WHATWG UTF-8 decoder without
// fatal errors) and its path's name as decodeURIComponent gives it, under
// the link's rule: u, e and s once each, g at most once, nothing else; e 1 to
// 15 digits, s 64 and g 128 lowercase hex digits; the name 1 to 255 of
// [A-Za-z0-9._-], not starting with '.'. Nothing for a malformed link.
struct link_parts {
    std::string name, url, expiry, mac_hex, signature_hex;  // signature_hex empty: no g
};
std::optional<link_parts> read_link(const std::string& query, const std::string& path_segment);

// The message whose HMAC the link's s is.
std::string link_message(const link_parts& link);

// What `change` makes of `file`: its first `keep` bytes with the patches
// written over them, then the tail. Nothing when the edit keeps more than
// the file has or patches past what it keeps.
std::optional<std::string> applied(const std::string& file, const tool::edit& change);

}  // namespace reference
