// The launcher's settings block: the purchase host that the confirmation box
// names, the hosts whose pages OK may open, the box's texts in the vendor's
// languages and a public key, kept as plain data in the launcher's
// read-only data, so that trailurl-tool can set them in a built launcher
// (the release's own) without a compiler. The build writes its
// TRAILURL_PURCHASE_HOST and TRAILURL_ALLOWED_HOSTS into it. No I/O and no
// dynamic memory: the launcher uses this too.
//
// Version 2, which the build writes, is 3072 bytes:
//
//   offset  size  content
//   0       15    the mark: "trailurl/hosts/"
//   15       1    the version: 2 (never 0, so that a C string of the mark's
//                 text, which ends in a NUL, is never taken for a block)
//   16       2    h, the purchase host's length, unsigned 16-bit little-endian
//   18       2    a, the allowed hosts' length, unsigned 16-bit little-endian
//   20       1    the key kind: 0 none, 1 an ECDSA P-256 public key
//   21       1    n, the number of language entries (0: the built-in German texts)
//   22       1    f, the fallback entry's index (below n; 0 when n is 0)
//   23       1    0x00
//   24      64    the public key: X then Y, 32 bytes each, big-endian (the
//                 uncompressed point without its 0x04); all 0x00 for kind 0
//   88    2984    the purchase host's h bytes, the allowed hosts' a bytes,
//                 then the n entries, then 0x00 bytes up to the block's end
//
// An entry: the language code (2 bytes, an ISO 639-1 code in lowercase
// letters), c and t (unsigned 16-bit little-endian each), then the c bytes
// of the caption and the t bytes of the text. Both are UTF-8 without
// control characters, line and paragraph separators (U+2028, U+2029) or
// bidirectional embeddings, overrides and isolates; the text holds "{host}"
// exactly once, where the box names the purchase host, and no other brace;
// the caption holds no brace at all. Nothing that continues a host name
// touches "{host}": no letter, digit, '-' or '.' right before it, no letter,
// digit or '-' right after it, nor a '.' followed by one of those. No two
// entries have the same code.
//
// Version 1, which older launchers hold, is 512 bytes: the mark, the
// version 1, h and a as above, then from offset 20 the host's h bytes, the
// list's a bytes and 0x00 bytes up to the end. It has no texts and no key.
//
// In both, the purchase host is a plain host name (letters, digits and
// hyphens in labels that single dots separate) of 1 to 253 bytes. The
// allowed hosts are "*" (any host), plain host names separated by single
// commas, or nothing (a = 0), which means the purchase host without a
// leading "www.", as an empty TRAILURL_ALLOWED_HOSTS does. h + a is at most
// 492. A block that breaks any of this is refused whole: the launcher then
// opens nothing.
#pragma once

#include <stddef.h>

namespace format {

constexpr size_t settings_size = 3072;     // version 2
constexpr size_t settings_v1_size = 512;   // version 1
constexpr char settings_mark_text[] = "trailurl/hosts/";
constexpr size_t settings_mark_text_size = sizeof settings_mark_text - 1;  // 15
constexpr unsigned char settings_version = 2;
constexpr unsigned char settings_version_1 = 1;
constexpr size_t settings_header_size = 88;
constexpr size_t settings_v1_header_size = 20;
// Where the header's fields lie (the table above).
constexpr size_t settings_version_at = settings_mark_text_size;  // 15
constexpr size_t settings_host_length_at = 16;
constexpr size_t settings_list_length_at = 18;
constexpr size_t settings_key_kind_at = 20;
constexpr size_t settings_texts_count_at = 21;
constexpr size_t settings_fallback_at = 22;
constexpr size_t settings_reserved_at = 23;
constexpr size_t settings_public_key_at = 24;
// The host and the list together, in either version.
constexpr size_t settings_hosts_room = settings_v1_size - settings_v1_header_size;  // 492
// The host, the list and the entries together.
constexpr size_t settings_room = settings_size - settings_header_size;  // 2984
constexpr size_t max_purchase_host_length = 253;
constexpr size_t public_key_size = 64;
constexpr size_t texts_entry_header_size = 6;
constexpr size_t max_texts_count = 255;
constexpr char host_placeholder[] = "{host}";
constexpr size_t host_placeholder_size = sizeof host_placeholder - 1;  // 6

enum class key_kind : unsigned char { none = 0, ecdsa_p256 = 1 };

// The size of a block of `version`, 0 for a version this code does not know.
constexpr size_t settings_block_size(unsigned char version) {
    return version == settings_version ? settings_size : version == settings_version_1 ? settings_v1_size : 0;
}

// The block's bytes, as the launcher holds them.
struct settings_block {
    unsigned char bytes[settings_size];
};

// Why a block is refused.
enum class settings_fault {
    none,
    no_mark,          // the first 15 bytes are not the mark
    version,          // a version other than 1 and 2
    host_length,      // h is 0 or more than 253
    lists_length,     // h + a is more than 492
    purchase_host,    // the purchase host is not a plain host name
    allowed_hosts,    // the allowed hosts are neither "*" nor plain host names separated by single commas
    padding,          // a byte after the host, the list and the entries is not 0x00
    key_kind,         // a key kind other than 0 and 1
    key,              // kind 0 with a key byte other than 0x00
    reserved,         // byte 23 is not 0x00
    fallback,         // f is not below n (nor 0 when n is 0)
    entries_length,   // an entry runs past the block's end
    language,         // an entry's code is not an ISO 639-1 code in lowercase letters
    same_language,    // two entries have the same code
    caption,          // an entry's caption does not check (check_caption)
    text,             // an entry's text does not check (check_box_text)
};

// Why a caption or a box text is refused.
enum class text_fault {
    none,
    empty,        // a caption of no bytes
    utf8,         // not UTF-8: a stray or missing continuation byte, a longer form than needed, a surrogate, past U+10FFFF
    control,      // a control character: U+0000 to U+001F, U+007F to U+009F
    bidi,         // U+202A to U+202E or U+2066 to U+2069, which can make the box show the host in another order
    line_break,   // U+2028 or U+2029: the box shows one line
    no_host,      // a text without "{host}"
    host_twice,   // a text with "{host}" more than once
    placeholder,  // a brace other than those of the text's one "{host}"
    glued_host,   // a character that continues a host name touches "{host}"
};

struct text_check {
    text_fault fault;
    size_t position;  // index of the first byte at fault (the text's length for no_host)
};

// Checks that `length` bytes of `text` are UTF-8 (text_fault::utf8 at the
// first byte that is not, or none).
text_check check_utf8(const char* text, size_t length);

// Decodes the UTF-8 sequence at `text[at]` (of `length` bytes in all, `at`
// below `length`) into `c` and gives its length in bytes, or 0 when it is
// not a well-formed sequence (text_fault::utf8).
size_t decode_utf8(const char* text, size_t length, size_t at, unsigned long& c);

// Checks a caption's `length` bytes: UTF-8, at least one byte, no control
// character, no line break, no bidirectional control, no brace.
text_check check_caption(const char* caption, size_t length);

// Checks a box text's `length` bytes: UTF-8, no control character, no line
// break, no bidirectional control, "{host}" exactly once and no other
// brace, and nothing glued to "{host}" that would read as part of the host
// (glued_host at the character that would).
text_check check_box_text(const char* text, size_t length);

// Whether the two bytes at `code` are an ISO 639-1 language code in
// lowercase letters.
bool is_language_code(const char* code);

// One language entry; the texts point into the block and are not
// NUL-terminated.
struct settings_texts {
    const char* language;  // 2 bytes
    const char* caption;
    size_t caption_length;
    const char* text;
    size_t text_length;
};

// The settings a block holds; the texts point into the block and are not
// NUL-terminated.
struct settings {
    const char* purchase_host;
    size_t purchase_host_length;
    const char* allowed_hosts;  // as stored: empty means the default (default_hosts_start)
    size_t allowed_hosts_length;
    unsigned char version;
    const unsigned char* public_key;  // 64 bytes, X then Y; nullptr for kind 0 and for version 1
    size_t texts_count;               // 0: the built-in texts
    size_t fallback;                  // the fallback entry's index (below texts_count)
    const unsigned char* entries;     // the first entry, right after the list
};

// The marks around the host where the box names it: two of the text's own
// direction (U+200E LEFT-TO-RIGHT MARK, or U+200F RIGHT-TO-LEFT MARK in a
// language written from right to left) outside, U+202A LEFT-TO-RIGHT
// EMBEDDING and U+202C POP DIRECTIONAL FORMATTING inside, 3 bytes each.
constexpr size_t host_marks_size = 12;

// Room for a rendered box (render_texts): the caption, its NUL, the text
// with the marked host in place of "{host}", its NUL. The entries and the
// host share the block's room, and "{host}" and the entry's header give
// back more than the NULs take.
constexpr size_t box_room = settings_room + host_marks_size;

// Whether the language `code` (2 bytes) is written from right to left.
bool is_right_to_left(const char* code);

// Writes the box of entry `t` naming `host` (`host_length` bytes) into
// `box`, which has box_room bytes: the caption, a NUL, the text with the
// host in place of "{host}", a NUL. The host is embedded left to right
// (LRE ... PDF), so that its letters, digits, hyphens and dots read as one
// left-to-right run in their own order whatever stands beside it (an
// Arabic letter mark, a right-to-left text, a digit-led label), and the
// embedding lies between two marks of the text's own direction, so that
// the text on either side resolves against its own direction and not
// against the host. Embeddings and marks, unlike the isolates (U+2066 to
// U+2069), are honoured by every bidirectional layout since Unicode 2,
// Windows 7's among them. `t` comes from read_settings, whose checks keep
// "{host}" in the text once and the whole within box_room.
void render_texts(const settings_texts& t, const char* host, size_t host_length, char* box);

// Checks the block at `block` (settings_block_size of its version byte, at
// offset 15: the caller has that many bytes there) and, when it is
// acceptable, points `out` at what it holds.
settings_fault read_settings(const unsigned char* block, settings& out);

// Entry `index` (below s.texts_count) of settings that read_settings gave.
settings_texts texts_entry(const settings& s, size_t index);

// The index of the entry for the language `code` (2 bytes), or the
// fallback's when none has that code or `code` is nullptr. s.texts_count
// must not be 0.
size_t choose_texts(const settings& s, const char* code);

// Whether `list` (`length` bytes) is a list that a block may hold: "*", or
// plain host names separated by single commas, or nothing.
bool is_settings_host_list(const char* list, size_t length);

// Where the default list begins within the purchase host `host` (`length`
// bytes): after a leading "www." in any case, else at 0.
size_t default_hosts_start(const char* host, size_t length);

// The block of `version` (settings_version or settings_version_1) for
// `host` and `list` (`host_length` and `list_length` bytes), which the
// caller has checked, with no texts and no key, in the first
// settings_block_size(version) bytes of the result (the rest 0x00): a
// version-2 block is what the build writes into the launcher, and what
// trailurl-tool writes into a built one before it adds texts or a key; a
// version-1 block is what it writes into a launcher that holds one.
constexpr settings_block encode_settings(const char* host, size_t host_length, const char* list, size_t list_length,
                                         unsigned char version = settings_version) {
    settings_block block{};
    for (size_t i = 0; i < settings_mark_text_size; ++i) block.bytes[i] = static_cast<unsigned char>(settings_mark_text[i]);
    block.bytes[settings_version_at] = version;
    block.bytes[settings_host_length_at] = static_cast<unsigned char>(host_length);
    block.bytes[settings_host_length_at + 1] = static_cast<unsigned char>(host_length >> 8);
    block.bytes[settings_list_length_at] = static_cast<unsigned char>(list_length);
    block.bytes[settings_list_length_at + 1] = static_cast<unsigned char>(list_length >> 8);
    const size_t hosts_at = version == settings_version ? settings_header_size : settings_v1_header_size;
    for (size_t i = 0; i < host_length; ++i) block.bytes[hosts_at + i] = static_cast<unsigned char>(host[i]);
    for (size_t i = 0; i < list_length; ++i) block.bytes[hosts_at + host_length + i] = static_cast<unsigned char>(list[i]);
    return block;
}

// Appends the `count` entries of `texts` (checked by the caller: codes,
// captions and texts that check, no code twice, count at most 255) to the
// version-2 block `block` made by encode_settings, which must hold no
// entries yet, with `fallback` (below count) as the fallback. False, with
// the block unchanged, when they do not fit.
bool add_texts(settings_block& block, const settings_texts* texts, size_t count, size_t fallback);

// Sets the version-2 block's key: kind 1 and the 64 bytes of `key` (X then
// Y), or kind 0 and no key when `key` is nullptr.
void set_public_key(settings_block& block, const unsigned char* key);

}  // namespace format
