// File operations over POSIX descriptors.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/launcher_os.h"
#include "platform/posix/beside.h"

namespace platform {

static_assert(temp_name_size == beside::name_size, "the launcher's buffer holds the temporary names");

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
    const char* name;
    int folder = beside::open_folder(target, name);
    if (folder < 0) return no_file;
    // 0666 and the umask: the mode any newly created file gets.
    int fd = beside::create(folder, temp_name, O_WRONLY, 0666);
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
    int folder = beside::open_folder(target, name);
    if (folder < 0) return false;
    bool moved = beside::replace(folder, temp_name, name);
    if (moved) {
        // The rename reaches the disk with the folder. A folder that cannot
        // be synced still holds the whole new file, as after any rename.
        int sync = beside::open_for_sync(folder);
        if (sync >= 0) {
            (void)::fsync(sync);
            ::close(sync);
        }
    }
    ::close(folder);
    return moved;
}

void discard(const char* target, const char* temp_name) {
    const char* name;
    int folder = beside::open_folder(target, name);
    if (folder < 0) return;
    ::unlinkat(folder, temp_name, 0);
    ::close(folder);
}

}  // namespace platform
