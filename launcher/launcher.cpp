#include "launcher/launcher.h"

#include <cstring>

#include "launcher/modes.h"

namespace launcher {

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* argument_text(char* command_line) {
    char* p = command_line;
    while (is_blank(*p)) ++p;

    // The program's own name. Inside quotes only a tab ends it early; a quote
    // in an unquoted name is an ordinary byte.
    if (*p == '"') {
        ++p;
        while (*p != '"' && *p != '\t' && *p != '\0') ++p;
        if (*p == '"') ++p;
    } else {
        while (!is_blank(*p) && *p != '\0') ++p;
    }

    while (is_blank(*p)) ++p;
    return p;
}

int entry(char* command_line) {
    char* text = argument_text(command_line);
    std::size_t count = std::strlen(text);
    if (count == 0) return 0;

    char* slash = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] == '/') {
            slash = text + i;
            break;
        }
    }
    if (slash == nullptr) {
        launcher::redirect(text);
    } else {
        *slash = '\0';
        launcher::extract(text, slash + 1);
    }
    return 0;
}

int entry_args(int count, char** args) {
    if (count == 1) {
        launcher::redirect(args[0]);
    } else if (count == 2) {
        launcher::extract(args[0], args[1]);
    }
    return 0;
}

}  // namespace launcher
