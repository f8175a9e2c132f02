// New files made beside a target and put in its place, for both programs'
// Windows backends, over ANSI (char) and wide (wchar_t) paths alike. Nothing
// here uses the heap.
#pragma once

#include <windows.h>

#include <cstddef>

namespace platform::beside {

// The longest temporary name: "~" and ten letters or digits. A temporary
// name is never longer than the target's own name either, so its path is
// never longer than the target's: a target that fits the path limit has
// room beside it.
constexpr std::size_t longest_name = 11;

// How many names a writer tries, in case runs that were killed left some.
constexpr int attempts = 64;

// The start of the last name in `path`, after its last backslash, slash or
// drive colon.
inline const wchar_t* last_name(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
    }
    return name;
}

inline bool same_name(const wchar_t* a, const wchar_t* b) { return lstrcmpiW(a, b) == 0; }

// A value that differs between runs and processes, for make_name.
inline DWORD seed() { return GetCurrentProcessId() * 2654435761u ^ GetTickCount(); }

// Writes the temporary name of `attempt` for a target whose last name is
// `target_name` into `name` (room for longest_name + 1): letters and digits,
// as long as the target's name up to longest_name, led by "~" wherever there
// is room for it. False when the target's name is empty, or when this
// attempt's name is the target's own, which the writer then skips.
template <class C>
bool make_name(const C* target_name, DWORD seed, int attempt, C* name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::size_t length = 0;
    while (length < longest_name && target_name[length] != C(0)) ++length;
    if (length == 0) return false;
    DWORD n = seed + DWORD(attempt) * 0x9E3779B9u;
    for (std::size_t i = 0; i < length; ++i, n /= sizeof letters - 1) name[i] = C(letters[n % (sizeof letters - 1)]);
    if (length > 1) name[0] = C('~');
    name[length] = C(0);
    return !same_name(name, target_name);
}

}  // namespace platform::beside
