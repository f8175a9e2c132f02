// The jobs of trailurl-tool, one file each (stamp.cpp, show.cpp, strip.cpp,
// template.cpp, tail.cpp, launcher.cpp, urlfile.cpp, link.cpp), and what
// they share (jobs.cpp). A job reads, plans and writes; it prints nothing and returns
// what the driver prints. Failures throw.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool_os.h"
#include "tool/config.h"
#include "tool/edit.h"
#include "tool/formats/host_file.h"

namespace tool {

struct outcome {
    int status = 0;                  // 0 done, 1 no trailer found
    std::string out;                 // for standard output
    std::vector<std::string> notes;  // for standard error, one line each, about the file
};

outcome stamp(const config& c);
outcome show(const config& c);
outcome strip(const config& c);
outcome make_template(const config& c);
outcome tail(const config& c);
outcome launcher(const config& c);
outcome url_file(const config& c);
outcome link(const config& c);
outcome key(const config& c);

// Where key writes the public key of the private key `private_key_path`:
// the name with ".pub" for ".key", else with ".pub" added.
std::string public_key_path(const std::string& private_key_path);

// The signature of c.url (64 bytes, r then s) when c.sign_key names a key
// file, else nothing. Throws platform::io::io_error naming the key file.
// When c.launcher holds a public key, the launcher opens only addresses
// signed with its private key: without c.sign_key, or with another key,
// throws platform::io::io_error naming the launcher and its key's
// fingerprint, before anything is written.
std::string url_signature(const config& c);

// The public key in the PEM file `path`: what --public-key gives. Throws
// platform::io::io_error naming `path`.
std::array<unsigned char, 64> public_key_file(const std::string& path);

// The hosts that the launcher at `path` opens, from its settings block:
// what --launcher gives. Throws platform::io::io_error naming `path`.
std::string launcher_hosts(const std::string& path);

// The public key that the launcher at `path` holds, if any: what --launcher
// checks a signature with. Throws platform::io::io_error naming `path`.
std::optional<std::array<unsigned char, 64>> launcher_key(const std::string& path);

// The checks of the URL that stamp, template and tail make: throws what the
// launcher, or one built with the allowed hosts given, would not open;
// returns the warnings for an address that only the default hosts refuse.
std::vector<std::string> check_url(const config& c);

// The reader over an open file.
reader reader_of(const platform::io::input& file);

// Writes what `change` makes of `from` to `target` (which may be the same
// file) through a temporary file beside it; the target is untouched unless
// all of it succeeds. Closes `from`.
void write_edit(platform::io::input& from, const edit& change, const std::string& target);

}  // namespace tool
