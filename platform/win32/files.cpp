// File operations over Win32 handles.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

static HANDLE handle(file f) { return reinterpret_cast<HANDLE>(f); }

file open_source(const char* path) {
    // Share everything: a running installer may hold its own file open.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error;
    // Pipes, consoles and serial ports can wait forever on a read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return file_error;
    }
    return reinterpret_cast<file>(h);
}

std::int64_t seek_from_end(file f, std::int64_t offset) {
    LARGE_INTEGER distance;
    LARGE_INTEGER position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(handle(f), distance, &position, FILE_END)) return file_error;
    return position.QuadPart;
}

int read(file f, void* buffer, int count) {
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

void close(file f) { CloseHandle(handle(f)); }

file create_beside(const char* target, char* temp_path) {
    // target + ".tmp" + eight hex digits, tried under a few numbers in case
    // an earlier run left one behind.
    static const char digits[] = "0123456789abcdef";
    std::size_t length = std::strlen(target);
    if (length == 0 || length + 13 > temp_path_size) return file_error;
    std::memcpy(temp_path, target, length);
    std::memcpy(temp_path + length, ".tmp", 4);
    char* number = temp_path + length + 4;
    number[8] = '\0';

    DWORD seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
    for (int attempt = 0; attempt < 16; ++attempt) {
        DWORD n = seed + DWORD(attempt) * 0x9E3779B9u;
        for (int i = 7; i >= 0; --i, n >>= 4) number[i] = digits[n & 15];
        HANDLE h = CreateFileA(temp_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<file>(h);
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return file_error;
    }
    return file_error;
}

int write(file f, const void* buffer, int count) {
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

bool replace(const char* temp_path, const char* target) {
    return MoveFileExA(temp_path, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove(const char* path) { DeleteFileA(path); }

}  // namespace platform
