// The confirmation box, the shell's "open" and the check of a signed address
// on Windows.
//
// user32, shell32, ole32 and bcrypt are loaded here, at the point of use, from the
// system folder: extraction runs never load them, and no DLL of the same
// name beside the program or in the working folder is ever picked up. The
// libraries these load in turn come from the system folder through the
// search that start-up restricts (launcher/main_win32.cpp).
#include <windows.h>

#include <cstring>

#include "platform/launcher_os.h"
#include "platform/win32/box.h"
#include "platform/win32/languages.h"
#include "platform/win32/utf8.h"

namespace platform {

namespace {

HMODULE load_system_library(const char* name) {
    char path[MAX_PATH + 32];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    std::size_t name_length = std::strlen(name);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    path[length] = '\\';
    std::memcpy(path + length + 1, name, name_length + 1);
    return LoadLibraryA(path);
}

template <typename F>
bool find(HMODULE library, const char* name, F& function) {
    if (library == nullptr) return false;
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return function != nullptr;
}

using message_box_fn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
using message_box_w_fn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
using shell_execute_fn = HINSTANCE(WINAPI*)(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT);
using co_initialize_ex_fn = HRESULT(WINAPI*)(LPVOID, DWORD);

constexpr DWORD coinit_apartmentthreaded = 0x2;
constexpr DWORD coinit_disable_ole1dde = 0x4;

// bcrypt.dll's calls that verify an ECDSA signature, as Windows documents
// them (Windows 7 and later: a hash object of bcrypt's own).
using bcrypt_handle = void*;
using open_algorithm_provider_fn = LONG(WINAPI*)(bcrypt_handle*, const wchar_t*, const wchar_t*, ULONG);
using close_algorithm_provider_fn = LONG(WINAPI*)(bcrypt_handle, ULONG);
using import_key_pair_fn = LONG(WINAPI*)(bcrypt_handle, bcrypt_handle, const wchar_t*, bcrypt_handle*, unsigned char*,
                                         ULONG, ULONG);
using destroy_fn = LONG(WINAPI*)(bcrypt_handle);
using create_hash_fn = LONG(WINAPI*)(bcrypt_handle, bcrypt_handle*, unsigned char*, ULONG, unsigned char*, ULONG,
                                     ULONG);
using hash_data_fn = LONG(WINAPI*)(bcrypt_handle, unsigned char*, ULONG, ULONG);
using verify_signature_fn = LONG(WINAPI*)(bcrypt_handle, void*, unsigned char*, ULONG, unsigned char*, ULONG, ULONG);

// A BCRYPT_ECCKEY_BLOB: the magic of a P-256 ECDSA public key, the size of
// a coordinate, then X and Y.
constexpr ULONG ecdsa_public_p256_magic = 0x31534345;  // "ECS1"
constexpr ULONG coordinate_size = 32;
struct ecc_public_blob {
    ULONG magic;
    ULONG key_size;
    unsigned char point[2 * coordinate_size];
};

constexpr std::size_t sha256_size = 32;
constexpr std::size_t signature_bytes = 64;

bool is_ascii(const char* text) {
    for (; *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool confirm(const char* caption, const char* text, bool right_to_left) {
    HMODULE user32 = load_system_library("user32.dll");
    // ASCII read left to right through the box of old, as the built-in
    // German texts always went; any other text as UTF-16.
    if (!right_to_left && is_ascii(caption) && is_ascii(text)) {
        message_box_fn message_box;
        if (!find(user32, "MessageBoxA", message_box)) return false;
        return message_box(nullptr, text, caption, MB_OKCANCEL) == IDOK;
    }

    // Both as UTF-16, back to back: one unit for each byte is enough.
    wchar_t wide[box_units];
    if (!utf8::to_utf16(caption, wide, box_units)) return false;
    std::size_t caption_units = 0;
    while (wide[caption_units] != L'\0') ++caption_units;
    wchar_t* wide_text = wide + caption_units + 1;
    if (!utf8::to_utf16(text, wide_text, box_units - caption_units - 1)) return false;

    message_box_w_fn message_box;
    if (!find(user32, "MessageBoxW", message_box)) return false;
    const UINT style = MB_OKCANCEL | (right_to_left ? MB_RTLREADING | MB_RIGHT : 0);
    return message_box(nullptr, wide_text, wide, style) == IDOK;
}

bool user_language(char (&code)[2]) {
    // The language of the user's interface, in which Windows labels the
    // box's buttons.
    return language_of(GetUserDefaultUILanguage(), code);
}

void open_url(const char* url) {
    // The shell may hand the address to an extension that lives in COM.
    co_initialize_ex_fn co_initialize_ex;
    if (find(load_system_library("ole32.dll"), "CoInitializeEx", co_initialize_ex)) {
        co_initialize_ex(nullptr, coinit_apartmentthreaded | coinit_disable_ole1dde);
    }
    shell_execute_fn shell_execute;
    if (!find(load_system_library("shell32.dll"), "ShellExecuteA", shell_execute)) return;
    shell_execute(nullptr, "open", url, nullptr, nullptr, SW_SHOW);
}

bool verify_signature(const unsigned char* public_key, const unsigned char* message, std::size_t length,
                      const unsigned char* signature) {
    HMODULE bcrypt = load_system_library("bcrypt.dll");
    open_algorithm_provider_fn open_algorithm_provider;
    close_algorithm_provider_fn close_algorithm_provider;
    import_key_pair_fn import_key_pair;
    destroy_fn destroy_key, destroy_hash;
    create_hash_fn create_hash;
    hash_data_fn hash_data, finish_hash;
    verify_signature_fn verify;
    if (!find(bcrypt, "BCryptOpenAlgorithmProvider", open_algorithm_provider) ||
        !find(bcrypt, "BCryptCloseAlgorithmProvider", close_algorithm_provider) ||
        !find(bcrypt, "BCryptImportKeyPair", import_key_pair) || !find(bcrypt, "BCryptDestroyKey", destroy_key) ||
        !find(bcrypt, "BCryptCreateHash", create_hash) || !find(bcrypt, "BCryptHashData", hash_data) ||
        !find(bcrypt, "BCryptFinishHash", finish_hash) || !find(bcrypt, "BCryptDestroyHash", destroy_hash) ||
        !find(bcrypt, "BCryptVerifySignature", verify)) {
        return false;
    }

    // The SHA-256 of the message.
    unsigned char digest[sha256_size];
    bcrypt_handle sha256 = nullptr, hash = nullptr;
    if (open_algorithm_provider(&sha256, L"SHA256", nullptr, 0) != 0) return false;
    bool hashed = create_hash(sha256, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    if (hashed) {
        hashed = hash_data(hash, const_cast<unsigned char*>(message), ULONG(length), 0) == 0 &&
                 finish_hash(hash, digest, ULONG(sizeof digest), 0) == 0;
        destroy_hash(hash);
    }
    close_algorithm_provider(sha256, 0);
    if (!hashed) return false;

    // The key, and the signature over that digest under it: 0 when it
    // verifies, STATUS_INVALID_SIGNATURE when it does not.
    ecc_public_blob blob;
    blob.magic = ecdsa_public_p256_magic;
    blob.key_size = coordinate_size;
    std::memcpy(blob.point, public_key, sizeof blob.point);
    bcrypt_handle ecdsa = nullptr, key = nullptr;
    if (open_algorithm_provider(&ecdsa, L"ECDSA_P256", nullptr, 0) != 0) return false;
    bool verified = false;
    if (import_key_pair(ecdsa, nullptr, L"ECCPUBLICBLOB", &key, reinterpret_cast<unsigned char*>(&blob),
                        ULONG(sizeof blob), 0) == 0) {
        unsigned char r_s[signature_bytes];
        std::memcpy(r_s, signature, sizeof r_s);
        verified = verify(key, nullptr, digest, ULONG(sizeof digest), r_s, ULONG(sizeof r_s), 0) == 0;
        destroy_key(key);
    }
    close_algorithm_provider(ecdsa, 0);
    return verified;
}

}  // namespace platform
