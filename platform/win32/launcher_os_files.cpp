// File operations over Win32 handles.
#include <windows.h>

#include <cstring>

#include "platform/launcher_os.h"
#include "platform/win32/beside.h"

namespace platform {

namespace {

HANDLE handle(file f) { return reinterpret_cast<HANDLE>(f); }

// Room for a target's path and what the writer derives from it.
constexpr std::size_t path_size = 4096 + temp_name_size;

static_assert(beside::longest_name < temp_name_size, "the temporary name fits its buffer");

using beside::last_name;

// `target`'s folder, as the path text before its last name, followed by
// `name`; false when that does not fit `path`.
bool path_beside(const char* target, const char* name, char (&path)[path_size]) {
    std::size_t folder_length = std::size_t(last_name(target) - target);
    std::size_t name_length = std::strlen(name);
    if (folder_length + name_length + 1 > sizeof path) return false;
    std::memcpy(path, target, folder_length);
    std::memcpy(path + folder_length, name, name_length + 1);
    return true;
}

}  // namespace

file open_source(const char* path) {
    // Share everything: a running installer may hold its own file open.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
    const char* name = last_name(target);
    if (*name == '\0') return no_file;
    DWORD seed = beside::seed();
    for (int attempt = 0; attempt < beside::attempts; ++attempt) {
        if (!beside::make_name(name, seed, attempt, temp_name)) continue;
        char path[path_size];
        if (!path_beside(target, temp_name, path)) return no_file;
        HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    char path[path_size];
    if (!path_beside(target, temp_name, path)) return false;
    return MoveFileExA(path, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void discard(const char* target, const char* temp_name) {
    char path[path_size];
    if (path_beside(target, temp_name, path)) DeleteFileA(path);
}

}  // namespace platform
