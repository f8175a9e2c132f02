// bcrypt.dll (CNG), Windows' own cryptography from Vista on: the calls
// that the launcher and the tool make, declared as Microsoft documents
// them and found by name in the library loaded from the system folder
// (system_library.h), and the one check of a P-256 signature that both use:
// plain code over fixed buffers, no exceptions, as the launcher needs.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "platform/win32/system_library.h"

namespace platform::bcrypt {

using ntstatus = LONG;  // 0 or more: success
using algorithm_handle = void*;
using hash_handle = void*;
using key_handle = void*;

using open_algorithm_provider_fn = ntstatus(WINAPI*)(algorithm_handle* algorithm, const wchar_t* algorithm_id,
                                                     const wchar_t* implementation, ULONG flags);
using close_algorithm_provider_fn = ntstatus(WINAPI*)(algorithm_handle algorithm, ULONG flags);
using create_hash_fn = ntstatus(WINAPI*)(algorithm_handle algorithm, hash_handle* hash, unsigned char* hash_object,
                                         ULONG hash_object_size, unsigned char* secret, ULONG secret_size, ULONG flags);
using hash_data_fn = ntstatus(WINAPI*)(hash_handle hash, unsigned char* input, ULONG input_size, ULONG flags);
using finish_hash_fn = ntstatus(WINAPI*)(hash_handle hash, unsigned char* output, ULONG output_size, ULONG flags);
using destroy_hash_fn = ntstatus(WINAPI*)(hash_handle hash);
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

// BCRYPT_SHA256_ALGORITHM, BCRYPT_ECDSA_P256_ALGORITHM, and
// BCRYPT_ALG_HANDLE_HMAC_FLAG: the provider makes keyed hashes.
constexpr const wchar_t* sha256_algorithm = L"SHA256";
constexpr const wchar_t* ecdsa_p256_algorithm = L"ECDSA_P256";
constexpr ULONG hmac_flag = 0x00000008;

// The key blobs of P-256 ECDSA keys: a BCRYPT_ECCKEY_BLOB header (the
// magic, then the size of a coordinate, each 4 bytes little-endian), then X
// and Y, and for a private key d.
constexpr const wchar_t* public_blob = L"ECCPUBLICBLOB";
constexpr const wchar_t* private_blob = L"ECCPRIVATEBLOB";
constexpr ULONG public_p256_magic = 0x31534345;   // "ECS1"
constexpr ULONG private_p256_magic = 0x32534345;  // "ECS2"
constexpr ULONG coordinate_size = 32;
constexpr ULONG blob_header_size = 8;

constexpr std::size_t sha256_size = 32;

// Whether `signature` (r then s, 32 bytes each, big-endian) is one by the
// P-256 public key `point` (X then Y) over the SHA-256 of the `length` bytes
// at `message`, as bcrypt.dll from the system folder checks it. False too
// when the library does not load, a call fails or the library lacks one,
// and for a point that bcrypt.dll does not import (Windows' refuses one off
// the curve). `length` is at most what a ULONG holds. Built into its one
// caller in each program: the launcher's size counts.
[[gnu::always_inline]] inline bool p256_verify(const unsigned char* point, const unsigned char* message,
                                               std::size_t length, const unsigned char* signature) {
    const HMODULE library = win32::load_system_library("bcrypt.dll");
    using win32::find_function;
    open_algorithm_provider_fn open_algorithm_provider;
    close_algorithm_provider_fn close_algorithm_provider;
    import_key_pair_fn import_key_pair;
    destroy_key_fn destroy_key;
    create_hash_fn create_hash;
    hash_data_fn hash_data;
    finish_hash_fn finish_hash;
    destroy_hash_fn destroy_hash;
    verify_signature_fn verify;
    if (!find_function(library, "BCryptOpenAlgorithmProvider", open_algorithm_provider) ||
        !find_function(library, "BCryptCloseAlgorithmProvider", close_algorithm_provider) ||
        !find_function(library, "BCryptImportKeyPair", import_key_pair) ||
        !find_function(library, "BCryptDestroyKey", destroy_key) ||
        !find_function(library, "BCryptCreateHash", create_hash) ||
        !find_function(library, "BCryptHashData", hash_data) ||
        !find_function(library, "BCryptFinishHash", finish_hash) ||
        !find_function(library, "BCryptDestroyHash", destroy_hash) ||
        !find_function(library, "BCryptVerifySignature", verify)) {
        return false;
    }

    // The SHA-256 of the message (the calls take non-const buffers but
    // only read them).
    unsigned char digest[sha256_size];
    algorithm_handle sha256 = nullptr;
    hash_handle hash = nullptr;
    if (open_algorithm_provider(&sha256, sha256_algorithm, nullptr, 0) < 0) return false;
    bool hashed = create_hash(sha256, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    if (hashed) {
        hashed = hash_data(hash, const_cast<unsigned char*>(message), ULONG(length), 0) >= 0 &&
                 finish_hash(hash, digest, ULONG(sizeof digest), 0) >= 0;
        destroy_hash(hash);
    }
    close_algorithm_provider(sha256, 0);
    if (!hashed) return false;

    // The key, and the signature over that digest under it: 0 when it
    // verifies, STATUS_INVALID_SIGNATURE when it does not.
    struct {
        ULONG magic;
        ULONG key_size;
        unsigned char point[2 * coordinate_size];
    } blob;
    blob.magic = public_p256_magic;
    blob.key_size = coordinate_size;
    std::memcpy(blob.point, point, sizeof blob.point);
    algorithm_handle ecdsa = nullptr;
    key_handle key = nullptr;
    if (open_algorithm_provider(&ecdsa, ecdsa_p256_algorithm, nullptr, 0) < 0) return false;
    bool verified = false;
    if (import_key_pair(ecdsa, nullptr, public_blob, &key, reinterpret_cast<unsigned char*>(&blob), ULONG(sizeof blob),
                        0) >= 0) {
        unsigned char r_s[2 * coordinate_size];
        std::memcpy(r_s, signature, sizeof r_s);
        verified = verify(key, nullptr, digest, ULONG(sizeof digest), r_s, ULONG(sizeof r_s), 0) == 0;
        destroy_key(key);
    }
    close_algorithm_provider(ecdsa, 0);
    return verified;
}

}  // namespace platform::bcrypt
