// fast_files.h on Linux: O_TMPFILE named through /proc, FICLONE and
// copy_file_range.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/fast_files.h"

namespace platform::fast_files {

int create_unnamed(int folder, mode_t mode) {
    // Only where /proc is there to name it through at commit.
#ifdef O_TMPFILE
    if (::access("/proc/self/fd", X_OK) == 0) return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#endif
    return -1;
}

bool name_unnamed(int fd, int folder, char (&name)[beside::name_size]) {
    // Through /proc, which any user may do; AT_EMPTY_PATH needs a privilege.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    unsigned long seed = beside::make_seed();
    for (int attempt = 0; attempt < beside::attempts; ++attempt) {
        beside::make_name(seed, attempt, name);
        if (::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) continue;
        if (errno != ENOENT) return false;
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool clone(int in, int out) { return ::ioctl(out, FICLONE, in) == 0; }

ssize_t copy_range(int in, off_t* source, int out, off_t* target, std::size_t count) {
    return ::copy_file_range(in, source, out, target, count, 0);
}

}  // namespace platform::fast_files
