// Loading a library of the system and finding its functions, for the
// launcher and the tool alike: plain code over a fixed buffer, no
// exceptions, so that the launcher can take it as it is.
//
// A library is loaded from the system folder only, never from beside the
// program or the working folder: with LoadLibraryExW's
// LOAD_LIBRARY_SEARCH_SYSTEM32 (Windows 8 on, and Windows 7 with the update
// that added it); where that flag is not known, by the full path with
// LOAD_WITH_ALTERED_SEARCH_PATH, so that the libraries it imports are looked
// for in the system folder first as well.
#pragma once

#include <windows.h>

#include <cstring>

namespace platform::win32 {

// The library `name` (a file name such as "bcrypt.dll", at most 31
// characters), or nullptr (GetLastError says why) when the system folder
// holds none that loads. One copy of it serves every caller: the
// launcher's size counts.
[[gnu::noinline]] inline HMODULE load_system_library(const char* name) {
    constexpr DWORD search_system32 = 0x00000800;
    if (HMODULE library = LoadLibraryExA(name, nullptr, search_system32)) return library;
    char path[MAX_PATH + 32];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    path[length] = '\\';
    std::memcpy(path + length + 1, name, std::strlen(name) + 1);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Sets `function` to the function `name` of `library`; false when the
// library is not loaded or has no such function.
template <typename F>
bool find_function(HMODULE library, const char* name, F& function) {
    if (library == nullptr) return false;
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return function != nullptr;
}

}  // namespace platform::win32
