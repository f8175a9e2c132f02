// Start-up on POSIX systems. Every absolute path holds slashes here, so the
// mode follows from the number of arguments rather than from a slash.
#include "launcher/launcher.h"

int main(int argc, char** argv) { return launcher::entry_args(argc - 1, argv + 1); }
