// File operations over Win32 handles. Paths arrive as the bytes that the
// start-up made of the UTF-16 command line (platform/win32/utf8.h); each
// call turns them back into that UTF-16 and uses the wide file call, so that
// a name outside the ANSI code page works on every Windows.
#include <windows.h>

#include <cstring>

#include "platform/launcher_os.h"
#include "platform/win32/beside.h"
#include "platform/win32/utf8.h"

namespace platform {

namespace {

HANDLE handle(file f) { return reinterpret_cast<HANDLE>(f); }

// Room, in UTF-16 units, for a target's path and what the writer derives
// from it. A path of n bytes never has more than n units.
constexpr std::size_t path_size = 4096 + temp_name_size;

static_assert(beside::longest_name < temp_name_size, "the temporary name fits its buffer");

// `path` in UTF-16; false when it is not the start-up's kind of bytes or does
// not fit.
bool wide(const char* path, wchar_t (&out)[path_size]) { return utf8::to_utf16(path, out, path_size); }

// The folder of the UTF-16 `target`, as the text before its last name,
// followed by `name` (letters and digits); false when that does not fit
// `path`.
bool path_beside(const wchar_t* target, const char* name, wchar_t (&path)[path_size]) {
    std::size_t folder_length = std::size_t(beside::last_name(target) - target);
    std::size_t name_length = std::strlen(name);
    if (folder_length + name_length + 1 > path_size) return false;
    std::memcpy(path, target, folder_length * sizeof(wchar_t));
    for (std::size_t i = 0; i <= name_length; ++i) path[folder_length + i] = wchar_t(name[i]);
    return true;
}

}  // namespace

file open_source(const char* path) {
    wchar_t wide_path[path_size];
    if (!wide(path, wide_path)) return no_file;
    // Share everything: a running installer may hold its own file open.
    HANDLE h = CreateFileW(wide_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return no_file;
    // Pipes, consoles and serial ports can wait forever on a read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return no_file;
    }
    return reinterpret_cast<file>(h);
}

std::int64_t seek_from_end(file f, std::int64_t offset) {
    LARGE_INTEGER distance;
    LARGE_INTEGER position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(handle(f), distance, &position, FILE_END)) return seek_error;
    return position.QuadPart;
}

std::int64_t seek_from_start(file f, std::int64_t position) {
    if (position < 0) return seek_error;
    LARGE_INTEGER distance;
    LARGE_INTEGER at;
    distance.QuadPart = position;
    if (!SetFilePointerEx(handle(f), distance, &at, FILE_BEGIN)) return seek_error;
    return at.QuadPart;
}

int read_bytes(file f, void* buffer, int count) {
    char* p = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!ReadFile(handle(f), p + done, DWORD(count - done), &n, nullptr)) return done > 0 ? done : -1;
        if (n == 0) break;
        done += int(n);
    }
    return done;
}

void close_file(file f) { CloseHandle(handle(f)); }

file create_beside(const char* target, char (&temp_name)[temp_name_size]) {
    wchar_t wide_target[path_size];
    if (!wide(target, wide_target)) return no_file;
    const wchar_t* name = beside::last_name(wide_target);
    if (*name == L'\0') return no_file;
    DWORD seed = beside::seed();
    wchar_t wide_name[temp_name_size];
    for (int attempt = 0; attempt < beside::attempts; ++attempt) {
        if (!beside::make_name(name, seed, attempt, wide_name)) continue;
        // Letters and digits only, so each unit is its own byte.
        for (std::size_t i = 0; i == 0 || wide_name[i - 1] != L'\0'; ++i) temp_name[i] = char(wide_name[i]);
        wchar_t path[path_size];
        if (!path_beside(wide_target, temp_name, path)) return no_file;
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<file>(h);
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return no_file;
    }
    return no_file;
}

int write_bytes(file f, const void* buffer, int count) {
    const char* p = static_cast<const char*>(buffer);
    int done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!WriteFile(handle(f), p + done, DWORD(count - done), &n, nullptr) || n == 0) {
            return done > 0 ? done : -1;
        }
        done += int(n);
    }
    return done;
}

bool commit(file f) {
    bool flushed = FlushFileBuffers(handle(f)) != 0;
    bool closed = CloseHandle(handle(f)) != 0;
    return flushed && closed;
}

bool replace(const char* target, const char* temp_name) {
    wchar_t wide_target[path_size];
    wchar_t path[path_size];
    if (!wide(target, wide_target) || !path_beside(wide_target, temp_name, path)) return false;
    return MoveFileExW(path, wide_target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void discard(const char* target, const char* temp_name) {
    wchar_t wide_target[path_size];
    wchar_t path[path_size];
    if (wide(target, wide_target) && path_beside(wide_target, temp_name, path)) DeleteFileW(path);
}

}  // namespace platform
