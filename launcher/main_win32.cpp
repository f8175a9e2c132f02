// Start-up on Windows. The argument text comes from the command line as the
// process received it, not from the C runtime's lpCmdLine or argv, whose
// quoting rules differ.
#include <windows.h>

#include "launcher/launcher.h"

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

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // First thing, before any library is loaded: the program sits in download
    // and install folders, where a DLL of a system name may lie beside it or
    // in the working folder. At start-up rather than where the box is shown,
    // so that it covers every later load whoever makes it (the box, the
    // shell, the runtime, Windows on the program's behalf), not only the three
    // the desktop code names. It costs one lookup in kernel32, which the
    // loader has mapped already with msvcrt, and loads nothing, so extraction
    // still loads no GUI library.
    search_libraries_in_system_folder_only();
    ExitProcess(UINT(launcher::entry(GetCommandLineA())));
}
