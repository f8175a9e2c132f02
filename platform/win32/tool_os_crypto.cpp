// trailurl-tool's HMAC, SHA-256 and ECDSA over Windows' own cryptography, bcrypt.dll (CNG),
// present from Windows Vista on.
//
// The library is loaded at the point of use, from the system folder
// (system_library.h): the other commands never load it, and a bcrypt.dll
// beside the program or in the working folder is never picked up. Its
// functions are declared in bcrypt.h, as Microsoft documents them, and found
// by name; a signature is checked as the launcher checks it
// (bcrypt.h).
#include <windows.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/tool_crypto.h"
#include "platform/win32/bcrypt.h"
#include "platform/win32/system_library.h"

namespace platform::crypto {

namespace {

using namespace platform::bcrypt;

[[noreturn]] void fail(const char* call, ntstatus status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw crypto_error(std::string("HMAC-SHA256: bcrypt.dll's ") + call + " failed (" + code + ")");
}

HMODULE load_bcrypt() {
    HMODULE library = win32::load_system_library("bcrypt.dll");
    if (library == nullptr) throw crypto_error("bcrypt.dll cannot be loaded from the system folder");
    return library;
}

template <typename F>
F find(HMODULE library, const char* name) {
    F function = nullptr;
    if (!win32::find_function(library, name, function)) throw crypto_error(std::string("bcrypt.dll has no ") + name);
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

constexpr ULONG coordinate = coordinate_size;
constexpr ULONG header_size = blob_header_size;

[[noreturn]] void failed(const char* what, const char* call, ntstatus status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw crypto_error(std::string(what) + ": bcrypt.dll's " + call + " failed (" + code + ")");
}

HMODULE bcrypt_library() {
    static const HMODULE library = load_bcrypt();
    return library;
}

// An algorithm provider, closed with its scope.
class provider {
public:
    provider(const wchar_t* id, const char* what) {
        open_algorithm_provider_fn open =
            find<open_algorithm_provider_fn>(bcrypt_library(), "BCryptOpenAlgorithmProvider");
        close_ = find<close_algorithm_provider_fn>(bcrypt_library(), "BCryptCloseAlgorithmProvider");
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
    key() : destroy_(find<destroy_key_fn>(bcrypt_library(), "BCryptDestroyKey")) {}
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
    const auto create_hash = find<create_hash_fn>(bcrypt_library(), "BCryptCreateHash");
    const auto hash_data = find<hash_data_fn>(bcrypt_library(), "BCryptHashData");
    const auto finish_hash = find<finish_hash_fn>(bcrypt_library(), "BCryptFinishHash");
    const auto destroy_hash = find<destroy_hash_fn>(bcrypt_library(), "BCryptDestroyHash");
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
    const auto generate = find<generate_key_pair_fn>(bcrypt_library(), "BCryptGenerateKeyPair");
    const auto finalize = find<finalize_key_pair_fn>(bcrypt_library(), "BCryptFinalizeKeyPair");
    const auto export_key = find<export_key_fn>(bcrypt_library(), "BCryptExportKey");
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
    const auto import_key = find<import_key_pair_fn>(bcrypt_library(), "BCryptImportKeyPair");
    const auto sign_hash = find<sign_hash_fn>(bcrypt_library(), "BCryptSignHash");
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
    const auto import_key = find<import_key_pair_fn>(bcrypt_library(), "BCryptImportKeyPair");
    provider algorithm(ecdsa_p256_algorithm, "ECDSA P-256");
    std::string bytes = blob(public_p256_magic, point, {});
    key public_key;
    return import_key(algorithm.get(), nullptr, public_blob, public_key.out(),
                      reinterpret_cast<unsigned char*>(bytes.data()), static_cast<ULONG>(bytes.size()), 0) >= 0;
}

bool p256_verify(std::string_view point, std::string_view message, std::string_view signature) {
    if (point.size() != 2 * coordinate || signature.size() != 2 * coordinate || message.size() > ULONG_MAX) {
        return false;
    }
    bcrypt_library();  // a library that does not load is a failure, not a signature that does not verify
    return platform::bcrypt::p256_verify(reinterpret_cast<const unsigned char*>(point.data()),
                                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                         reinterpret_cast<const unsigned char*>(signature.data()));
}

}  // namespace platform::crypto
