// The file and console operations of trailurl-tool. One backend per
// platform implements them (platform/posix/tool_os.cpp,
// platform/win32/tool_os.cpp); the tool's own units see only this header,
// and tool_crypto.h for the cryptography.
//
// Unlike the launcher's layer, this one is ordinary C++: paths are
// std::string (UTF-8 on Windows, where the program's manifest makes that the
// code page), and every failure throws io_error naming the file.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::io {

// A failed operation on `path`; what() is the system's own reason.
struct io_error : std::runtime_error {
    io_error(std::string path, const std::string& reason) : std::runtime_error(reason), path(std::move(path)) {}
    std::string path;
};

// A regular file opened for reading. Anything else (a directory, a FIFO, a
// device) is refused, so that no read can wait.
class input {
public:
    explicit input(const std::string& path);
    ~input();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    const std::string& path() const { return path_; }

    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    // Exactly `count` bytes from `offset`; throws when the file does not
    // hold them (it shrank) or the read fails.
    std::string read_at(std::uint64_t offset, std::size_t count) const;

    // Throws io_error ("file changed while it was read") unless the file is
    // still the one that was opened, as it was then: the path names it, and
    // its size and times are the same. A job checks this after its last
    // read, so that what it read is one state of the file, not pieces of
    // two.
    void check_unchanged() const;

    // Closes the file before its destruction. Windows does not replace a
    // file that is still open, so a job closes its input before it puts the
    // output in its place.
    void close();

    struct state;

private:
    std::string path_;
    std::uint64_t size_ = 0;
    std::unique_ptr<state> state_;
    friend class output;
};

// A new file that takes the place of `target` in one step. It is made
// beside the target, with the permissions of the file it is derived from;
// commit() forces it to disk and renames it over the target. Destroyed
// without commit(), or when the run is interrupted, it is removed again, and
// the target never changed. A target that is a symbolic link stays one: the
// file it names is replaced, and a link to nothing is refused.
class output {
public:
    // `like` gives the new file its permissions.
    output(const std::string& target, const input& like);
    // A file derived from none: the permissions a new file gets (on POSIX
    // systems 0666 less the umask; on Windows not read-only).
    explicit output(const std::string& target);
    // A file that commit() gives its name only where nothing has that name
    // yet: it never replaces a file, and throws io_error ("exists already")
    // instead. With `owner_only`, for a secret, only its owner may read or
    // write it (on POSIX systems mode 0600; on Windows a protected DACL that
    // grants the user alone, nothing inherited from the folder); else it
    // gets what a new file gets.
    struct never_replace {
        bool owner_only;
    };
    output(const std::string& target, never_replace how);
    ~output();
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    // Copies the first `count` bytes of `from` to the start of this file.
    // Keeps holes, and shares the data blocks where the file system can.
    void copy_from(const input& from, std::uint64_t count);

    // Writes `bytes` at `offset`, extending the file if needed.
    void write_at(std::uint64_t offset, std::string_view bytes);

    // Makes the size exactly `size` bytes.
    void resize(std::uint64_t size);

    // Forces the data to disk, closes the file, renames it over the target
    // and forces the folder to disk. Throws on any failure: before the rename
    // the target stays as it was; a failed sync of the folder comes after it,
    // and the target then holds the whole result (the error says so).
    void commit();

    struct state;

private:
    // Makes the new file beside the target, with `permissions` (POSIX mode
    // bits, or Windows attributes to keep).
    void create(std::uint32_t permissions);

    std::string target_;
    std::unique_ptr<state> state_;
};

// Whether anything (a file, a folder, a link to nothing) has the name
// `path`. False when that cannot be told.
bool exists(const std::string& path);

// What a copy tells of its progress: `done` of `total` bytes, once as it
// begins (done 0), after each piece of at most 64 MiB, and once as it ends
// (done == total). The driver sets it; by default nothing is told.
using copy_progress = void (*)(std::uint64_t done, std::uint64_t total);
void set_copy_progress(copy_progress report);

// Whether standard error is a terminal (on Windows, a console).
bool error_is_terminal();

// Writes to standard output and standard error, byte for byte (no line-end
// translation).
void print_out(std::string_view text);
void print_error(std::string_view text);

}  // namespace platform::io
