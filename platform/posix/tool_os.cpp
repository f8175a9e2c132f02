// trailurl-tool's files on POSIX systems, with the fast copies and unnamed
// files of fast_files.h where the system has them.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/posix/beside.h"
#include "platform/posix/fast_files.h"
#include "platform/tool_os.h"

namespace platform::io {

namespace {

[[noreturn]] void fail(const std::string& path) { throw io_error(path, std::strerror(errno)); }

[[noreturn]] void changed(const std::string& path) { throw io_error(path, "file changed while it was read"); }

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

// Where the data at or after `at` begins, and where the hole after it
// does. -1 with errno set (ENXIO: no data before the end) where the system
// reports no holes, which then counts as data throughout.
off_t next_data(int fd, off_t at) {
#ifdef SEEK_DATA
    return ::lseek(fd, at, SEEK_DATA);
#else
    (void)fd, (void)at;
    errno = EINVAL;
    return -1;
#endif
}

off_t next_hole(int fd, off_t at) {
#ifdef SEEK_HOLE
    return ::lseek(fd, at, SEEK_HOLE);
#else
    (void)fd, (void)at;
    errno = EINVAL;
    return -1;
#endif
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file that `path` names when it is a symbolic link (through any
// number of them), else `path` itself.
std::string resolve(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        if (errno == ENOENT) throw io_error(path, "is a symbolic link to a file that is not there");
        fail(path);
    }
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// The signals that end a run from outside. Until commit, the new file has
// no name where the system makes unnamed files; elsewhere these remove it
// before the run ends, and around the rename they wait until it is done.
const int interrupts[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The named temporary file to remove should the run be interrupted.
volatile sig_atomic_t armed = 0;
int armed_folder = -1;
char armed_name[beside::name_size];

extern "C" void remove_and_end(int number) {
    if (armed) ::unlinkat(armed_folder, armed_name, 0);
    // Ends the run as the signal would have, now that nothing is left.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

void arm(int folder, const char* name) {
    armed_folder = folder;
    std::memcpy(armed_name, name, sizeof armed_name);
    armed = 1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    for (int s : interrupts) sigaddset(&action.sa_mask, s);
    for (int s : interrupts) {
        struct sigaction before;
        // A signal the caller ignores stays ignored.
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) ::sigaction(s, &action, nullptr);
    }
}

void disarm() { armed = 0; }

// Holds the interrupts back while it lives.
class interrupts_held {
public:
    interrupts_held() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : interrupts) sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &before_);
    }
    ~interrupts_held() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

private:
    sigset_t before_;
};

}  // namespace

struct input::state {
    descriptor fd;
    struct stat opened;  // the file as it was opened
};

struct output::state {
    std::string path;       // the file that is replaced: the target, or what it links to
    descriptor folder;
    descriptor folder_to_sync;   // the folder again, for fsync; -1 where it cannot be read
    const char* name = nullptr;  // the last name of `path`
    char temp_name[beside::name_size] = "";  // the new file's name, once it has one
    descriptor fd;
    bool committed = false;
    bool never_replace = false;
};

input::input(const std::string& path) : path_(path), state_(std::make_unique<state>()) {
    // O_NONBLOCK: a FIFO without a writer must not hold the run; it is
    // refused below like every file that is not a regular one.
    state_->fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (state_->fd.get() < 0) fail(path);
    struct stat& st = state_->opened;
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
        if (n == 0) changed(path_);
        done += std::size_t(n);
    }
    return bytes;
}

void input::check_unchanged() const {
    const struct stat& then = state_->opened;
    struct stat now, named;
    if (::fstat(state_->fd.get(), &now) != 0) fail(path_);
    // Written to (the modification time), cut or grown (the size), or
    // changed in any other way (the change time, which no program can set).
    if (now.st_size != then.st_size || !same_time(now.st_mtim, then.st_mtim) ||
        !same_time(now.st_ctim, then.st_ctim)) {
        changed(path_);
    }
    // Another file put in its place.
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != then.st_dev || named.st_ino != then.st_ino) {
        changed(path_);
    }
}

output::output(const std::string& target, const input& like) : target_(target), state_(std::make_unique<state>()) {
    struct stat st;
    if (::fstat(like.state_->fd.get(), &st) != 0) fail(like.path());
    create(st.st_mode & 07777);
}

output::output(const std::string& target) : target_(target), state_(std::make_unique<state>()) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    create(0666 & ~mask);
}

output::output(const std::string& target, never_replace how)
    : target_(target), state_(std::make_unique<state>()) {
    state_->never_replace = true;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    create(how.owner_only ? 0600 : 0666 & ~mask);
}

void output::create(std::uint32_t permissions) {
    const std::string& target = target_;
    state_->path = resolve(target);
    state_->folder.reset(beside::open_folder(state_->path.c_str(), state_->name));
    if (state_->folder.get() < 0) {
        if (errno == EISDIR) throw io_error(target, "names a folder, not a file");
        fail(target);
    }
    // Opened before anything is written, so that a failure here leaves
    // nothing. A folder that may be written but not read cannot be synced:
    // the result is put in place without it, as in any folder before.
    state_->folder_to_sync.reset(beside::open_for_sync(state_->folder.get()));
    if (state_->folder_to_sync.get() < 0 && errno != EACCES) fail(target);

    // Unnamed until commit where the file system can: then nothing is left
    // however the run ends.
    int fd = fast_files::create_unnamed(state_->folder.get(), 0600);
    if (fd < 0) {
        fd = beside::create(state_->folder.get(), state_->temp_name, O_RDWR, 0600);
        if (fd < 0) fail(target);
        arm(state_->folder.get(), state_->temp_name);
    }
    state_->fd.reset(fd);
    // The permissions of the file the new one is derived from. A file
    // system without them refuses this, and the file is as good there.
    (void)::fchmod(state_->fd.get(), static_cast<mode_t>(permissions));
}

output::~output() {
    if (!state_->committed && state_->temp_name[0] != '\0') {
        state_->fd.reset();
        ::unlinkat(state_->folder.get(), state_->temp_name, 0);
    }
    disarm();
}

namespace {

copy_progress progress = nullptr;

void tell(std::uint64_t done, std::uint64_t total) {
    if (progress != nullptr) progress(done, total);
}

// The most that one kernel copy or read-and-write loop takes before the
// copy tells its progress.
constexpr off_t piece = off_t(64) << 20;

}  // namespace

void set_copy_progress(copy_progress report) { progress = report; }

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool error_is_terminal() { return ::isatty(2) == 1; }

void output::copy_from(const input& from, std::uint64_t count) {
    int in = from.state_->fd.get(), out = state_->fd.get();
    if (count == 0) return;
    tell(0, count);

    // A whole-file clone shares the blocks (btrfs, XFS); the bytes past
    // `count` are cut off again afterwards. A file that holds fewer bytes
    // than planned was cut short meanwhile.
    if (fast_files::clone(in, out)) {
        struct stat st;
        if (::fstat(out, &st) != 0) fail(target_);
        if (std::uint64_t(st.st_size) < count) changed(from.path());
        resize(count);
        tell(count, count);
        return;
    }

    // Otherwise each extent of data, leaving the holes between them.
    std::vector<char> buffer;
    off_t at = 0, end = off_t(count);
    while (at < end) {
        off_t data = next_data(in, at);
        if (data < 0 && errno == ENXIO) {
            // Only a hole is left, or the file ends before the planned end.
            struct stat st;
            if (::fstat(in, &st) != 0) fail(from.path());
            if (st.st_size < end) changed(from.path());
            break;
        }
        if (data < 0) data = at;  // no hole reporting: all data
        if (data >= end) break;
        off_t hole = next_hole(in, data);
        if (hole < 0 || hole > end) hole = end;
        off_t source = data, target = data;
        tell(std::uint64_t(data), count);
        while (source < hole) {
            ssize_t n = fast_files::copy_range(in, &source, out, &target, std::size_t(std::min(hole - source, piece)));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                tell(std::uint64_t(source), count);
                continue;
            }
            if (n == 0) changed(from.path());
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) fail(target_);
            // No kernel copy between these files: read and write.
            buffer.resize(1 << 20);
            while (source < hole) {
                std::size_t chunk = std::size_t(std::min<off_t>(hole - source, off_t(buffer.size())));
                ssize_t got = ::pread(in, buffer.data(), chunk, source);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) fail(from.path());
                if (got == 0) changed(from.path());
                write_all(out, buffer.data(), std::size_t(got), target, target_);
                source += got;
                target += got;
                if (source % piece < got) tell(std::uint64_t(source), count);
            }
        }
        at = hole;
    }
    resize(count);
    tell(count, count);
}

void output::write_at(std::uint64_t offset, std::string_view bytes) {
    write_all(state_->fd.get(), bytes.data(), bytes.size(), off_t(offset), target_);
}

void output::resize(std::uint64_t size) {
    if (::ftruncate(state_->fd.get(), off_t(size)) != 0) fail(target_);
}

void output::commit() {
    if (::fsync(state_->fd.get()) != 0) fail(target_);
    {
        // Named and renamed with the interrupts held back: a run ended
        // meanwhile ends once the target is whole, with no name left over.
        interrupts_held held;
        if (state_->temp_name[0] == '\0') {
            if (!fast_files::name_unnamed(state_->fd.get(), state_->folder.get(), state_->temp_name)) fail(target_);
            arm(state_->folder.get(), state_->temp_name);
        }
        if (::close(state_->fd.release()) != 0) fail(target_);
        if (state_->never_replace) {
            // A second name for the new file, which link() gives only where
            // there is none; then the temporary name goes.
            if (::linkat(state_->folder.get(), state_->temp_name, state_->folder.get(), state_->name, 0) != 0) {
                if (errno == EEXIST) throw io_error(target_, "exists already");
                fail(target_);
            }
            (void)::unlinkat(state_->folder.get(), state_->temp_name, 0);
        } else if (!beside::replace(state_->folder.get(), state_->temp_name, state_->name)) {
            fail(target_);
        }
        state_->committed = true;
        disarm();
    }
    // The rename itself reaches the disk with the folder. Should that fail,
    // the target already holds the whole result: the run fails and says so.
    if (state_->folder_to_sync.get() >= 0 && ::fsync(state_->folder_to_sync.get()) != 0) {
        throw io_error(target_, std::string("written, but its folder could not be synced to disk: ") +
                                    std::strerror(errno));
    }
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
