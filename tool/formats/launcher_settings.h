// The launcher's settings block (format/settings.h) in a built launcher: a
// Windows exe (PE) or the Linux program. Finds it, reads it, and gives the
// edit that writes other settings into it, the PE CheckSum brought up to
// date and, when asked, the signature taken off. Works on the launcher's
// bytes, which the caller has read; no I/O. Each failed check throws
// tool::failure with one precise reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/edit.h"

namespace tool::launcher_settings {

// The largest launcher the tool reads whole; trailurl's own are a few KiB
// (a sanitizer build of the Linux program a few MiB).
constexpr std::uint64_t max_launcher_size = 64u << 20;

// One language's box texts, as a block holds them.
struct box_texts {
    std::string language;  // an ISO 639-1 code, two lowercase letters
    std::string caption;
    std::string text;      // with "{host}" where the box names the purchase host
};

// What a launcher holds.
struct held {
    std::uint64_t offset = 0;    // where its block lies
    unsigned version = 0;        // the block's version: 1 or 2
    std::string purchase_host;   // the host that the box names
    std::string allowed_hosts;   // as the block holds it: "*", hosts separated by ",", or empty for the default
    std::string opened_hosts;    // what OK opens: allowed_hosts, or its default
    std::vector<box_texts> texts;  // none: the built-in German texts
    std::size_t fallback = 0;      // the entry shown when none has the user's language
    std::optional<std::string> public_key;  // 64 bytes, X then Y; none for kind 0 and version 1
    bool is_pe = false;
    bool is_signed = false;      // a PE with a certificate table
};

// Where the block of the launcher `file` (its whole bytes) lies: its mark,
// followed by a version byte other than 0. Throws when the file holds none
// ("no settings block: not a trailurl launcher"), more than one, one of a
// version this tool does not know, or one that the file's end cuts short.
std::uint64_t find(std::string_view file);

// Reads the block that find() finds. Throws, naming why, when it does not
// check: the launcher then shows no box.
held read(std::string_view file);

// Throws what configure says of the same settings unless `purchase_host`
// and `allowed_hosts` (";" or "," between hosts, "*", or empty for the
// default) are settings a block holds. Gives the list as the block holds it.
std::string check_settings(const std::string& purchase_host, const std::string& allowed_hosts);

// The settings that write() puts into a launcher; the block is written
// whole from them.
struct wanted {
    std::string purchase_host;        // checked by check_settings
    std::string allowed_hosts;        // in the block's form, as check_settings gives it
    std::vector<box_texts> texts;     // checked (texts_file.h); none: the built-in German texts
    std::size_t fallback = 0;         // below texts.size(), 0 without texts
    std::optional<std::string> public_key;  // 64 bytes, X then Y; none: no key (kind 0)
};

// The edit that writes `settings` into the launcher `file`, whose block
// find() finds (whatever it holds), in the block's own version: the
// block's bytes, and in a PE with a CheckSum the CheckSum of the result. A
// version-1 block takes hosts alone: texts are refused there. A signed PE
// is refused unless `drop_signature`: then the certificate table (which
// must end the file) and the Security directory's entry go as well.
struct written {
    tool::edit change;
    bool signature_dropped = false;
};
written write(std::string_view file, const wanted& settings, bool drop_signature);

}  // namespace tool::launcher_settings
