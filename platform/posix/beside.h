// New files made beside a target and put in its place, for both programs'
// POSIX backends. Everything happens relative to the target's folder, so
// that only the names count against the system's limits, and nothing here
// uses the heap.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform::beside {

// Room for a temporary name with its NUL: ".trailurl-" and six letters or
// digits.
constexpr std::size_t name_size = 24;

// How many names a writer tries, in case runs that were killed left some.
constexpr int attempts = 64;

// A value that differs between runs and processes, for make_name.
unsigned long make_seed();

// The temporary name of `attempt`: ".trailurl-" and six letters or digits,
// a different one for each attempt and seed.
void make_name(unsigned long seed, int attempt, char (&name)[name_size]);

// The last name in `path`: what follows its last '/'. Empty when the path
// ends in one.
const char* last_name(const char* path);

// Opens the folder that holds `target` for the *at calls (O_PATH where
// there is one, so that a folder that may be written but not listed can
// still take a file) and points `name` at the target's last name. -1 with
// errno set when the target names no file in a folder or the folder cannot
// be opened.
int open_folder(const char* target, const char*& name);

// Opens `folder` (from open_folder) again, for reading: fsync takes no
// descriptor opened with O_PATH. -1 with errno set; EACCES for a folder that
// may be written but not read, which the system then gives no way to sync.
int open_for_sync(int folder);

// Makes a new file in `folder` under a fresh temporary name, stored in
// `name`, with `flags` added to O_CREAT | O_EXCL | O_CLOEXEC. Tries a few
// names in case a killed run left one behind. The descriptor, or -1 with
// errno set.
int create(int folder, char (&name)[name_size], int flags, mode_t mode);

// Renames `temp_name` over `name` in `folder` in one step.
bool replace(int folder, const char* temp_name, const char* name);

}  // namespace platform::beside
