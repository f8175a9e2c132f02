// trailurl-tool's HMAC, SHA-256 and ECDSA over Windows' own cryptography, bcrypt.dll (CNG),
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
    if (length == 0 || length >= MAX_PATH) throw crypto_error("no system folder to load bcrypt.dll from");
    lstrcpyW(path + length, L"\\bcrypt.dll");
    HMODULE library = LoadLibraryExW(path, nullptr, altered_search_path);
    if (library == nullptr) throw crypto_error("bcrypt.dll cannot be loaded from the system folder");
    return library;
}

template <typename F>
F find(HMODULE library, const char* name) {
    F function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    if (function == nullptr) throw crypto_error(std::string("bcrypt.dll has no ") + name);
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

namespace platform::crypto {

namespace {

using key_handle = void*;
using generate_key_pair_fn = ntstatus(WINAPI*)(algorithm_handle algorithm, key_handle* key, ULONG length, ULONG flags);
using finalize_key_pair_fn = ntstatus(WINAPI*)(key_handle key, ULONG flags);
using export_key_fn = ntstatus(WINAPI*)(key_handle key, key_handle export_key, const wchar_t* blob_type,
                                        unsigned char* output, ULONG output_size, ULONG* result, ULONG flags);
using import_key_pair_fn = ntstatus(WINAPI*)(algorithm_handle algorithm, key_handle import_key,
                                             const wchar_t* blob_type, key_handle* key, unsigned char* input,
                                             ULONG input_size, ULONG flags);
using destroy_key_fn = ntstatus(WINAPI*)(key_handle key);
using sign_hash_fn = ntstatus(WINAPI*)(key_handle key, void* padding, unsigned char* input, ULONG input_size,
                                       unsigned char* output, ULONG output_size, ULONG* result, ULONG flags);
using verify_signature_fn = ntstatus(WINAPI*)(key_handle key, void* padding, unsigned char* hash, ULONG hash_size,
                                              unsigned char* signature, ULONG signature_size, ULONG flags);

// BCRYPT_ECDSA_P256_ALGORITHM, the blob types and their magic numbers: a
// BCRYPT_ECCKEY_BLOB header (the magic, the size of a coordinate), then X
// and Y, and for a private key d.
const wchar_t ecdsa_p256_algorithm[] = L"ECDSA_P256";
const wchar_t public_blob[] = L"ECCPUBLICBLOB";
const wchar_t private_blob[] = L"ECCPRIVATEBLOB";
constexpr ULONG public_p256_magic = 0x31534345;   // "ECS1"
constexpr ULONG private_p256_magic = 0x32534345;  // "ECS2"
constexpr ULONG coordinate = 32;
constexpr ULONG header_size = 8;

[[noreturn]] void failed(const char* what, const char* call, ntstatus status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw crypto_error(std::string(what) + ": bcrypt.dll's " + call + " failed (" + code + ")");
}

HMODULE bcrypt() {
    static const HMODULE library = load_bcrypt();
    return library;
}

// An algorithm provider, closed with its scope.
class provider {
public:
    provider(const wchar_t* id, const char* what) {
        open_algorithm_provider_fn open = find<open_algorithm_provider_fn>(bcrypt(), "BCryptOpenAlgorithmProvider");
        close_ = find<close_algorithm_provider_fn>(bcrypt(), "BCryptCloseAlgorithmProvider");
        if (ntstatus status = open(&handle_, id, nullptr, 0); status < 0) failed(what, "BCryptOpenAlgorithmProvider", status);
    }
    ~provider() { close_(handle_, 0); }
    provider(const provider&) = delete;
    provider& operator=(const provider&) = delete;
    algorithm_handle get() const { return handle_; }

private:
    algorithm_handle handle_ = nullptr;
    close_algorithm_provider_fn close_ = nullptr;
};

// A key, destroyed with its scope.
class key {
public:
    key() : destroy_(find<destroy_key_fn>(bcrypt(), "BCryptDestroyKey")) {}
    ~key() {
        if (handle_ != nullptr) destroy_(handle_);
    }
    key(const key&) = delete;
    key& operator=(const key&) = delete;
    key_handle* out() { return &handle_; }
    key_handle get() const { return handle_; }

private:
    key_handle handle_ = nullptr;
    destroy_key_fn destroy_;
};

std::string blob(ULONG magic, std::string_view point, std::string_view scalar) {
    std::string bytes(header_size, '\0');
    for (int i = 0; i < 4; ++i) bytes[std::size_t(i)] = char(magic >> (8 * i));
    bytes[4] = char(coordinate);
    return bytes + std::string(point) + std::string(scalar);
}

}  // namespace

std::string sha256(std::string_view message) {
    if (message.size() > ULONG_MAX) throw crypto_error("SHA-256: input too long");
    const auto create_hash = find<create_hash_fn>(bcrypt(), "BCryptCreateHash");
    const auto hash_data = find<hash_data_fn>(bcrypt(), "BCryptHashData");
    const auto finish_hash = find<finish_hash_fn>(bcrypt(), "BCryptFinishHash");
    const auto destroy_hash = find<destroy_hash_fn>(bcrypt(), "BCryptDestroyHash");
    provider algorithm(sha256_algorithm, "SHA-256");
    std::string bytes(message);
    unsigned char digest[32];
    hash_handle hash = nullptr;
    ntstatus status = create_hash(algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0);
    const char* call = "BCryptCreateHash";
    if (status >= 0) {
        status = hash_data(hash, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
        call = "BCryptHashData";
        if (status >= 0) {
            status = finish_hash(hash, digest, sizeof digest, 0);
            call = "BCryptFinishHash";
        }
        destroy_hash(hash);
    }
    if (status < 0) failed("SHA-256", call, status);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

p256_key_pair p256_generate() {
    const char what[] = "ECDSA P-256";
    const auto generate = find<generate_key_pair_fn>(bcrypt(), "BCryptGenerateKeyPair");
    const auto finalize = find<finalize_key_pair_fn>(bcrypt(), "BCryptFinalizeKeyPair");
    const auto export_key = find<export_key_fn>(bcrypt(), "BCryptExportKey");
    provider algorithm(ecdsa_p256_algorithm, what);
    key pair;
    if (ntstatus status = generate(algorithm.get(), pair.out(), 256, 0); status < 0) {
        failed(what, "BCryptGenerateKeyPair", status);
    }
    if (ntstatus status = finalize(pair.get(), 0); status < 0) failed(what, "BCryptFinalizeKeyPair", status);
    unsigned char bytes[header_size + 3 * coordinate];
    ULONG size = 0;
    if (ntstatus status = export_key(pair.get(), nullptr, private_blob, bytes, sizeof bytes, &size, 0); status < 0) {
        failed(what, "BCryptExportKey", status);
    }
    if (size != sizeof bytes) throw crypto_error("ECDSA P-256: bcrypt.dll's private key blob has another size");
    p256_key_pair result{std::string(reinterpret_cast<const char*>(bytes) + header_size + 2 * coordinate, coordinate),
                         std::string(reinterpret_cast<const char*>(bytes) + header_size, 2 * coordinate)};
    SecureZeroMemory(bytes, sizeof bytes);
    return result;
}

std::string p256_sign(std::string_view scalar, std::string_view point, std::string_view message) {
    const char what[] = "ECDSA P-256";
    if (scalar.size() != coordinate || point.size() != 2 * coordinate) throw crypto_error("ECDSA P-256: a key of another size");
    const auto import_key = find<import_key_pair_fn>(bcrypt(), "BCryptImportKeyPair");
    const auto sign_hash = find<sign_hash_fn>(bcrypt(), "BCryptSignHash");
    std::string digest = sha256(message);
    provider algorithm(ecdsa_p256_algorithm, what);
    std::string bytes = blob(private_p256_magic, point, scalar);
    key pair;
    ntstatus status = import_key(algorithm.get(), nullptr, private_blob, pair.out(),
                                 reinterpret_cast<unsigned char*>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
    SecureZeroMemory(bytes.data(), bytes.size());
    if (status < 0) failed(what, "BCryptImportKeyPair", status);
    unsigned char signature[2 * coordinate];
    ULONG size = 0;
    status = sign_hash(pair.get(), nullptr, reinterpret_cast<unsigned char*>(digest.data()),
                       static_cast<ULONG>(digest.size()), signature, sizeof signature, &size, 0);
    if (status < 0) failed(what, "BCryptSignHash", status);
    if (size != sizeof signature) throw crypto_error("ECDSA P-256: bcrypt.dll's signature has another size");
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

// Windows' bcrypt.dll imports no public key whose point is off the curve
// (Wine 8's imports any point, and so takes every one here).
bool p256_is_point(std::string_view point) {
    if (point.size() != 2 * coordinate) return false;
    const auto import_key = find<import_key_pair_fn>(bcrypt(), "BCryptImportKeyPair");
    provider algorithm(ecdsa_p256_algorithm, "ECDSA P-256");
    std::string bytes = blob(public_p256_magic, point, {});
    key public_key;
    return import_key(algorithm.get(), nullptr, public_blob, public_key.out(),
                      reinterpret_cast<unsigned char*>(bytes.data()), static_cast<ULONG>(bytes.size()), 0) >= 0;
}

bool p256_verify(std::string_view point, std::string_view message, std::string_view signature) {
    if (point.size() != 2 * coordinate || signature.size() != 2 * coordinate) return false;
    const auto import_key = find<import_key_pair_fn>(bcrypt(), "BCryptImportKeyPair");
    const auto verify = find<verify_signature_fn>(bcrypt(), "BCryptVerifySignature");
    std::string digest = sha256(message);
    provider algorithm(ecdsa_p256_algorithm, "ECDSA P-256");
    std::string bytes = blob(public_p256_magic, point, {});
    key public_key;
    // A point that is not on the curve does not import.
    if (import_key(algorithm.get(), nullptr, public_blob, public_key.out(),
                   reinterpret_cast<unsigned char*>(bytes.data()), static_cast<ULONG>(bytes.size()), 0) < 0) {
        return false;
    }
    std::string raw(signature);
    return verify(public_key.get(), nullptr, reinterpret_cast<unsigned char*>(digest.data()),
                  static_cast<ULONG>(digest.size()), reinterpret_cast<unsigned char*>(raw.data()),
                  static_cast<ULONG>(raw.size()), 0) == 0;
}

}  // namespace platform::crypto
