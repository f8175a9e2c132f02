// The launcher's settings block (format/settings.h) in a built launcher: a
// Windows exe (PE) or the Linux program. Finds it, reads it, and gives the
// edit that writes other settings into it, the PE CheckSum brought up to
// date and, when asked, the signature taken off. Works on the launcher's
// bytes, which the caller has read; no I/O. Each failed check throws
// tool::failure with one precise reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tool/edit.h"

namespace tool::launcher_settings {

// The largest launcher the tool reads whole; trailurl's own are a few KiB
// (a sanitizer build of the Linux program a few MiB).
constexpr std::uint64_t max_launcher_size = 64u << 20;

// What a launcher holds.
struct held {
    std::uint64_t offset = 0;    // where its block lies
    std::string purchase_host;   // the host that the box names
    std::string allowed_hosts;   // as the block holds it: "*", hosts separated by ",", or empty for the default
    std::string opened_hosts;    // what OK opens: allowed_hosts, or its default
    bool is_pe = false;
    bool is_signed = false;      // a PE with a certificate table
};

// Where the block of the launcher `file` (its whole bytes) lies: its mark,
// followed by a version byte other than 0. Throws when the file holds none
// ("no settings block: not a trailurl launcher"), more than one, or one of
// a version this tool does not know.
std::uint64_t find(std::string_view file);

// Reads the block that find() finds. Throws, naming why, when it does not
// check: the launcher then shows no box.
held read(std::string_view file);

// Throws what configure says of the same settings unless `purchase_host`
// and `allowed_hosts` (";" or "," between hosts, "*", or empty for the
// default) are settings a block holds. Gives the list as the block holds it.
std::string check_settings(const std::string& purchase_host, const std::string& allowed_hosts);

// The edit that writes `purchase_host` and `allowed_hosts` (checked by
// check_settings, in the block's form) into the launcher `file`, whose
// block find() finds (whatever it holds): the block's bytes,
// and in a PE with a CheckSum the CheckSum of the result. A signed PE is
// refused unless `drop_signature`: then the certificate table (which must
// end the file) and the Security directory's entry go as well.
struct written {
    tool::edit change;
    bool signature_dropped = false;
};
written write(std::string_view file, const std::string& purchase_host, const std::string& allowed_hosts,
              bool drop_signature);

}  // namespace tool::launcher_settings
