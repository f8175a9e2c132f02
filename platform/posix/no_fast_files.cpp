// fast_files.h for a POSIX system that offers none of them.
#include <errno.h>

#include "platform/posix/fast_files.h"

namespace platform::fast_files {

int create_unnamed(int, mode_t) { return -1; }

bool name_unnamed(int, int, char (&)[beside::name_size]) {
    errno = ENOSYS;
    return false;
}

bool clone(int, int) { return false; }

ssize_t copy_range(int, off_t*, int, off_t*, std::size_t) {
    errno = ENOSYS;
    return -1;
}

}  // namespace platform::fast_files
