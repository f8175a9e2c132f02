// trailurl-tool's HMAC, SHA-256 and ECDSA over the system's libcrypto
// (OpenSSL 3), on Linux and any other system that has it.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "platform/libcrypto/p256_key_info.h"
#include "platform/tool_crypto.h"

namespace platform::crypto {

std::string hmac_sha256(std::string_view key, std::string_view message) {
    if (key.size() > INT_MAX) throw crypto_error("HMAC-SHA256: the key is too long");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr ||
        length != 32) {
        throw crypto_error("HMAC-SHA256 failed in libcrypto");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

namespace {

using libcrypto::p256_key_info_prefix;
constexpr std::size_t coordinate = 32;

struct free_pkey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct free_md_ctx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct free_pkey_ctx {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct free_sig {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct free_bn {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct free_params {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct free_builder {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_pkey>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, free_md_ctx>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, free_pkey_ctx>;
using sig_ptr = std::unique_ptr<ECDSA_SIG, free_sig>;
using bn_ptr = std::unique_ptr<BIGNUM, free_bn>;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw crypto_error(std::string("ECDSA P-256: ") + what + " failed in libcrypto");
}

std::string point_of(const EVP_PKEY* key) {
    unsigned char info[sizeof p256_key_info_prefix + 2 * coordinate];
    if (i2d_PUBKEY(key, nullptr) != int(sizeof info)) fail("reading the public key");
    unsigned char* out = info;
    if (i2d_PUBKEY(key, &out) != int(sizeof info) ||
        std::memcmp(info, p256_key_info_prefix, sizeof p256_key_info_prefix) != 0) {
        fail("reading the public key");
    }
    return std::string(reinterpret_cast<const char*>(info) + sizeof p256_key_info_prefix, 2 * coordinate);
}

pkey_ptr public_key_of(std::string_view point) {
    if (point.size() != 2 * coordinate) return nullptr;
    unsigned char info[sizeof p256_key_info_prefix + 2 * coordinate];
    std::memcpy(info, p256_key_info_prefix, sizeof p256_key_info_prefix);
    std::memcpy(info + sizeof p256_key_info_prefix, point.data(), point.size());
    const unsigned char* in = info;
    pkey_ptr key(d2i_PUBKEY(nullptr, &in, long(sizeof info)));
    ERR_clear_error();
    return key;
}

}  // namespace

std::string sha256(std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw crypto_error("SHA-256 failed in libcrypto");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

p256_key_pair p256_generate() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    if (!key) fail("making a key");
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) fail("reading the private key");
    bn_ptr scalar(d);
    unsigned char bytes[coordinate];
    if (BN_bn2binpad(scalar.get(), bytes, int(coordinate)) != int(coordinate)) fail("reading the private key");
    p256_key_pair pair{std::string(reinterpret_cast<const char*>(bytes), coordinate), point_of(key.get())};
    OPENSSL_cleanse(bytes, sizeof bytes);
    return pair;
}

std::string p256_sign(std::string_view scalar, std::string_view point, std::string_view message) {
    if (scalar.size() != coordinate || point.size() != 2 * coordinate) fail("checking the key's size");
    bn_ptr d(BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), int(coordinate), nullptr));
    std::string encoded = std::string(1, '\x04') + std::string(point);
    std::unique_ptr<OSSL_PARAM_BLD, free_builder> builder(OSSL_PARAM_BLD_new());
    if (!d || !builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1) {
        fail("taking the key");
    }
    std::unique_ptr<OSSL_PARAM, free_params> params(OSSL_PARAM_BLD_to_param(builder.get()));
    pkey_ctx_ptr from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        fail("taking the key");
    }
    pkey_ptr key(made);

    md_ctx_ptr context(EVP_MD_CTX_new());
    std::size_t der_size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &der_size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        fail("signing");
    }
    std::string der(der_size, '\0');
    unsigned char* der_bytes = reinterpret_cast<unsigned char*>(&der[0]);
    if (EVP_DigestSign(context.get(), der_bytes, &der_size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        fail("signing");
    }
    // libcrypto gives DER; the raw form is r and s as they are.
    const unsigned char* p = der_bytes;
    sig_ptr sig(d2i_ECDSA_SIG(nullptr, &p, long(der_size)));
    if (!sig) fail("signing");
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    unsigned char raw[2 * coordinate];
    if (BN_bn2binpad(r, raw, int(coordinate)) != int(coordinate) ||
        BN_bn2binpad(s, raw + coordinate, int(coordinate)) != int(coordinate)) {
        fail("signing");
    }
    return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// libcrypto reads no point that is off the curve.
bool p256_is_point(std::string_view point) { return public_key_of(point) != nullptr; }

bool p256_verify(std::string_view point, std::string_view message, std::string_view signature) {
    if (signature.size() != 2 * coordinate) return false;
    pkey_ptr key = public_key_of(point);
    if (!key) return false;
    sig_ptr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), int(coordinate), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + coordinate, int(coordinate), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        fail("checking a signature");
    }
    unsigned char der[2 + 2 * (2 + coordinate + 1)];
    unsigned char* out = der;
    int der_size = i2d_ECDSA_SIG(sig.get(), &out);
    if (der_size <= 0) fail("checking a signature");
    md_ctx_ptr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        fail("checking a signature");
    }
    const bool good = EVP_DigestVerify(context.get(), der, std::size_t(der_size),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return good;
}

}  // namespace platform::crypto
