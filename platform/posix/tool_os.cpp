// trailurl-tool's files on POSIX systems, with the fast copies Linux offers.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/tool_os.h"

namespace platform::io {

namespace {

[[noreturn]] void fail(const std::string& path) { throw io_error(path, std::strerror(errno)); }

// The folder of `path` and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    ~descriptor() { reset(); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void write_all(int fd, const char* data, std::size_t count, off_t offset, const std::string& path) {
    while (count > 0) {
        ssize_t n = ::pwrite(fd, data, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(path);
        data += n;
        count -= std::size_t(n);
        offset += n;
    }
}

}  // namespace

struct input::state {
    descriptor fd;
};

struct output::state {
    descriptor folder;
    std::string name;       // the target's name in its folder
    std::string temp_name;  // the new file's name until commit
    descriptor fd;
    bool committed = false;
};

input::input(const std::string& path) : path_(path), state_(std::make_unique<state>()) {
    // O_NONBLOCK: a FIFO without a writer must not hold the run; it is
    // refused below like every file that is not a regular one.
    state_->fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (state_->fd.get() < 0) fail(path);
    struct stat st;
    if (::fstat(state_->fd.get(), &st) != 0) fail(path);
    if (S_ISDIR(st.st_mode)) throw io_error(path, "is a directory");
    if (!S_ISREG(st.st_mode)) throw io_error(path, "not a regular file");
    int flags = ::fcntl(state_->fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(state_->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    size_ = std::uint64_t(st.st_size);
}

input::~input() = default;

void input::close() { state_->fd.reset(); }

std::string input::read_at(std::uint64_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(state_->fd.get(), &bytes[done], count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path_);
        if (n == 0) throw io_error(path_, "file changed while it was read");
        done += std::size_t(n);
    }
    return bytes;
}

output::output(const std::string& target, const input& like) : target_(target), state_(std::make_unique<state>()) {
    auto [folder, name] = split(target);
    if (name.empty()) throw io_error(target, "names a folder, not a file");
    state_->name = name;
    // Relative to the folder's descriptor: the rename lands in the folder
    // the file was made in, whatever happens to the path meanwhile.
    state_->folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (state_->folder.get() < 0) fail(folder);

    struct stat st;
    if (::fstat(like.state_->fd.get(), &st) != 0) fail(like.path());

    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long seed = (unsigned long)now.tv_nsec * 2654435761ul ^ (unsigned long)::getpid() << 20;
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string temp = ".trailurl-tool-";
        unsigned long n = seed + (unsigned long)attempt * 0x9E3779B97F4A7C15ul;
        for (int i = 0; i < 8; ++i, n /= sizeof letters - 1) temp += letters[n % (sizeof letters - 1)];
        int fd = ::openat(state_->folder.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            state_->fd.reset(fd);
            state_->temp_name = temp;
            break;
        }
        if (errno != EEXIST) fail(target);
    }
    if (state_->fd.get() < 0) throw io_error(target, "no free temporary name beside it");
    // The permissions of the file the new one is derived from. A file
    // system without them refuses this, and the file is as good there.
    (void)::fchmod(state_->fd.get(), st.st_mode & 07777);
}

output::~output() {
    if (!state_->committed && !state_->temp_name.empty()) {
        state_->fd.reset();
        ::unlinkat(state_->folder.get(), state_->temp_name.c_str(), 0);
    }
}

void output::copy_from(const input& from, std::uint64_t count) {
    int in = from.state_->fd.get(), out = state_->fd.get();
    if (count == 0) return;

    // A whole-file clone shares the blocks (btrfs, XFS); the bytes past
    // `count` are cut off again afterwards.
    if (::ioctl(out, FICLONE, in) == 0) {
        resize(count);
        return;
    }

    // Otherwise each extent of data, leaving the holes between them.
    std::vector<char> buffer;
    off_t at = 0, end = off_t(count);
    while (at < end) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) data = at;                // no hole reporting: all data
        if (data >= end) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        off_t source = data, target = data;
        while (source < hole) {
            ssize_t n = ::copy_file_range(in, &source, out, &target, std::size_t(hole - source), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) continue;
            if (n == 0) throw io_error(from.path(), "file changed while it was read");
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) fail(target_);
            // No kernel copy between these files: read and write.
            buffer.resize(1 << 20);
            while (source < hole) {
                std::size_t chunk = std::size_t(std::min<off_t>(hole - source, off_t(buffer.size())));
                ssize_t got = ::pread(in, buffer.data(), chunk, source);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) fail(from.path());
                if (got == 0) throw io_error(from.path(), "file changed while it was read");
                write_all(out, buffer.data(), std::size_t(got), target, target_);
                source += got;
                target += got;
            }
        }
        at = hole;
    }
    resize(count);
}

void output::write_at(std::uint64_t offset, std::string_view bytes) {
    write_all(state_->fd.get(), bytes.data(), bytes.size(), off_t(offset), target_);
}

void output::resize(std::uint64_t size) {
    if (::ftruncate(state_->fd.get(), off_t(size)) != 0) fail(target_);
}

void output::commit() {
    if (::fsync(state_->fd.get()) != 0) fail(target_);
    if (::close(state_->fd.release()) != 0) fail(target_);
    if (::renameat(state_->folder.get(), state_->temp_name.c_str(), state_->folder.get(), state_->name.c_str()) != 0) {
        fail(target_);
    }
    state_->committed = true;
    // The rename itself reaches the disk with the folder.
    (void)::fsync(state_->folder.get());
}

namespace {

// Writes all of `text` to the descriptor; false when that failed.
bool print(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

}  // namespace

void print_out(std::string_view text) {
    if (!print(1, text)) throw io_error("standard output", std::strerror(errno));
}

// Nothing is left to tell of a failure to report one.
void print_error(std::string_view text) { (void)print(2, text); }

}  // namespace platform::io
