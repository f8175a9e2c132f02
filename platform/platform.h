// The operations trailurl needs from the operating system. One backend per
// platform implements them (platform/win32, platform/posix); the build picks
// which. The procedures in launcher/ and url/ see only this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open file. file_error is what an open, a create or a positioning gives
// when it fails.
using file = std::intptr_t;
constexpr file file_error = -1;

// Room for a path that the writer derives from a target path: the target's
// own bytes plus a short suffix and the NUL.
constexpr std::size_t temp_path_size = 4096 + 32;

// Opens an existing file for reading. Other programs may go on reading,
// writing or deleting it meanwhile. Never waits: a FIFO or a device opens
// at once or fails. A directory is refused.
file open_source(const char* path);

// Moves to `offset` bytes from the end of the file (offset <= 0) and gives
// the new position, counted from the start. Positions are 64-bit. Gives
// file_error when the position would lie before the first byte, or when the
// file cannot be positioned at all (a pipe, a FIFO, a socket).
std::int64_t seek_from_end(file f, std::int64_t offset);

// Reads up to `count` bytes; fewer only at the end of the file or on an
// error after some bytes came. Gives the number of bytes read, -1 when the
// first read failed.
int read(file f, void* buffer, int count);

void close(file f);

// Creates a new, empty file for writing in the folder of `target`, under a
// name of its own that it stores in `temp_path` (temp_path_size bytes).
// Gives file_error when the name does not fit, the target path is empty, or
// the file cannot be created; nothing is then left behind.
file create_beside(const char* target, char* temp_path);

// Writes `count` bytes; gives the number written, -1 on an error before any.
int write(file f, const void* buffer, int count);

// Forces what was written to the disk and closes the file. False when
// either step failed; the file is closed in both cases.
bool commit(file f);

// Puts the file at `temp_path` in the place of `target` in one step: a file
// already at `target` is replaced whole, or left as it was on failure.
bool replace(const char* temp_path, const char* target);

void remove(const char* path);

// Shows a modal OK/Cancel box with no owner window and waits for the
// answer. True only when the user chose OK; a box that cannot be shown, is
// cancelled or closed gives false.
bool confirm(const char* caption, const char* text);

// Hands a web address to the desktop to open it in the browser. Does not
// wait for the browser; reports nothing.
void open_url(const char* url);

}  // namespace platform
