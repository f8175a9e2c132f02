// trailurl-tool's files on Windows. Paths come as UTF-8 (the program's
// manifest makes that its code page, so the command line arrives so) and
// go to the wide calls.
#include "platform/tool_os.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/beside.h"
#include "platform/win32/system_library.h"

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

// `path` (UTF-8) for the wide calls. A long path gets the "\\?\" form,
// which the system then takes up to its own limit.
std::wstring wide(const std::string& path) {
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), nullptr, 0);
    if (length <= 0 && !path.empty()) throw io_error(path, "is not UTF-8");
    std::wstring text(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), text.data(), length);
    if (text.size() < MAX_PATH - beside::longest_name - 1 || text.rfind(L"\\\\?\\", 0) == 0) return text;
    DWORD full_length = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (full_length == 0) return text;
    std::wstring full(full_length, L'\0');
    full.resize(GetFullPathNameW(text.c_str(), full_length, full.data(), nullptr));
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The file that a symbolic link names, through any number of links; `path`
// itself for any other file. `shown` is the path as the user wrote it.
std::wstring resolve(const std::wstring& path, const std::string& shown) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            throw io_error(shown, "is a symbolic link to a file that is not there");
        }
        fail(shown);
    }
    DWORD length = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
    if (length == 0) fail(shown);
    std::wstring final_path(length, L'\0');
    length = GetFinalPathNameByHandleW(h.get(), final_path.data(), length, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= final_path.size()) fail(shown);
    final_path.resize(length);
    return final_path;
}

// The file's identity and what a change to it changes.
struct file_state {
    DWORD volume, index_high, index_low;
    std::uint64_t size;
    FILETIME written;
};

file_state state_of(HANDLE h, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) fail(path);
    return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
            std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow, info.ftLastWriteTime};
}

[[noreturn]] void changed(const std::string& path) { throw io_error(path, "file changed while it was read"); }

// Held while a result is put in place; a console's Ctrl+C or close waits
// for it, then ends the run, which removes a temporary file that is still
// marked for deletion.
CRITICAL_SECTION commit_lock;

BOOL WINAPI on_console_event(DWORD) {
    EnterCriticalSection(&commit_lock);
    return FALSE;
}

void watch_console() {
    static bool watching = false;
    if (watching) return;
    InitializeCriticalSection(&commit_lock);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    watching = true;
}

// Marks the open file for deletion when its last handle closes, or takes
// that mark back.
bool mark_for_deletion(HANDLE h, bool mark) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A security descriptor for a secret: its DACL, protected from what the
// folder would pass on, grants the user this process runs as, and no one
// else, everything but running the file. The security calls are
// advapi32.dll's, loaded from the system folder when a secret is written:
// the program's imports stay kernel32 and the C runtime.
class owner_only_descriptor {
public:
    explicit owner_only_descriptor(const std::string& path) {
        HMODULE advapi = load_system_library("advapi32.dll", path);
        const auto open_token = find<decltype(&OpenProcessToken)>(advapi, "OpenProcessToken", path);
        const auto token_information = find<decltype(&GetTokenInformation)>(advapi, "GetTokenInformation", path);
        const auto sid_length = find<decltype(&GetLengthSid)>(advapi, "GetLengthSid", path);
        const auto initialize_acl = find<decltype(&InitializeAcl)>(advapi, "InitializeAcl", path);
        const auto add_allowed = find<decltype(&AddAccessAllowedAce)>(advapi, "AddAccessAllowedAce", path);
        const auto initialize_descriptor =
            find<decltype(&InitializeSecurityDescriptor)>(advapi, "InitializeSecurityDescriptor", path);
        const auto set_dacl = find<decltype(&SetSecurityDescriptorDacl)>(advapi, "SetSecurityDescriptorDacl", path);
        const auto set_control =
            find<decltype(&SetSecurityDescriptorControl)>(advapi, "SetSecurityDescriptorControl", path);

        HANDLE raw_token = nullptr;
        if (!open_token(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) fail(path);
        handle token(raw_token);
        DWORD size = 0;
        token_information(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0) fail(path);
        user_.resize(size);
        if (!token_information(token.get(), TokenUser, user_.data(), size, &size)) fail(path);
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

        // The ACL's header, one ACE's header and mask, and the SID in place
        // of the ACE's first DWORD (as Microsoft documents the size).
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_length(sid);
        acl_.resize(acl_size);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!initialize_acl(acl, acl_size, ACL_REVISION) ||
            !add_allowed(acl, ACL_REVISION, FILE_ALL_ACCESS & ~FILE_EXECUTE, sid) ||
            !initialize_descriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !set_dacl(&descriptor_, TRUE, acl, FALSE) ||
            !set_control(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            fail(path);
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    owner_only_descriptor(const owner_only_descriptor&) = delete;
    owner_only_descriptor& operator=(const owner_only_descriptor&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    // advapi32.dll, from the system folder only.
    static HMODULE load_system_library(const char* name, const std::string& path) {
        HMODULE library = win32::load_system_library(name);
        if (library == nullptr) fail(path);
        return library;
    }

    template <typename F>
    static F find(HMODULE library, const char* name, const std::string& path) {
        F function = nullptr;
        if (!win32::find_function(library, name, function)) {
            throw io_error(path, std::string("advapi32.dll has no ") + name);
        }
        return function;
    }

    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
};

}  // namespace

struct input::state {
    handle h;
    std::wstring path;
    file_state opened;
    DWORD attributes = 0;
};

struct output::state {
    std::wstring target;
    std::wstring temp_path;
    handle h;
    DWORD attributes = 0;  // what the new file takes from the one it comes from
    bool committed = false;
    bool never_replace = false;
    bool owner_only = false;  // readable and writable by the user alone
};

input::input(const std::string& path) : path_(path), state_(std::make_unique<state>()) {
    state_->path = wide(path);
    // Shared for everything: an installer may hold its own file open.
    state_->h.reset(CreateFileW(state_->path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (state_->h.get() == INVALID_HANDLE_VALUE) fail(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(state_->h.get(), &info)) fail(path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw io_error(path, "is a directory");
    if (GetFileType(state_->h.get()) != FILE_TYPE_DISK) throw io_error(path, "not a regular file");
    state_->opened = state_of(state_->h.get(), path);
    state_->attributes = info.dwFileAttributes;
    size_ = state_->opened.size;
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
        if (n == 0) changed(path_);
        done += n;
    }
    return bytes;
}

void input::check_unchanged() const {
    const file_state& then = state_->opened;
    file_state now = state_of(state_->h.get(), path_);
    if (now.size != then.size || CompareFileTime(&now.written, &then.written) != 0) changed(path_);
    // Another file put in its place.
    handle named(CreateFileW(state_->path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (named.get() == INVALID_HANDLE_VALUE) changed(path_);
    file_state there = state_of(named.get(), path_);
    if (there.volume != then.volume || there.index_high != then.index_high || there.index_low != then.index_low) {
        changed(path_);
    }
}

output::output(const std::string& target, const input& like) : target_(target), state_(std::make_unique<state>()) {
    // Kept on the result: read-only, as POSIX keeps the permissions.
    create(like.state_->attributes & FILE_ATTRIBUTE_READONLY);
}

output::output(const std::string& target) : target_(target), state_(std::make_unique<state>()) { create(0); }

output::output(const std::string& target, never_replace how)
    : target_(target), state_(std::make_unique<state>()) {
    state_->never_replace = true;
    state_->owner_only = how.owner_only;
    create(0);
}

void output::create(std::uint32_t permissions) {
    const std::string& target = target_;
    state_->target = resolve(wide(target), target);
    const wchar_t* name = beside::last_name(state_->target.c_str());
    if (*name == L'\0') throw io_error(target, "names a folder, not a file");
    std::wstring folder(state_->target.c_str(), name);
    state_->attributes = permissions;
    // A secret's file has its own DACL from the start, so that it is never
    // readable by others, not even before it takes its name.
    std::unique_ptr<owner_only_descriptor> descriptor;
    if (state_->owner_only) descriptor = std::make_unique<owner_only_descriptor>(target);
    watch_console();

    DWORD seed = beside::seed();
    for (int attempt = 0; attempt < beside::attempts; ++attempt) {
        wchar_t temp_name[beside::longest_name + 1];
        if (!beside::make_name(name, seed, attempt, temp_name)) continue;
        std::wstring temp = folder + temp_name;
        // Shared for deletion only, so that commit can rename it while it
        // is still open. A console's Ctrl+C or close waits until the new
        // file is marked (or gone), so that it cannot end the run in between.
        EnterCriticalSection(&commit_lock);
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                               descriptor ? descriptor->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            state_->h.reset(h);
            state_->temp_path = temp;
            // Gone with its last handle until commit, however the run ends.
            bool marked = mark_for_deletion(h, true);
            DWORD error = GetLastError();
            if (!marked) {
                state_->h.reset();
                DeleteFileW(temp.c_str());
            }
            LeaveCriticalSection(&commit_lock);
            if (marked) return;
            SetLastError(error);
            fail(target);
        }
        DWORD error = GetLastError();
        LeaveCriticalSection(&commit_lock);
        SetLastError(error);
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) fail(target);
    }
    throw io_error(target, "no free temporary name beside it");
}

output::~output() {
    if (!state_->committed && !state_->temp_path.empty()) {
        state_->h.reset();
        DeleteFileW(state_->temp_path.c_str());
    }
}

namespace {

copy_progress progress = nullptr;

void tell(std::uint64_t done, std::uint64_t total) {
    if (progress != nullptr) progress(done, total);
}

}  // namespace

void set_copy_progress(copy_progress report) { progress = report; }

bool exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool error_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void output::copy_from(const input& from, std::uint64_t count) {
    std::vector<char> buffer(1 << 20);
    seek(from.state_->h.get(), 0, from.path());
    seek(state_->h.get(), 0, target_);
    std::uint64_t done = 0;
    if (count != 0) tell(0, count);
    while (done < count) {
        DWORD chunk = DWORD(count - done < buffer.size() ? count - done : buffer.size());
        DWORD n = 0;
        if (!ReadFile(from.state_->h.get(), buffer.data(), chunk, &n, nullptr)) fail(from.path());
        if (n == 0) changed(from.path());
        write_all(state_->h.get(), buffer.data(), n, target_);
        done += n;
        // Every 64 MiB, and at the end.
        if (done % (64u << 20) == 0 || done == count) tell(done, count);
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
    EnterCriticalSection(&commit_lock);
    bool moved = false;
    DWORD error = ERROR_SUCCESS;
    if (mark_for_deletion(state_->h.get(), false)) {
        // A read-only file is replaced only once it is no longer marked so;
        // the mark comes back should the replacement fail.
        DWORD old = GetFileAttributesW(state_->target.c_str());
        bool read_only = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY);
        if (read_only) SetFileAttributesW(state_->target.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
        // A secret never takes the place of a file: without
        // MOVEFILE_REPLACE_EXISTING the move fails where the name is taken.
        moved = MoveFileExW(state_->temp_path.c_str(), state_->target.c_str(),
                            state_->never_replace ? MOVEFILE_WRITE_THROUGH
                                                  : MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        error = GetLastError();
        if (!moved && read_only) SetFileAttributesW(state_->target.c_str(), old);
        if (!moved) mark_for_deletion(state_->h.get(), true);
    } else {
        error = GetLastError();
    }
    // FILE's read-only attribute goes on the result only once it is in
    // place: a read-only temporary file could be neither marked for deletion
    // nor deleted after a failed move.
    bool marked = true;
    if (moved && state_->attributes != 0) {
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = state_->attributes;
        marked = SetFileInformationByHandle(state_->h.get(), FileBasicInfo, &basic, sizeof basic) != 0;
        if (!marked) error = GetLastError();
    }
    state_->committed = moved;
    LeaveCriticalSection(&commit_lock);
    state_->h.reset();
    if (!moved && state_->never_replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
        throw io_error(target_, "exists already");
    }
    if (!moved) {
        SetLastError(error);
        fail(target_);
    }
    if (!marked) throw io_error(target_, "written, but not made read-only as FILE is: " + reason(error));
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
