// The signed download link that the edge servers (the Worker and the nginx
// module) take: /NAME?u=URL&e=EXPIRY&s=SIGNATURE, where s is the lowercase
// hex HMAC-SHA256, keyed with the secret, of
//
//     "trailurl-link-1\n" NAME "\n" EXPIRY "\n" URL
//
// (edge/link.mjs holds the same rule for the Worker). NAME is the template's
// file name as it is, EXPIRY decimal Unix seconds (the link is good while
// the clock is below it) and URL the address, which the link carries
// percent-encoded as JavaScript's encodeURIComponent does. No I/O and no
// cryptography: the caller computes the HMAC of message().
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

// The bytes the signature is the HMAC of.
std::string message(std::string_view name, std::uint64_t expiry, std::string_view url);

// The link's path and query, with `mac` the 32 bytes of the HMAC of
// message(name, expiry, url).
std::string path_and_query(std::string_view name, std::string_view url, std::uint64_t expiry,
                           std::string_view mac);

}  // namespace tool::signed_link
