#include "tool/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "format/signed_url.h"
#include "tool/error.h"

namespace tool::signing {

namespace {

// The DER SubjectPublicKeyInfo of a P-256 key up to its point: the key's
// algorithm (id-ecPublicKey, prime256v1) and the uncompressed point's 0x04,
// which X and Y follow. The launcher builds the same bytes for libcrypto.
constexpr unsigned char p256_info_prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                              0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                              0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
constexpr std::size_t info_size = sizeof p256_info_prefix + 64;

struct free_pkey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct free_bio {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct free_md_ctx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct free_sig {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_pkey>;
using bio_ptr = std::unique_ptr<BIO, free_bio>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, free_md_ctx>;
using sig_ptr = std::unique_ptr<ECDSA_SIG, free_sig>;

// libcrypto's queue of errors says nothing a vendor needs; each failure
// here has its own reason.
[[noreturn]] void fail(const std::string& reason) {
    ERR_clear_error();
    throw failure(reason);
}

// No password is ever asked for: a key that needs one is refused.
int no_password(char*, int, int, void*) { return -1; }

std::string pem_of(int (*write)(BIO*, const EVP_PKEY*), const EVP_PKEY* key) {
    bio_ptr out(BIO_new(BIO_s_mem()));
    if (!out || write(out.get(), key) != 1) fail("could not write the key");
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, std::size_t(size));
}

int write_private(BIO* out, const EVP_PKEY* key) {
    // PKCS#8, unencrypted: a file only its owner may read keeps it.
    return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
}

int write_public(BIO* out, const EVP_PKEY* key) { return PEM_write_bio_PUBKEY(out, key); }

// The point of a P-256 key; throws for a key of any other kind.
public_point point_of(const EVP_PKEY* key, const char* what) {
    unsigned char info[info_size + 16];
    int size = i2d_PUBKEY(key, nullptr);
    if (size != int(info_size)) fail(std::string(what) + " is not an ECDSA P-256 key");
    unsigned char* out = info;
    if (i2d_PUBKEY(key, &out) != int(info_size) ||
        std::memcmp(info, p256_info_prefix, sizeof p256_info_prefix) != 0) {
        fail(std::string(what) + " is not an ECDSA P-256 key");
    }
    public_point point;
    std::memcpy(point.data(), info + sizeof p256_info_prefix, point.size());
    return point;
}

pkey_ptr key_of_point(const public_point& point) {
    unsigned char info[info_size];
    std::memcpy(info, p256_info_prefix, sizeof p256_info_prefix);
    std::memcpy(info + sizeof p256_info_prefix, point.data(), point.size());
    const unsigned char* in = info;
    pkey_ptr key(d2i_PUBKEY(nullptr, &in, long(sizeof info)));
    if (!key) fail("the public key is not a point of the P-256 curve");
    return key;
}

bio_ptr reader_of(std::string_view text) {
    bio_ptr in(BIO_new_mem_buf(text.data(), int(text.size())));
    if (!in) fail("out of memory");
    return in;
}

}  // namespace

key_pair generate() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    if (!key) fail("could not make a key pair");
    key_pair pair;
    pair.private_pem = pem_of(write_private, key.get());
    pair.public_pem = pem_of(write_public, key.get());
    pair.point = point_of(key.get(), "the new key");
    return pair;
}

public_point read_public_key(std::string_view pem) {
    {
        bio_ptr in = reader_of(pem);
        pkey_ptr key(PEM_read_bio_PUBKEY(in.get(), nullptr, no_password, nullptr));
        if (key) return point_of(key.get(), "the public key");
    }
    bio_ptr in = reader_of(pem);
    pkey_ptr key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr));
    if (!key) fail("not a PEM public key (-----BEGIN PUBLIC KEY-----, as trailurl-tool key writes it)");
    return point_of(key.get(), "the key");
}

signed_result sign(std::string_view private_pem, const unsigned char* message, std::size_t length) {
    bio_ptr in = reader_of(private_pem);
    pkey_ptr key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr));
    if (!key) {
        fail("not an unencrypted PEM private key (-----BEGIN PRIVATE KEY-----, as trailurl-tool key writes it)");
    }
    signed_result result;
    result.point = point_of(key.get(), "the private key");

    md_ctx_ptr context(EVP_MD_CTX_new());
    std::size_t der_size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &der_size, message, length) != 1) {
        fail("could not sign");
    }
    std::string der(der_size, '\0');
    unsigned char* der_bytes = reinterpret_cast<unsigned char*>(&der[0]);
    if (EVP_DigestSign(context.get(), der_bytes, &der_size, message, length) != 1) fail("could not sign");

    // libcrypto gives DER; the record holds r and s as they are.
    const unsigned char* p = der_bytes;
    sig_ptr sig(d2i_ECDSA_SIG(nullptr, &p, long(der_size)));
    if (!sig) fail("could not sign");
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    if (BN_bn2binpad(r, result.signature.data(), 32) != 32 || BN_bn2binpad(s, result.signature.data() + 32, 32) != 32) {
        fail("could not sign");
    }
    return result;
}

bool verifies(const public_point& point, const unsigned char* message, std::size_t length,
              const raw_signature& signature) {
    pkey_ptr key;
    try {
        key = key_of_point(point);
    } catch (const failure&) {
        return false;
    }
    sig_ptr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        fail("out of memory");
    }
    unsigned char der[80];
    unsigned char* out = der;
    int der_size = i2d_ECDSA_SIG(sig.get(), &out);
    if (der_size <= 0) fail("out of memory");

    md_ctx_ptr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        fail("could not check the signature");
    }
    bool good = EVP_DigestVerify(context.get(), der, std::size_t(der_size), message, length) == 1;
    ERR_clear_error();
    return good;
}

std::string fingerprint(const public_point& point) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(point.data(), point.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string sign_url(std::string_view private_pem, std::string_view url) {
    unsigned char message[format::max_signed_message_size];
    std::size_t length = format::signed_message(url.data(), url.size(), message);
    if (length == 0) fail("the URL is too long to sign");
    signed_result result = sign(private_pem, message, length);
    return std::string(reinterpret_cast<const char*>(result.signature.data()), result.signature.size());
}

bool record_verifies(const public_point& point, std::string_view url, const unsigned char* signature) {
    unsigned char message[format::max_signed_message_size];
    std::size_t length = format::signed_message(url.data(), url.size(), message);
    if (length == 0) return false;
    raw_signature raw;
    std::memcpy(raw.data(), signature, raw.size());
    return verifies(point, message, length, raw);
}

}  // namespace tool::signing
