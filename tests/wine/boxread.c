/* Test helper: waits for a message box on the desktop and prints what the
 * box itself holds, read back from its windows, one line each:
 *
 *   caption HEX      the box's title, as UTF-8 (hex)
 *   text HEX         the text of each static control that shows text
 *   exstyle HEX      the box's extended window style
 *   textstyle HEX    the style of that static control
 *
 *   boxread SECONDS  gives up (exit 1) when no box came within SECONDS
 *
 * A message box is a top-level, visible window of the dialog class with an
 * OK button (IDOK). Hex keeps the bytes away from any console code page. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static HWND found;

static BOOL CALLBACK look(HWND window, LPARAM unused) {
    wchar_t name[16];
    (void)unused;
    if (!IsWindowVisible(window) || !GetClassNameW(window, name, 16) || lstrcmpW(name, L"#32770") != 0) return TRUE;
    if (GetDlgItem(window, IDOK) == NULL) return TRUE;
    found = window;
    return FALSE;
}

static void print_hex(const char* label, const wchar_t* text) {
    char utf8[16384];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
    printf("%s ", label);
    for (int i = 0; i + 1 < n; ++i) printf("%02x", (unsigned char)utf8[i]);
    printf("\n");
}

static BOOL CALLBACK child(HWND window, LPARAM unused) {
    wchar_t name[16], text[8192];
    (void)unused;
    if (!GetClassNameW(window, name, 16) || lstrcmpiW(name, L"Static") != 0) return TRUE;
    if (GetWindowTextW(window, text, 8192) == 0) return TRUE;
    print_hex("text", text);
    printf("textstyle %lx\n", (unsigned long)GetWindowLongW(window, GWL_STYLE));
    return TRUE;
}

int main(int argc, char** argv) {
    wchar_t caption[8192];
    DWORD waited = 0, limit = argc > 1 ? (DWORD)atoi(argv[1]) * 1000 : 30000;
    while (EnumWindows(look, 0), found == NULL) {
        if (waited >= limit) return 1;
        Sleep(50);
        waited += 50;
    }
    GetWindowTextW(found, caption, 8192);
    print_hex("caption", caption);
    printf("exstyle %lx\n", (unsigned long)GetWindowLongW(found, GWL_EXSTYLE));
    EnumChildWindows(found, child, 0);
    fflush(stdout);
    return 0;
}
