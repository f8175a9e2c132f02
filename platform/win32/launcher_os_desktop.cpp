// The confirmation box and the shell's "open" on Windows.
//
// user32, shell32 and ole32 are loaded here, at the point of use, from the
// system folder: extraction runs never load them, and no DLL of the same
// name beside the program or in the working folder is ever picked up. The
// libraries these load in turn come from the system folder through the
// search that start-up restricts (launcher/main_win32.cpp).
#include <windows.h>

#include <cstring>

#include "platform/launcher_os.h"

namespace platform {

namespace {

HMODULE load_system_library(const char* name) {
    char path[MAX_PATH + 32];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    std::size_t name_length = std::strlen(name);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    path[length] = '\\';
    std::memcpy(path + length + 1, name, name_length + 1);
    return LoadLibraryA(path);
}

template <typename F>
bool find(HMODULE library, const char* name, F& function) {
    if (library == nullptr) return false;
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return function != nullptr;
}

using message_box_fn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
using shell_execute_fn = HINSTANCE(WINAPI*)(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT);
using co_initialize_ex_fn = HRESULT(WINAPI*)(LPVOID, DWORD);

constexpr DWORD coinit_apartmentthreaded = 0x2;
constexpr DWORD coinit_disable_ole1dde = 0x4;

}  // namespace

bool confirm(const char* caption, const char* text) {
    message_box_fn message_box;
    if (!find(load_system_library("user32.dll"), "MessageBoxA", message_box)) return false;
    return message_box(nullptr, text, caption, MB_OKCANCEL) == IDOK;
}

void open_url(const char* url) {
    // The shell may hand the address to an extension that lives in COM.
    co_initialize_ex_fn co_initialize_ex;
    if (find(load_system_library("ole32.dll"), "CoInitializeEx", co_initialize_ex)) {
        co_initialize_ex(nullptr, coinit_apartmentthreaded | coinit_disable_ole1dde);
    }
    shell_execute_fn shell_execute;
    if (!find(load_system_library("shell32.dll"), "ShellExecuteA", shell_execute)) return;
    shell_execute(nullptr, "open", url, nullptr, nullptr, SW_SHOW);
}

}  // namespace platform
