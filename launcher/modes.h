// The two modes of trailurl. The bytes they read and write are those of
// format/trailer.h, format/address.h and format/signed_url.h; its settings block is that of
// format/settings.h.
#pragma once

#include <cstddef>

#include "format/settings.h"
#include "platform/launcher_os.h"
#include "format/signed_url.h"
#include "format/trailer.h"

namespace launcher {

// Holds a URL of at most 259 bytes and its NUL.
constexpr std::size_t buffer_size = format::url_buffer_size;

// Extraction mode: reads the URL trailer at the end of `source_path` and,
// when it is acceptable, replaces `target_path` with the URL file.
void extract(const char* source_path, const char* target_path);

// Room for a signature record (format/signed_url.h).
constexpr std::size_t record_size = format::signature_record_size;

// Reads the trailer of `source_path` into `url` and closes the file again.
// True when it is acceptable: at most 259 URL bytes that lie inside the file
// and begin with "http"; `url` then holds them with a NUL after them. When a
// signature record lies right before the URL bytes (and follows no other
// one), `record` holds it and `has_record` is true.
bool read_trailer(const char* source_path, char (&url)[buffer_size], unsigned char (&record)[record_size],
                  bool& has_record);

// Replaces `target_path` with the URL file for the NUL-terminated `url`,
// followed by the 80 bytes at `record` unless that is null, through a
// temporary file beside it. True when the new file is in place; on false the
// target is as it was and no temporary file remains.
bool write_url_file(const char* target_path, const char* url, const unsigned char* record);

// Redirect mode: reads the URL file at `url_file_path`, asks the user in the
// confirmation box and, on OK, opens the address in the browser. The box
// names the purchase host of the program's settings block, and OK opens
// only the hosts it allows; a block that does not check opens nothing.
void redirect(const char* url_file_path);

// The same with the settings block at `block` (format::settings_size bytes).
// With a public key in the block it opens only a URL file whose signature
// record verifies under that key.
void redirect_with(const unsigned char* block, const char* url_file_path);

// The public key of the settings block at `block`, or nullptr when it holds
// none or does not check.
const unsigned char* signing_key(const unsigned char* block);

// Whether the URL file's `count` bytes at `file` (read from its start; the
// URL NUL-terminated within them) are a signed URL file whose signature
// verifies under `public_key` (64 bytes).
bool is_signed_by(const unsigned char* public_key, const char* file, int count);

// The program's settings block: what the build's TRAILURL_PURCHASE_HOST and
// TRAILURL_ALLOWED_HOSTS give, unless trailurl-tool has set others since.
extern const format::settings_block settings;

// The built-in confirmation box's caption, and the pieces of its text,
// which names the purchase host between them: what the box shows when the
// settings block holds no texts.
extern const char confirm_caption[];
constexpr char confirm_text_before[] = "Wenn Sie auf \"OK\" klicken, werden Sie zur Seite ";
constexpr char confirm_text_after[] = " weitergeleitet.";

// Room for the box's caption and text back to back, each with its NUL: a
// block's entry with the marked purchase host in place of "{host}" takes
// no more than format::box_room, and the built-in texts take less.
constexpr std::size_t box_size = format::box_room;
static_assert(sizeof "Vollversion erwerben" + sizeof confirm_text_before - 1 + format::max_purchase_host_length +
                      sizeof confirm_text_after <= box_size,
              "the built-in texts fit the box's room");

// Room for the list of hosts that OK may open, with its NUL.
constexpr std::size_t allowed_hosts_size = format::settings_hosts_room + 1;

// Checks the settings block at `block` and renders what it holds: the box's
// caption and text, the text naming its purchase host, into `box` (the
// caption, its NUL, the text, its NUL), and the hosts that OK may open (its
// list, or its default) into `allowed`, NUL-terminated, as
// format::check_allowed_host takes the list. A block without texts gives
// the built-in German box, as it always was; one with texts gives the entry
// of the user's language (platform::user_language), or else the
// fallback's, with the host marked as format::render_texts marks it, and
// sets `right_to_left` for a language written that way. False, with
// nothing to use in either, when the block does not check.
bool render_box(const unsigned char* block, char (&box)[box_size], char (&allowed)[allowed_hosts_size],
                bool& right_to_left);

}  // namespace launcher
