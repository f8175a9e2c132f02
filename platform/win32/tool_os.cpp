// trailurl-tool's files on Windows. Paths are UTF-8: the program's manifest
// makes that its code page, so the ANSI calls take them as they are.
#include <windows.h>

#include <vector>

#include "platform/tool_os.h"

namespace platform::io {

namespace {

std::string reason(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) --length;
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length);
}

[[noreturn]] void fail(const std::string& path) { throw io_error(path, reason(GetLastError())); }

class handle {
public:
    explicit handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~handle() { reset(); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    HANDLE get() const { return h_; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

void seek(HANDLE h, std::uint64_t offset, const std::string& path) {
    LARGE_INTEGER distance;
    distance.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(h, distance, nullptr, FILE_BEGIN)) fail(path);
}

void write_all(HANDLE h, const char* data, std::size_t count, const std::string& path) {
    while (count > 0) {
        DWORD chunk = count > (1u << 30) ? (1u << 30) : DWORD(count);
        DWORD n = 0;
        if (!WriteFile(h, data, chunk, &n, nullptr) || n == 0) fail(path);
        data += n;
        count -= n;
    }
}

// The start of the last name in `path`.
std::size_t name_start(const std::string& path) {
    std::size_t at = path.find_last_of("\\/:");
    return at == std::string::npos ? 0 : at + 1;
}

}  // namespace

struct input::state {
    handle h;
};

struct output::state {
    std::string temp_path;
    handle h;
    bool committed = false;
};

input::input(const std::string& path) : path_(path), state_(std::make_unique<state>()) {
    // Shared for everything: an installer may hold its own file open.
    state_->h.reset(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (state_->h.get() == INVALID_HANDLE_VALUE) fail(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(state_->h.get(), &info)) fail(path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw io_error(path, "is a directory");
    if (GetFileType(state_->h.get()) != FILE_TYPE_DISK) throw io_error(path, "not a regular file");
    size_ = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
}

input::~input() = default;

void input::close() { state_->h.reset(); }

std::string input::read_at(std::uint64_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    seek(state_->h.get(), offset, path_);
    std::size_t done = 0;
    while (done < count) {
        DWORD chunk = count - done > (1u << 30) ? (1u << 30) : DWORD(count - done);
        DWORD n = 0;
        if (!ReadFile(state_->h.get(), &bytes[done], chunk, &n, nullptr)) fail(path_);
        if (n == 0) throw io_error(path_, "file changed while it was read");
        done += n;
    }
    return bytes;
}

output::output(const std::string& target, const input&) : target_(target), state_(std::make_unique<state>()) {
    std::size_t start = name_start(target);
    if (start == target.size()) throw io_error(target, "names a folder, not a file");
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    DWORD seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string temp = target.substr(0, start) + "~trailurl-tool-";
        DWORD n = seed + DWORD(attempt) * 0x9E3779B9u;
        for (int i = 0; i < 6; ++i, n /= sizeof letters - 1) temp += letters[n % (sizeof letters - 1)];
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            state_->h.reset(h);
            state_->temp_path = temp;
            return;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) fail(target);
    }
    throw io_error(target, "no free temporary name beside it");
}

output::~output() {
    if (!state_->committed && !state_->temp_path.empty()) {
        state_->h.reset();
        DeleteFileA(state_->temp_path.c_str());
    }
}

void output::copy_from(const input& from, std::uint64_t count) {
    std::vector<char> buffer(1 << 20);
    seek(from.state_->h.get(), 0, from.path());
    seek(state_->h.get(), 0, target_);
    std::uint64_t done = 0;
    while (done < count) {
        DWORD chunk = DWORD(count - done < buffer.size() ? count - done : buffer.size());
        DWORD n = 0;
        if (!ReadFile(from.state_->h.get(), buffer.data(), chunk, &n, nullptr)) fail(from.path());
        if (n == 0) throw io_error(from.path(), "file changed while it was read");
        write_all(state_->h.get(), buffer.data(), n, target_);
        done += n;
    }
}

void output::write_at(std::uint64_t offset, std::string_view bytes) {
    seek(state_->h.get(), offset, target_);
    write_all(state_->h.get(), bytes.data(), bytes.size(), target_);
}

void output::resize(std::uint64_t size) {
    seek(state_->h.get(), size, target_);
    if (!SetEndOfFile(state_->h.get())) fail(target_);
}

void output::commit() {
    if (!FlushFileBuffers(state_->h.get())) fail(target_);
    if (!CloseHandle(state_->h.release())) fail(target_);
    if (!MoveFileExA(state_->temp_path.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail(target_);
    }
    state_->committed = true;
}

namespace {

void print(DWORD which, std::string_view text, bool report) {
    HANDLE h = GetStdHandle(which);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(h, p, DWORD(left), &n, nullptr) || n == 0) {
            if (report) throw io_error("standard output", reason(GetLastError()));
            return;
        }
        p += n;
        left -= n;
    }
}

}  // namespace

void print_out(std::string_view text) { print(STD_OUTPUT_HANDLE, text, true); }

void print_error(std::string_view text) { print(STD_ERROR_HANDLE, text, false); }

}  // namespace platform::io
