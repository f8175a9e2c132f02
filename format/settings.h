// The launcher's settings block: the purchase host that the confirmation box
// names and the hosts whose pages OK may open, kept as plain data in the
// launcher's read-only data, so that trailurl-tool can set them in a built
// launcher (the release's own) without a compiler. The build writes its
// TRAILURL_PURCHASE_HOST and TRAILURL_ALLOWED_HOSTS into it. No I/O and no
// dynamic memory: the launcher uses this too.
//
// The block is 512 bytes:
//
//   offset  size  content
//   0       15    the mark: "trailurl/hosts/"
//   15       1    the version: 1 (never 0, so that a C string of the mark's
//                 text, which ends in a NUL, is never taken for a block)
//   16       2    h, the purchase host's length, unsigned 16-bit little-endian
//   18       2    a, the allowed hosts' length, unsigned 16-bit little-endian
//   20     492    the purchase host's h bytes, then the allowed hosts' a
//                 bytes, then 0x00 bytes up to the block's end
//
// The purchase host is a plain host name (letters, digits and hyphens in
// labels that single dots separate) of 1 to 253 bytes. The allowed hosts
// are "*" (any host), plain host names separated by single commas, or
// nothing (a = 0), which means the purchase host without a leading "www.",
// as an empty TRAILURL_ALLOWED_HOSTS does. h + a is at most 492. A block
// that breaks any of this is refused whole: the launcher then opens nothing.
#pragma once

#include <stddef.h>

namespace format {

constexpr size_t settings_size = 512;
constexpr char settings_mark_text[] = "trailurl/hosts/";
constexpr size_t settings_mark_text_size = sizeof settings_mark_text - 1;  // 15
constexpr unsigned char settings_version = 1;
constexpr size_t settings_header_size = settings_mark_text_size + 1 + 2 + 2;  // 20
constexpr size_t settings_text_room = settings_size - settings_header_size;  // 492: the host and the list
constexpr size_t max_purchase_host_length = 253;

// The block's bytes, as the launcher holds them.
struct settings_block {
    unsigned char bytes[settings_size];
};

// Why a block is refused.
enum class settings_fault {
    none,
    no_mark,          // the first 15 bytes are not the mark
    version,          // a version other than 1
    host_length,      // h is 0 or more than 253
    lists_length,     // h + a is more than 492
    purchase_host,    // the purchase host is not a plain host name
    allowed_hosts,    // the allowed hosts are neither "*" nor plain host names separated by single commas
    padding,          // a byte after the host and the list is not 0x00
};

// The settings a block holds; the texts point into the block and are not
// NUL-terminated.
struct settings {
    const char* purchase_host;
    size_t purchase_host_length;
    const char* allowed_hosts;  // as stored: empty means the default (default_hosts_start)
    size_t allowed_hosts_length;
};

// Checks the block at `block` (settings_size bytes) and, when it is
// acceptable, points `out` at its texts.
settings_fault read_settings(const unsigned char* block, settings& out);

// Whether `list` (`length` bytes) is a list that a block may hold: "*", or
// plain host names separated by single commas, or nothing.
bool is_settings_host_list(const char* list, size_t length);

// Where the default list begins within the purchase host `host` (`length`
// bytes): after a leading "www." in any case, else at 0.
size_t default_hosts_start(const char* host, size_t length);

// The block for `host` and `list` (`host_length` and `list_length` bytes),
// which the caller has checked: what the build writes into the launcher,
// and what trailurl-tool writes into a built one.
constexpr settings_block encode_settings(const char* host, size_t host_length, const char* list,
                                         size_t list_length) {
    settings_block block{};
    for (size_t i = 0; i < settings_mark_text_size; ++i) block.bytes[i] = static_cast<unsigned char>(settings_mark_text[i]);
    block.bytes[15] = settings_version;
    block.bytes[16] = static_cast<unsigned char>(host_length);
    block.bytes[17] = static_cast<unsigned char>(host_length >> 8);
    block.bytes[18] = static_cast<unsigned char>(list_length);
    block.bytes[19] = static_cast<unsigned char>(list_length >> 8);
    for (size_t i = 0; i < host_length; ++i) block.bytes[settings_header_size + i] = static_cast<unsigned char>(host[i]);
    for (size_t i = 0; i < list_length; ++i)
        block.bytes[settings_header_size + host_length + i] = static_cast<unsigned char>(list[i]);
    return block;
}

}  // namespace format
