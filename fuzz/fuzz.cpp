/*
 * Ends a run at a broken property: the message goes to stderr first, then the text from the
 * target's context function if one is set, then the process aborts.
 */
#include "fuzz.h"

#include <cstdio>
#include <cstdlib>

#include "tests/unit/fake_platform.h"

namespace fuzz {

std::string (*context)() = nullptr;

void broken(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what.c_str());
    if (context != nullptr) std::fprintf(stderr, "%s", context().c_str());
    std::abort();
}

std::string platform_calls() {
    std::string text = "platform calls:\n";
    // A call can carry fuzzed paths, so it is escaped: a raw newline in one would read as a
    // further call.
    for (const std::string& call : fake::calls) text += "  " + show(call) + "\n";
    for (const std::string& call : fake::fired) text += "fault fired: " + call + "\n";
    for (const std::string& what : fake::misuse) text += "misuse: " + what + "\n";
    return text;
}

std::string show(const std::string& bytes) {
    std::string text = "\"";
    // Unsigned, so 0xE9 prints as \xe9; a negative char would widen to ffffffe9 and be cut to
    // \xff.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += char(c);
        } else {
            // Backslash, x, two hex digits and the terminating zero.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    return text + "\"";
}

}  // namespace fuzz
