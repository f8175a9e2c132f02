/* Test helper: starts a Windows program with a command line given byte for
 * byte, waits for it and exits with its exit code.
 *
 *   runcmd a EXE HEX     command line = the bytes HEX spells, CreateProcessA
 *   runcmd w EXE HEX     the same bytes read as UTF-8, CreateProcessW; EXE
 *                        and DIR of cwd are taken from the wide command
 *                        line, so that they too may lie outside the ANSI
 *                        code page
 *   runcmd acp           prints the ANSI code page of a program without a
 *                        manifest
 *   runcmd load DLL      loads DLL by LoadLibraryA with the search as it
 *                        comes; exit 0 when it loaded, 1 when not
 *
 * Options after HEX, in any order:
 *   hold PATH            this process holds PATH open for writing while the
 *                        child runs, sharing it for reading only
 *   lock PATH            the same, but open for reading (as a read-only file
 *                        can be)
 *   cwd DIR              the child starts in the working folder DIR
 *   gate DIR             before it starts the child, this process makes the
 *                        file DIR\ready-PID and waits until DIR\go exists, so
 *                        that several children can be let go at once
 *   ctrlc PATTERN        once a file matches PATTERN (FindFirstFile's
 *                        wildcards), a console Ctrl+C goes to the child,
 *                        which shares a console made for it
 *   kill PATTERN         the same, but the child is terminated once the
 *                        matching file holds at least one byte
 *
 * Hex keeps the bytes away from any quoting on the way in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <shellapi.h>

static BOOL WINAPI ignore_event(DWORD event) {
    (void)event;
    return TRUE;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "acp") == 0) {
        printf("%u\n", GetACP());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "load") == 0) return LoadLibraryA(argv[2]) != NULL ? 0 : 1;
    if (argc < 4 || argc % 2 != 0 || (argv[1][0] != 'a' && argv[1][0] != 'w')) {
        fprintf(stderr, "usage: runcmd a|w EXE HEX [hold|lock PATH] [cwd DIR] [gate DIR] [ctrlc|kill PATTERN] | runcmd acp | runcmd load DLL\n");
        return 200;
    }
    const char *hold = NULL, *folder = NULL, *gate = NULL, *ctrlc = NULL, *kill = NULL;
    DWORD hold_access = GENERIC_READ | GENERIC_WRITE;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "hold") == 0 || strcmp(argv[i], "lock") == 0) {
            hold = argv[i + 1];
            if (argv[i][0] == 'l') hold_access = GENERIC_READ;
        } else if (strcmp(argv[i], "cwd") == 0) {
            folder = argv[i + 1];
        } else if (strcmp(argv[i], "gate") == 0) {
            gate = argv[i + 1];
        } else if (strcmp(argv[i], "ctrlc") == 0) {
            ctrlc = argv[i + 1];
        } else if (strcmp(argv[i], "kill") == 0) {
            kill = argv[i + 1];
        } else {
            fprintf(stderr, "runcmd: unknown option %s\n", argv[i]);
            return 200;
        }
    }
    if (hold != NULL) {
        HANDLE held = CreateFileA(hold, hold_access, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (held == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "runcmd: cannot hold %s open\n", hold);
            return 203;
        }
    }
    size_t hex_length = strlen(argv[3]);
    char *line = calloc(hex_length / 2 + 1, 1);
    for (size_t i = 0; i + 1 < hex_length; i += 2) {
        int high = hex_value(argv[3][i]), low = hex_value(argv[3][i + 1]);
        if (high < 0 || low < 0) {
            fprintf(stderr, "runcmd: bad hex\n");
            return 201;
        }
        line[i / 2] = (char)(high << 4 | low);
    }

    if (gate != NULL) {
        char ready[MAX_PATH], go[MAX_PATH];
        snprintf(ready, sizeof ready, "%s\\ready-%lu", gate, (unsigned long)GetCurrentProcessId());
        snprintf(go, sizeof go, "%s\\go", gate);
        HANDLE mark = CreateFileA(ready, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (mark == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "runcmd: cannot make %s\n", ready);
            return 204;
        }
        CloseHandle(mark);
        while (GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES) Sleep(1);
    }

    if (ctrlc != NULL) {
        /* A console of this process's own, which the child shares; this
         * process lets the Ctrl+C pass. */
        FreeConsole();
        if (!AllocConsole()) {
            fprintf(stderr, "runcmd: no console\n");
            return 205;
        }
        SetConsoleCtrlHandler(NULL, FALSE);
        SetConsoleCtrlHandler(ignore_event, TRUE);
    }

    PROCESS_INFORMATION process;
    BOOL started;
    if (argv[1][0] == 'a') {
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        started = CreateProcessA(argv[2], line, NULL, NULL, FALSE, 0, NULL, folder, &startup, &process);
    } else {
        STARTUPINFOW startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        int wide_length = MultiByteToWideChar(CP_UTF8, 0, line, -1, NULL, 0);
        WCHAR *wide_line = calloc((size_t)wide_length + 1, sizeof(WCHAR));
        MultiByteToWideChar(CP_UTF8, 0, line, -1, wide_line, wide_length);
        // The wide form of this process's own arguments: EXE and DIR as
        // they were given, whatever the ANSI code page.
        int wide_argc = 0;
        WCHAR **wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_argc);
        if (wide_argv == NULL || wide_argc != argc) {
            fprintf(stderr, "runcmd: cannot read the wide arguments\n");
            return 200;
        }
        WCHAR *wide_exe = wide_argv[2];
        WCHAR *wide_folder = NULL;
        for (int i = 4; i + 1 < wide_argc; i += 2) {
            if (wcscmp(wide_argv[i], L"cwd") == 0) wide_folder = wide_argv[i + 1];
        }
        started = CreateProcessW(wide_exe, wide_line, NULL, NULL, FALSE, 0, NULL, wide_folder, &startup, &process);
    }
    if (!started) {
        fprintf(stderr, "runcmd: CreateProcess failed with %lu\n", (unsigned long)GetLastError());
        return 202;
    }
    const char *pattern = ctrlc != NULL ? ctrlc : kill;
    if (pattern != NULL) {
        WIN32_FIND_DATAA found;
        HANDLE search;
        while ((search = FindFirstFileA(pattern, &found)) == INVALID_HANDLE_VALUE ||
               (kill != NULL && found.nFileSizeHigh == 0 && found.nFileSizeLow == 0)) {
            if (search != INVALID_HANDLE_VALUE) FindClose(search);
            if (WaitForSingleObject(process.hProcess, 1) == WAIT_OBJECT_0) {
                fprintf(stderr, "runcmd: the child ended before %s appeared\n", pattern);
                return 206;
            }
        }
        FindClose(search);
        if (ctrlc != NULL) {
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        } else {
            TerminateProcess(process.hProcess, 9);
        }
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit %lu\n", (unsigned long)code);
    return (int)code;
}
