// The signed download link that the edge servers (the Worker and the nginx
// module) take, for trailurl-tool: format/link.h's rules over strings.
// /NAME?u=URL&e=EXPIRY&s=MAC, or with the URL's signature
// /NAME?u=URL&e=EXPIRY&g=SIG&s=MAC; format/link.h defines the message whose
// HMAC MAC is. No I/O and no cryptography: the caller computes the HMAC of
// message() and the signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tool::signed_link {

// Whether `name` is a template's name: one path segment of 1 to 255
// letters, digits, '.', '-' and '_' that does not start with '.', so that it
// names a file in the server's folder and nothing else.
bool is_name(std::string_view name);

// Whether `text` is a number of seconds as --expires takes it: an optional
// '-' and 1 to 12 digits.
bool is_seconds(std::string_view text);

// The expiry of a link good for `seconds` from `now` (Unix seconds); 0 when
// that lies before 1970.
std::uint64_t expiry(std::int64_t now, std::int64_t seconds);

// The bytes the link's HMAC is of; `signature` the 64 bytes (r then s) of
// the URL's signature that the link carries, or empty for a link without.
std::string message(std::string_view name, std::uint64_t expiry, std::string_view url,
                    std::string_view signature = {});

// The link's path and query, with `mac` the 32 bytes of the HMAC of
// message(name, expiry, url, signature).
std::string path_and_query(std::string_view name, std::string_view url, std::uint64_t expiry, std::string_view mac,
                           std::string_view signature = {});

}  // namespace tool::signed_link
