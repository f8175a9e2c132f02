// The two modes of trailurl. The bytes they read and write are those of
// format/trailer.h and format/address.h.
#pragma once

#include <cstddef>

#include "format/trailer.h"

namespace launcher {

// Holds a URL of at most 259 bytes and its NUL.
constexpr std::size_t buffer_size = format::url_buffer_size;

// Extraction mode: reads the URL trailer at the end of `source_path` and,
// when it is acceptable, replaces `target_path` with the URL file.
void extract(const char* source_path, const char* target_path);

// Reads the trailer of `source_path` into `url` and closes the file again.
// True when it is acceptable: at most 259 URL bytes that lie inside the file
// and begin with "http"; `url` then holds them with a NUL after them.
bool read_trailer(const char* source_path, char (&url)[buffer_size]);

// Replaces `target_path` with the URL file for the NUL-terminated `url`,
// through a temporary file beside it. True when the new file is in place;
// on false the target is as it was and no temporary file remains.
bool write_url_file(const char* target_path, const char* url);

// Redirect mode: reads the URL file at `url_file_path`, asks the user in the
// confirmation box and, on OK, opens the address in the browser.
void redirect(const char* url_file_path);

// The confirmation box.
extern const char confirm_caption[];
extern const char confirm_text[];

// The hosts whose pages OK may open: "*", or host names separated by commas,
// each taking the names under it as well.
extern const char allowed_hosts[];

}  // namespace launcher
