#include "platform/posix/beside.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform::beside {

namespace {

constexpr char prefix[] = ".trailurl-";
constexpr std::size_t letters_in_name = 6;
static_assert(sizeof prefix - 1 + letters_in_name < name_size, "the temporary name fits its buffer");

}  // namespace

void make_name(unsigned long seed, int attempt, char (&name)[name_size]) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(name, prefix, sizeof prefix - 1);
    unsigned long n = seed + (unsigned long)attempt * 0x9E3779B97F4A7C15ul;
    for (std::size_t i = 0; i < letters_in_name; ++i, n /= sizeof letters - 1) {
        name[sizeof prefix - 1 + i] = letters[n % (sizeof letters - 1)];
    }
    name[sizeof prefix - 1 + letters_in_name] = '\0';
}

unsigned long make_seed() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long)now.tv_nsec * 2654435761ul ^ (unsigned long)::getpid() << 16;
}

const char* last_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

int open_folder(const char* target, const char*& name) {
    name = last_name(target);
    if (*name == '\0') {
        errno = EISDIR;
        return -1;
    }
    char folder[PATH_MAX];
    std::size_t length = std::size_t(name - target);
    if (length == 0) {
        std::memcpy(folder, ".", 2);
    } else if (length == 1) {
        std::memcpy(folder, "/", 2);
    } else {
        // Without the slash that ends the folder's part.
        if (length - 1 >= sizeof folder) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(folder, target, length - 1);
        folder[length - 1] = '\0';
    }
#ifdef O_PATH
    return ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

int open_for_sync(int folder) { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int create(int folder, char (&name)[name_size], int flags, mode_t mode) {
    unsigned long seed = make_seed();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        make_name(seed, attempt, name);
        int fd = ::openat(folder, name, flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool replace(int folder, const char* temp_name, const char* name) {
    return ::renameat(folder, temp_name, folder, name) == 0;
}

}  // namespace platform::beside
