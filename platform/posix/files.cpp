// File operations over POSIX descriptors.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

file open_source(const char* path) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device that waits for
    // a carrier, must not hold the run.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return file_error;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return file_error;
    }
    return fd;
}

std::int64_t seek_from_end(file f, std::int64_t offset) {
    off_t position = ::lseek(int(f), off_t(offset), SEEK_END);
    return position < 0 ? file_error : std::int64_t(position);
}

int read(file f, void* buffer, int count) {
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

void close(file f) { ::close(int(f)); }

file create_beside(const char* target, char* temp_path) {
    static const char suffix[] = ".XXXXXX";
    std::size_t length = std::strlen(target);
    if (length == 0 || length + sizeof suffix > temp_path_size) return file_error;
    std::memcpy(temp_path, target, length);
    std::memcpy(temp_path + length, suffix, sizeof suffix);

    int fd = ::mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) return file_error;

    // mkostemp makes the file private to its owner; the URL file gets the
    // mode any newly created file would get. A file system without modes
    // refuses this, and the file is as good there.
    mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);
    return fd;
}

int write(file f, const void* buffer, int count) {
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

bool replace(const char* temp_path, const char* target) { return ::rename(temp_path, target) == 0; }

void remove(const char* path) { ::unlink(path); }

}  // namespace platform
