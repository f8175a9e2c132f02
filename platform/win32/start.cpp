// Start-up on Windows. The argument text comes from the command line as the
// process received it, not from the C runtime's lpCmdLine or argv, whose
// quoting rules differ.
#include <windows.h>

#include "launcher/launcher.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    char* args = launcher::argument_text(GetCommandLineA());
    ExitProcess(UINT(launcher::entry(instance, nullptr, args, show)));
}
