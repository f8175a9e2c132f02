// The operations trailurl needs from the operating system. One backend per
// platform implements them (platform/win32, platform/posix); the build picks
// which. The launcher's procedures see only this header.
//
// The names are the platform layer's own, so that none of them can stand in
// for a C library function of the same name inside a backend.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open file; no_file is what an open or a create returns when it fails.
using file = std::intptr_t;
constexpr file no_file = -1;

// What a positioning returns when it fails.
constexpr std::int64_t seek_error = -1;

// Room for the name (not the path) of a temporary file that the writer makes
// in a target's folder, with its NUL.
constexpr std::size_t temp_name_size = 24;

// Opens an existing file for reading. Other programs may go on reading,
// writing or deleting it meanwhile. Never waits: a FIFO or a device opens
// at once or fails. A directory is refused. Returns no_file on failure.
file open_source(const char* path);

// Moves to `offset` bytes from the end of the file (offset <= 0) and returns
// the new position, counted from the start. Positions are 64-bit. Returns
// seek_error when the position would lie before the first byte, or when the
// file cannot be positioned at all (a pipe, a FIFO, a socket).
std::int64_t seek_from_end(file f, std::int64_t offset);

// Moves to `position` bytes from the start and returns it; seek_error when the
// position is negative or the file cannot be positioned.
std::int64_t seek_from_start(file f, std::int64_t position);

// Reads up to `count` bytes; fewer only at the end of the file or on an
// error after some bytes came. Returns the number of bytes read, -1 when the
// first read failed.
int read_bytes(file f, void* buffer, int count);

void close_file(file f);

// Creates a new, empty file for writing in the folder of `target`, under a
// name of its own that it stores in `temp_name`. The name is never longer
// than a long file name, so any target that can be written has room for it
// beside it. Returns no_file when the target path is empty or names no file in
// a folder, or when the file cannot be created; nothing is then left behind.
file create_beside(const char* target, char (&temp_name)[temp_name_size]);

// Writes `count` bytes; returns the number written, -1 on an error before any.
int write_bytes(file f, const void* buffer, int count);

// Forces what was written to the disk and closes the file. False when
// either step failed; the file is closed in both cases.
bool commit(file f);

// Puts the file that create_beside made for `target` in the place of
// `target` in one step: a file already at `target` is replaced whole, or
// left as it was on failure.
bool replace(const char* target, const char* temp_name);

// Removes the file that create_beside made for `target`.
void discard(const char* target, const char* temp_name);

// Shows a modal OK/Cancel box with no owner window, the UTF-8 `caption`
// and `text` in whatever script they are written, and waits for the
// answer; with `right_to_left`, the text reads from right to left and lies
// against the box's right edge where the platform leaves that to the
// program. Plain ASCII read left to right goes through the platform's box
// of old where it has one (MessageBoxA), as the built-in German texts
// always did. True only when the user chose OK; a box that cannot be
// shown, is cancelled or closed returns false.
bool confirm(const char* caption, const char* text, bool right_to_left);

// Whether `signature` (64 bytes: r, then s, big-endian) is an ECDSA
// signature over P-256 with SHA-256 of the `length` bytes at `message` by
// the public key `public_key` (64 bytes: X, then Y, big-endian). Loads the
// system's cryptography only when called; false when it cannot be loaded,
// when the key is no point of the curve, or when the signature does not
// verify.
bool verify_signature(const unsigned char* public_key, const unsigned char* message, std::size_t length,
                      const unsigned char* signature);

// The user's language: the two lowercase letters of its ISO 639-1 code in
// `code`. False when the platform names none, or one without such a code.
bool user_language(char (&code)[2]);

// Hands a web address to the desktop to open it in the browser. Does not
// wait for the browser; reports nothing.
void open_url(const char* url);

}  // namespace platform
