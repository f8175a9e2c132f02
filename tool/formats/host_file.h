// The kinds of host file and what a trailer makes of each. Checked in this
// order:
//  1. a signed PE: the trailer goes inside the signature (pe.h);
//  2. a signed Windows Installer package: inside the signature too, with
//     the signature moved to the file's end (cfb.h);
//  3. an unsigned one: it is appended after the last sector;
//  4. a ZIP archive, a self-extracting one included: it ends the archive's
//     comment (zip.h);
//  5. any other file, an unsigned PE among them: it is appended.
// A trailer the file already carries is replaced, never a second one
// stacked. The functions read what they need through a reader and return the
// edit; they write nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/edit.h"

namespace tool::host_file {

enum class kind { signed_pe, signed_msi, unsigned_msi, zip, unsigned_pe, plain };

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
    // The 64 bytes of the signature record right before the URL bytes
    // (format/signed_url.h), which extraction copies into the URL file; the
    // record then takes 80 bytes more. Empty when there is none.
    std::string signature;
};
std::optional<trailer_found> find_trailer(const reader& file);

// The trailer's bytes for `url`: the signature record `record` (80 bytes,
// or none), the URL and its count, 32-bit little-endian.
std::string encode_trailer(std::string_view url, std::string_view record = {});

// Stamping `url` (already checked) into the file. A template (see
// format/slot.h) keeps its slot: only its last K bytes change. A signed
// template's copy takes `signature`, the URL's (64 bytes, r then s, over
// format::signed_message); refused without one, and in a template of the
// first version, which has no room for one. Any other file gets the
// signature, when there is one, in a record right before the URL.
plan plan_stamp(const reader& file, std::string_view url, std::string_view signature = {});

// Making a template of the file with `url` (already checked): the trailer
// in a slot of fixed size, with the slot's mark before it, so that stamping
// the result with any other URL changes only its last K bytes. In a signed
// PE the slot balances the CheckSum. A trailer or slot the file carries is
// replaced. With `signature` (64 bytes, as plan_stamp takes it) the slot is
// a signed one, which holds the URL's signature record.
plan plan_template(const reader& file, std::string_view url, std::string_view signature = {});

// K when the file is a template (its last bytes end with a slot), else 0.
std::size_t template_tail_size(const reader& file);

// The file's last min(size, format::tail_input_size) bytes: all that the
// tail of a copy depends on.
std::string read_template_end(const reader& file);

// Removing the file's trailer; nothing when it carries none.
std::optional<plan> plan_strip(const reader& file);

// What show reports: the URL extraction would take, or why there is none.
struct report {
    std::optional<std::string> url;
    std::string signature;          // the signature record's 64 bytes, when the trailer carries one
    std::size_t template_tail = 0;  // K when the file is a template
    std::vector<std::string> warnings;
    bool outside_signature = false;  // the trailer follows a signed file's signature instead of lying inside it
    std::string why_none;
};
report inspect(const reader& file);

}  // namespace tool::host_file
