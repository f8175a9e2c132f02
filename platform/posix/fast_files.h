// What trailurl-tool's POSIX backend uses beyond POSIX where the system has
// it: a new file with no name until commit, a clone that shares the blocks,
// a copy within the kernel. platform/linux/fast_files.cpp implements these
// for Linux; no_fast_files.cpp, for any other POSIX system, answers that
// none is there, and tool_os.cpp then does what POSIX alone allows.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/posix/beside.h"

namespace platform::fast_files {

// A new file with no name in `folder`, open for reading and writing with
// `mode`: nothing is left of it however the run ends. -1 where the system
// or the file system makes none.
int create_unnamed(int folder, mode_t mode);

// Names the file of create_unnamed, `fd`, with a fresh temporary name in
// `folder` (stored in `name`). False with errno set when it cannot be
// linked.
bool name_unnamed(int fd, int folder, char (&name)[beside::name_size]);

// Makes `out` a clone of all of `in`. False where the file system cannot.
bool clone(int in, int out);

// Copies up to `count` bytes of `in` from *source to `out` at *target and
// moves both on by what it copied. The count, 0 at the end of `in`, or -1
// with errno set: ENOSYS, EXDEV, EOPNOTSUPP or EINVAL where no such copy
// between these files is possible.
ssize_t copy_range(int in, off_t* source, int out, off_t* target, std::size_t count);

}  // namespace platform::fast_files
