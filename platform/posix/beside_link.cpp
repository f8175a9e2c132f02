// Naming a file made unnamed: only trailurl-tool makes such files, so this
// part of the helper stays out of the launcher.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/beside.h"

namespace platform::beside {

bool link(int fd, int folder, char (&name)[name_size]) {
    // Through /proc, which any user may do; AT_EMPTY_PATH needs a privilege.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    unsigned long seed = make_seed();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        make_name(seed, attempt, name);
        if (::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) continue;
        if (errno != ENOENT) return false;
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace platform::beside
