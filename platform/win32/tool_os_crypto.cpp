// trailurl-tool's HMAC over Windows' own cryptography, bcrypt.dll (CNG),
// present from Windows Vista on.
//
// The library is loaded at the point of use, from the system folder: the
// other commands never load it, and a bcrypt.dll beside the program or in
// the working folder is never picked up. Its functions are
// declared here, as Microsoft documents them, and found by name.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/tool_os.h"

namespace platform::crypto {

namespace {

using ntstatus = LONG;
using algorithm_handle = void*;
using hash_handle = void*;

using open_algorithm_provider_fn = ntstatus(WINAPI*)(algorithm_handle* algorithm, const wchar_t* algorithm_id,
                                                     const wchar_t* implementation, ULONG flags);
using close_algorithm_provider_fn = ntstatus(WINAPI*)(algorithm_handle algorithm, ULONG flags);
using create_hash_fn = ntstatus(WINAPI*)(algorithm_handle algorithm, hash_handle* hash, unsigned char* hash_object,
                                         ULONG hash_object_size, unsigned char* secret, ULONG secret_size,
                                         ULONG flags);
using hash_data_fn = ntstatus(WINAPI*)(hash_handle hash, unsigned char* input, ULONG input_size, ULONG flags);
using finish_hash_fn = ntstatus(WINAPI*)(hash_handle hash, unsigned char* output, ULONG output_size, ULONG flags);
using destroy_hash_fn = ntstatus(WINAPI*)(hash_handle hash);

// BCRYPT_SHA256_ALGORITHM, and BCRYPT_ALG_HANDLE_HMAC_FLAG: the provider
// makes keyed hashes.
const wchar_t sha256_algorithm[] = L"SHA256";
constexpr ULONG hmac_flag = 0x00000008;

[[noreturn]] void fail(const char* call, ntstatus status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw crypto_error(std::string("HMAC-SHA256: bcrypt.dll's ") + call + " failed (" + code + ")");
}

// LoadLibraryExW's LOAD_LIBRARY_SEARCH_SYSTEM32 (Windows 8 on, and Windows 7
// with the update that added it), and LOAD_WITH_ALTERED_SEARCH_PATH.
constexpr DWORD search_system32 = 0x00000800;
constexpr DWORD altered_search_path = 0x00000008;

// bcrypt.dll and the libraries it imports, all from the system folder: where
// the system folder cannot be named as the only place searched, by the full
// path, whose folder is then searched first for what it imports.
HMODULE load_bcrypt() {
    if (HMODULE library = LoadLibraryExW(L"bcrypt.dll", nullptr, search_system32)) return library;
    wchar_t path[MAX_PATH + 16];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) throw crypto_error("HMAC-SHA256: no system folder to load bcrypt.dll from");
    lstrcpyW(path + length, L"\\bcrypt.dll");
    HMODULE library = LoadLibraryExW(path, nullptr, altered_search_path);
    if (library == nullptr) throw crypto_error("HMAC-SHA256: bcrypt.dll cannot be loaded from the system folder");
    return library;
}

template <typename F>
F find(HMODULE library, const char* name) {
    F function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    if (function == nullptr) throw crypto_error(std::string("HMAC-SHA256: bcrypt.dll has no ") + name);
    return function;
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
    if (key.size() > ULONG_MAX || message.size() > ULONG_MAX) throw crypto_error("HMAC-SHA256: input too long");
    static const HMODULE library = load_bcrypt();
    const auto open_provider = find<open_algorithm_provider_fn>(library, "BCryptOpenAlgorithmProvider");
    const auto close_provider = find<close_algorithm_provider_fn>(library, "BCryptCloseAlgorithmProvider");
    const auto create_hash = find<create_hash_fn>(library, "BCryptCreateHash");
    const auto hash_data = find<hash_data_fn>(library, "BCryptHashData");
    const auto finish_hash = find<finish_hash_fn>(library, "BCryptFinishHash");
    const auto destroy_hash = find<destroy_hash_fn>(library, "BCryptDestroyHash");

    algorithm_handle algorithm = nullptr;
    if (ntstatus status = open_provider(&algorithm, sha256_algorithm, nullptr, hmac_flag); status < 0) {
        fail("BCryptOpenAlgorithmProvider", status);
    }
    // The calls take non-const buffers but only read the key and the message.
    std::string key_bytes(key), message_bytes(message);
    unsigned char digest[32];
    hash_handle hash = nullptr;
    ntstatus status = create_hash(algorithm, &hash, nullptr, 0, reinterpret_cast<unsigned char*>(key_bytes.data()),
                                  static_cast<ULONG>(key_bytes.size()), 0);
    const char* call = "BCryptCreateHash";
    if (status >= 0) {
        status = hash_data(hash, reinterpret_cast<unsigned char*>(message_bytes.data()),
                           static_cast<ULONG>(message_bytes.size()), 0);
        call = "BCryptHashData";
        if (status >= 0) {
            status = finish_hash(hash, digest, sizeof digest, 0);
            call = "BCryptFinishHash";
        }
        destroy_hash(hash);
    }
    close_provider(algorithm, 0);
    if (status < 0) fail(call, status);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace platform::crypto
