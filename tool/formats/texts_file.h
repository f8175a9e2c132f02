// The texts file that `trailurl-tool launcher --texts FILE` takes: the
// confirmation box's caption and text in each of the vendor's languages.
// UTF-8, one setting a line:
//
//   # comments and blank lines are allowed
//   fallback = en
//   [en]
//   caption = Buy the full version
//   text = You will now be taken to {host} to buy the full version.
//
// One [LANG] section per language (an ISO 639-1 code in lowercase
// letters), each with one "caption =" and one "text =" line; the value is
// the rest of the line with the blanks and tabs around it removed.
// "fallback =", before the first section, names the section shown when
// none has the user's language; without it, the first. A UTF-8 byte order
// mark at the start and CR LF line ends are taken. The texts must be what a
// settings block holds (format/settings.h) and fit the room left in it.
// No I/O: works on the file's bytes, which the caller has read. A fault
// throws tool::failure naming the line ("line 4: ...").
#pragma once

#include <cstddef>
#include <string_view>

#include "tool/formats/launcher_settings.h"

namespace tool::texts_file {

// The largest texts file read: far more than any block holds.
constexpr std::size_t max_file_size = 1 << 20;

struct texts {
    std::vector<launcher_settings::box_texts> entries;  // in the file's order
    std::size_t fallback = 0;                            // index into entries
};

// Reads the texts file `file`, whose entries must fit in `room` bytes of
// the settings block (what the purchase host and the allowed hosts leave).
texts parse(std::string_view file, std::size_t room);

}  // namespace tool::texts_file
