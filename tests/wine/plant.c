/* Test fixture: a DLL that stands in for a system DLL of the same name, as
 * one planted in a download folder would. Whenever a process loads it, it
 * leaves a marker file beside itself, named after itself plus ".ran", that
 * holds the path of the process's program. It exports nothing: a caller that
 * went on to use it would fail, but by then its code has run. */
#include <string.h>
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char marker[MAX_PATH + 8], program[MAX_PATH];
    DWORD length = GetModuleFileNameA(instance, marker, MAX_PATH);
    DWORD program_length = GetModuleFileNameA(NULL, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    memcpy(marker + length, ".ran", 5);
    HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(file, program, program_length, &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}
