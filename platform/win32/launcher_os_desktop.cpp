// The confirmation box, the shell's "open" and the check of a signed address
// on Windows.
//
// user32, shell32, ole32 and bcrypt are loaded here, at the point of use, from the
// system folder (system_library.h): extraction runs never load them, and no
// DLL of the same name beside the program or in the working folder is ever
// picked up. The libraries these load in turn come from the system folder
// through the search that start-up restricts (launcher/main_win32.cpp). The
// signature is checked as the tool checks it (bcrypt.h).
#include <windows.h>

#include <cstring>

#include "platform/launcher_os.h"
#include "platform/win32/bcrypt.h"
#include "platform/win32/box.h"
#include "platform/win32/languages.h"
#include "platform/win32/system_library.h"
#include "platform/win32/utf8.h"

namespace platform {

namespace {

using win32::find_function;
using win32::load_system_library;

using message_box_fn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
using message_box_w_fn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
using shell_execute_fn = HINSTANCE(WINAPI*)(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT);
using co_initialize_ex_fn = HRESULT(WINAPI*)(LPVOID, DWORD);

constexpr DWORD coinit_apartmentthreaded = 0x2;
constexpr DWORD coinit_disable_ole1dde = 0x4;

bool is_ascii(const char* text) {
    for (; *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool confirm(const char* caption, const char* text, bool right_to_left) {
    HMODULE user32 = load_system_library("user32.dll");
    // ASCII read left to right through the box of old, as the built-in
    // German texts always went; any other text as UTF-16.
    if (!right_to_left && is_ascii(caption) && is_ascii(text)) {
        message_box_fn message_box;
        if (!find_function(user32, "MessageBoxA", message_box)) return false;
        return message_box(nullptr, text, caption, MB_OKCANCEL) == IDOK;
    }

    // Both as UTF-16, back to back: one unit for each byte is enough.
    wchar_t wide[box_units];
    if (!utf8::to_utf16(caption, wide, box_units)) return false;
    std::size_t caption_units = 0;
    while (wide[caption_units] != L'\0') ++caption_units;
    wchar_t* wide_text = wide + caption_units + 1;
    if (!utf8::to_utf16(text, wide_text, box_units - caption_units - 1)) return false;

    message_box_w_fn message_box;
    if (!find_function(user32, "MessageBoxW", message_box)) return false;
    const UINT style = MB_OKCANCEL | (right_to_left ? MB_RTLREADING | MB_RIGHT : 0);
    return message_box(nullptr, wide_text, wide, style) == IDOK;
}

bool user_language(char (&code)[2]) {
    // The language of the user's interface, in which Windows labels the
    // box's buttons.
    return language_of(GetUserDefaultUILanguage(), code);
}

void open_url(const char* url) {
    // The shell may hand the address to an extension that lives in COM.
    co_initialize_ex_fn co_initialize_ex;
    if (find_function(load_system_library("ole32.dll"), "CoInitializeEx", co_initialize_ex)) {
        co_initialize_ex(nullptr, coinit_apartmentthreaded | coinit_disable_ole1dde);
    }
    shell_execute_fn shell_execute;
    if (!find_function(load_system_library("shell32.dll"), "ShellExecuteA", shell_execute)) return;
    shell_execute(nullptr, "open", url, nullptr, nullptr, SW_SHOW);
}

bool verify_signature(const unsigned char* public_key, const unsigned char* message, std::size_t length,
                      const unsigned char* signature) {
    return bcrypt::p256_verify(public_key, message, length, signature);
}

}  // namespace platform
