// Start-up on Windows. The process starts in trailurl_start, the exe's entry
// point, not in the C runtime's start-up: the launcher uses nothing that the
// runtime sets up (no arguments it splits, no constructors, no stdio, no
// thread-local data), only a few of its string functions, which need no set-up.
// The argument text comes from the command line as the process received it,
// in UTF-16 (GetCommandLineW), so that it does not depend on the code page.
#include <windows.h>

#include "launcher/launcher.h"
#include "launcher/modes.h"
#include "platform/win32/box.h"
#include "platform/win32/utf8.h"

static_assert(launcher::box_size <= platform::box_units, "the Windows box takes the longest texts the launcher renders");

namespace {

// kernel32's SetDefaultDllDirectories, present from Windows 8 on and on
// Windows 7 with the update that added it.
using set_default_dll_directories_fn = BOOL(WINAPI*)(DWORD);
constexpr DWORD load_library_search_system32 = 0x00000800;

// Makes the system folder the only place searched for every library that the
// process loads from now on and for the libraries those import in turn; a
// library loaded by its full path is still taken from that path. Loads no
// library itself. Does nothing on a Windows without the function: there only
// the full system-folder paths of the desktop code keep its own loads safe.
void search_libraries_in_system_folder_only() {
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    if (kernel32 == nullptr) return;
    auto set_default_dll_directories = reinterpret_cast<set_default_dll_directories_fn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (set_default_dll_directories != nullptr) set_default_dll_directories(load_library_search_system32);
}

// The command line as bytes (platform/win32/utf8.h), which the file calls
// turn back into the same UTF-16: room for the longest one Windows passes,
// 32,767 units. Static, so that the stack holds none of it, and in .bss by
// name, as -fdata-sections would give it a section the file holds.
__attribute__((section(".bss"))) char command_line[32768 * platform::utf8::bytes_per_unit];

}  // namespace

extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void trailurl_start() {
    // Before any library is loaded, so that it covers every later load
    // whoever makes it, and loads nothing itself.
    search_libraries_in_system_folder_only();
    // A command line that does not fit runs no mode.
    if (!platform::utf8::from_utf16(GetCommandLineW(), command_line, sizeof command_line)) ExitProcess(0);
    ExitProcess(UINT(launcher::entry(command_line)));
}
