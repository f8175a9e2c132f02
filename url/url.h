// The two modes of trailurl and the formats they share.
//
// URL trailer: the last bytes of any file, the URL's bytes followed by their
// count as an unsigned 32-bit little-endian integer.
// URL file: the URL's bytes (4 to 259, beginning with "http", none of them 0)
// and one 0x00 byte; nothing else.
#pragma once

#include <cstddef>

namespace url {

// Holds a URL of at most 259 bytes and its NUL.
constexpr std::size_t buffer_size = 260;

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

// Whether the first `count` bytes of `bytes` hold a NUL and the text before
// it is a web address that is safe to hand to the desktop: "http://" or
// "https://", at least one more byte, and only printable ASCII without
// blanks, quotes, angle brackets, braces, backslash, caret, backquote or bar.
bool is_web_address(const char* bytes, int count);

// The confirmation box.
extern const char confirm_caption[];
extern const char confirm_text[];

}  // namespace url
