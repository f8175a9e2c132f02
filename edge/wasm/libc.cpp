// The few C library functions that the format unit calls, or that the
// compiler may call for copies and fills, for the WebAssembly build, which
// links no C library. Plain loops: the inputs are a few hundred bytes.
#include <cstring>

extern "C" {

int memcmp(const void* a, const void* b, size_t count) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void* memchr(const void* bytes, int c, size_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        if (p[i] == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p + i);
    }
    return nullptr;
}

// Volatile stores, so that the compiler does not turn these loops into
// calls of themselves.
void* memcpy(void* to, const void* from, size_t count) {
    volatile unsigned char* t = static_cast<unsigned char*>(to);
    const unsigned char* f = static_cast<const unsigned char*>(from);
    for (size_t i = 0; i < count; ++i) t[i] = f[i];
    return to;
}

void* memset(void* to, int c, size_t count) {
    volatile unsigned char* t = static_cast<unsigned char*>(to);
    for (size_t i = 0; i < count; ++i) t[i] = static_cast<unsigned char>(c);
    return to;
}

char* strchr(const char* text, int c) {
    for (;; ++text) {
        if (*text == static_cast<char>(c)) return const_cast<char*>(text);
        if (*text == '\0') return nullptr;
    }
}

size_t strcspn(const char* text, const char* stops) {
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        for (const char* s = stops; *s != '\0'; ++s) {
            if (text[n] == *s) return n;
        }
    }
    return n;
}

int strcmp(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // extern "C"
