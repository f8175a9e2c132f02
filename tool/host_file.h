// The kinds of host file and what a trailer makes of each. Checked in this
// order:
//  1. a signed PE: the trailer goes inside the signature (authenticode.h);
//  2. a ZIP archive, a self-extracting one included: it ends the archive's
//     comment (zip.h);
//  3. any other file, an unsigned PE among them: it is appended.
// A trailer the file already carries is replaced, never a second one
// stacked. The functions read what they need through a reader and give the
// edit; they write nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/edit.h"

namespace host {

// A file as the jobs read it: its size, and exactly `count` bytes from
// `offset` (offset + count <= size).
struct reader {
    std::uint64_t size;
    std::function<std::string(std::uint64_t offset, std::size_t count)> read;
};

enum class kind { signed_pe, zip, unsigned_pe, plain };

// What a job does to one host file.
struct plan {
    kind what;
    tool::edit change;
    std::vector<std::string> warnings;  // for the user, one line each
};

// The trailer that the file ends with, as extraction mode would accept it.
struct trailer_found {
    std::uint32_t length;  // L: the URL bytes and the count take L + 4 bytes at the end
    std::string url;       // the URL bytes up to the first NUL: what extraction writes
};
std::optional<trailer_found> find_trailer(const reader& file);

// The trailer's bytes for `url`: the URL and its count, 32-bit little-endian.
std::string encode_trailer(std::string_view url);

// Stamping `url` (already checked) into the file.
plan plan_stamp(const reader& file, std::string_view url);

// Removing the file's trailer; nothing when it carries none.
std::optional<plan> plan_strip(const reader& file);

// What show reports: the URL extraction would take, or why there is none.
struct report {
    std::optional<std::string> url;
    std::vector<std::string> warnings;
    std::string why_none;
};
report inspect(const reader& file);

}  // namespace host
