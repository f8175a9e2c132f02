// File operations over POSIX descriptors.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/launcher_os.h"

namespace platform {

namespace {

// The folder part of a path and its last name, without copying the name.
struct split_path {
    char folder[PATH_MAX];
    const char* name;
};

// False when `target` names no file in a folder (empty, ends in a slash) or
// its folder's path is too long to open.
bool split(const char* target, split_path& parts) {
    const char* slash = std::strrchr(target, '/');
    parts.name = slash == nullptr ? target : slash + 1;
    if (*parts.name == '\0') return false;
    if (slash == nullptr) {
        std::memcpy(parts.folder, ".", 2);
    } else if (slash == target) {
        std::memcpy(parts.folder, "/", 2);
    } else {
        std::size_t length = std::size_t(slash - target);
        if (length >= sizeof parts.folder) return false;
        std::memcpy(parts.folder, target, length);
        parts.folder[length] = '\0';
    }
    return true;
}

int open_folder(const char* target, const char*& name) {
    split_path parts;
    if (!split(target, parts)) return -1;
    name = parts.name;
    // O_PATH where there is one: a folder that may be written but not listed
    // is still a folder that can take the new file.
#ifdef O_PATH
    return ::open(parts.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return ::open(parts.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

}  // namespace

file open_source(const char* path) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device that waits for
    // a carrier, must not hold the run.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return no_file;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return no_file;
    }
    return fd;
}

std::int64_t seek_from_end(file f, std::int64_t offset) {
    off_t position = ::lseek(int(f), off_t(offset), SEEK_END);
    return position < 0 ? seek_error : std::int64_t(position);
}

std::int64_t seek_from_start(file f, std::int64_t position) {
    if (position < 0) return seek_error;
    off_t at = ::lseek(int(f), off_t(position), SEEK_SET);
    return at < 0 ? seek_error : std::int64_t(at);
}

int read_bytes(file f, void* buffer, int count) {
    char* p = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        ssize_t n = ::read(int(f), p + done, std::size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? done : -1;
        if (n == 0) break;
        done += int(n);
    }
    return done;
}

void close_file(file f) { ::close(int(f)); }

file create_beside(const char* target, char (&temp_name)[temp_name_size]) {
    // Everything happens relative to the folder, so that a target whose
    // path is near the system's limit can be written: only the names count.
    const char* name;
    int folder = open_folder(target, name);
    if (folder < 0) return no_file;

    // ".trailurl-" and six letters or digits, tried under a few values in
    // case a run that was killed left one behind.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static const char prefix[] = ".trailurl-";
    static_assert(sizeof prefix - 1 + 6 < temp_name_size, "the temporary name fits its buffer");
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long seed = (unsigned long)now.tv_nsec * 2654435761ul ^ (unsigned long)::getpid() << 16;

    int fd = -1;
    for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
        std::memcpy(temp_name, prefix, sizeof prefix - 1);
        unsigned long n = seed + (unsigned long)attempt * 0x9E3779B97F4A7C15ul;
        for (std::size_t i = 0; i < 6; ++i, n /= sizeof letters - 1) {
            temp_name[sizeof prefix - 1 + i] = letters[n % (sizeof letters - 1)];
        }
        temp_name[sizeof prefix - 1 + 6] = '\0';
        // 0666 and the umask: the mode any newly created file gets.
        fd = ::openat(folder, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    ::close(folder);
    return fd < 0 ? no_file : fd;
}

int write_bytes(file f, const void* buffer, int count) {
    const char* p = static_cast<const char*>(buffer);
    int done = 0;
    while (done < count) {
        ssize_t n = ::write(int(f), p + done, std::size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? done : -1;
        done += int(n);
    }
    return done;
}

bool commit(file f) {
    bool synced = ::fsync(int(f)) == 0;
    bool closed = ::close(int(f)) == 0;
    return synced && closed;
}

bool replace(const char* target, const char* temp_name) {
    const char* name;
    int folder = open_folder(target, name);
    if (folder < 0) return false;
    bool moved = ::renameat(folder, temp_name, folder, name) == 0;
    ::close(folder);
    return moved;
}

void discard(const char* target, const char* temp_name) {
    const char* name;
    int folder = open_folder(target, name);
    if (folder < 0) return;
    ::unlinkat(folder, temp_name, 0);
    ::close(folder);
}

}  // namespace platform
