// The tool's key files against libcrypto's own writers and readers: keys
// made here by libcrypto, written by it and read by the unit, written by the
// unit and read back by libcrypto, byte for byte the same PEM; then what the
// unit refuses (other curves and algorithms, encrypted keys, a key without
// its public point, junk) and base64 at its edges.
#include "tool/formats/key_file.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "tool/error.h"

namespace key_file = tool::key_file;

namespace {

struct free_pkey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_pkey>;

std::string drain(BIO* out) {
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string text(data, std::size_t(size));
    BIO_free(out);
    return text;
}

// `key` encoded by libcrypto's encoders: `selection` and `structure` as
// OSSL_ENCODER names them ("PrivateKeyInfo", "type-specific", ...), with a
// password when `cipher` is given.
std::string encoded(const EVP_PKEY* key, int selection, const char* format, const char* structure,
                    const char* cipher = nullptr) {
    OSSL_ENCODER_CTX* context = OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr);
    EXPECT_NE(context, nullptr);
    if (cipher) {
        EXPECT_EQ(OSSL_ENCODER_CTX_set_cipher(context, cipher, nullptr), 1);
        EXPECT_EQ(OSSL_ENCODER_CTX_set_passphrase(context, reinterpret_cast<const unsigned char*>("secret"), 6), 1);
    }
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(OSSL_ENCODER_to_bio(context, out), 1);
    OSSL_ENCODER_CTX_free(context);
    return drain(out);
}

std::string private_pem_of(const EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    return drain(out);
}

std::string public_pem_of(const EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(out, key), 1);
    return drain(out);
}

// libcrypto's d and X then Y of a P-256 key.
key_file::private_key parts_of(const EVP_PKEY* key) {
    key_file::private_key parts{};
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    EXPECT_EQ(BN_bn2binpad(d, parts.d.data(), 32), 32);
    BN_free(d);
    unsigned char point[65];
    std::size_t size = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size), 1);
    EXPECT_EQ(size, 65u);
    std::memcpy(parts.public_point.data(), point + 1, 64);
    return parts;
}

pkey_ptr generated(const char* curve) { return pkey_ptr(EVP_EC_gen(curve)); }

// The text libcrypto reads as a private key, or "" when it reads none.
pkey_ptr read_by_libcrypto(const std::string& pem, bool is_public) {
    BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = is_public ? PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr)
                              : PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(""));
    BIO_free(in);
    return pkey_ptr(key);
}

std::string pem(const std::string& label, const std::string& der) {
    std::string base64 = key_file::base64_encode(der), out = "-----BEGIN " + label + "-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) out += base64.substr(at, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The reason read_private / read_public gives, or "" when it takes the text.
std::string private_refusal(const std::string& text) {
    try {
        key_file::read_private(text);
    } catch (const tool::failure& e) {
        return e.what();
    }
    return "";
}

std::string public_refusal(const std::string& text) {
    try {
        key_file::read_public(text);
    } catch (const tool::failure& e) {
        return e.what();
    }
    return "";
}

// Every base64 line of a PEM text: what no message may hold.
std::vector<std::string> body_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.size() > 8 && line.rfind("-----", 0) != 0) lines.push_back(line.substr(0, 16));
        at = end + 1;
    }
    return lines;
}

}  // namespace

TEST(KeyFile, ReadsWhatLibcryptoWritesAndWritesTheSameBytes) {
    for (int round = 0; round < 8; ++round) {
        pkey_ptr key = generated("P-256");
        ASSERT_TRUE(key);
        const key_file::private_key expected = parts_of(key.get());
        const std::string private_text = private_pem_of(key.get()), public_text = public_pem_of(key.get());

        const key_file::private_key read = key_file::read_private(private_text);
        EXPECT_EQ(read.d, expected.d);
        EXPECT_EQ(read.public_point, expected.public_point);
        EXPECT_EQ(key_file::read_public(public_text), expected.public_point);
        // Either file gives the public key.
        EXPECT_EQ(key_file::read_public(private_text), expected.public_point);

        EXPECT_EQ(key_file::private_pem(read), private_text);
        EXPECT_EQ(key_file::public_pem(read.public_point), public_text);

        // The older form, an ECPrivateKey that names its curve.
        const std::string sec1 = encoded(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific");
        ASSERT_EQ(sec1.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << sec1;
        const key_file::private_key from_sec1 = key_file::read_private(sec1);
        EXPECT_EQ(from_sec1.d, expected.d);
        EXPECT_EQ(from_sec1.public_point, expected.public_point);
    }
}

TEST(KeyFile, LibcryptoReadsWhatTheUnitWrites) {
    pkey_ptr source = generated("P-256");
    ASSERT_TRUE(source);
    const key_file::private_key parts = parts_of(source.get());
    pkey_ptr back = read_by_libcrypto(key_file::private_pem(parts), false);
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), source.get()), 1);
    const key_file::private_key again = parts_of(back.get());
    EXPECT_EQ(again.d, parts.d);
    pkey_ptr public_back = read_by_libcrypto(key_file::public_pem(parts.public_point), true);
    ASSERT_TRUE(public_back);
    EXPECT_EQ(EVP_PKEY_eq(public_back.get(), source.get()), 1);
}

TEST(KeyFile, TakesTextAroundTheBlockAndOtherLineEnds) {
    pkey_ptr key = generated("P-256");
    const std::string text = private_pem_of(key.get());
    const key_file::private_key expected = parts_of(key.get());
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(key_file::read_private(crlf).d, expected.d);
    EXPECT_EQ(key_file::read_private("Vendor key, made on the build machine\n" + text).d, expected.d);
    // openssl ecparam -genkey writes the curve's block first.
    const std::string params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    EXPECT_EQ(key_file::read_private(params + encoded(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific")).d,
              expected.d);
}

TEST(KeyFile, RefusesOtherCurvesAndAlgorithms) {
    for (const char* curve : {"P-384", "P-521", "secp256k1"}) {
        SCOPED_TRACE(curve);
        pkey_ptr key = generated(curve);
        ASSERT_TRUE(key);
        const std::string private_text = private_pem_of(key.get());
        EXPECT_NE(private_refusal(private_text).find("another curve"), std::string::npos) << private_refusal(private_text);
        EXPECT_NE(public_refusal(public_pem_of(key.get())).find("another curve"), std::string::npos);
        const std::string sec1 = encoded(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific");
        EXPECT_NE(private_refusal(sec1).find("another curve"), std::string::npos) << private_refusal(sec1);
    }
    pkey_ptr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(ed25519);
    EXPECT_NE(private_refusal(private_pem_of(ed25519.get())).find("not an ECDSA key"), std::string::npos);
    EXPECT_NE(public_refusal(public_pem_of(ed25519.get())).find("not an ECDSA key"), std::string::npos);
    pkey_ptr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    ASSERT_TRUE(rsa);
    EXPECT_NE(private_refusal(private_pem_of(rsa.get())).find("not an ECDSA key"), std::string::npos);
}

TEST(KeyFile, RefusesEncryptedKeysWithoutTheirMaterialInTheReason) {
    pkey_ptr key = generated("P-256");
    const std::string pkcs8 = encoded(key.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", "AES-256-CBC");
    ASSERT_EQ(pkcs8.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << pkcs8;
    const std::string sec1 = encoded(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", "AES-256-CBC");
    ASSERT_NE(sec1.find("Proc-Type: 4,ENCRYPTED"), std::string::npos) << sec1;
    for (const std::string& text : {pkcs8, sec1}) {
        const std::string reason = private_refusal(text);
        EXPECT_NE(reason.find("is encrypted"), std::string::npos) << reason;
        EXPECT_NE(public_refusal(text).find("is encrypted"), std::string::npos);
        for (const std::string& line : body_lines(text)) EXPECT_EQ(reason.find(line), std::string::npos);
    }
}

TEST(KeyFile, RefusesAPrivateKeyWithoutItsPublicPoint) {
    pkey_ptr key = generated("P-256");
    const key_file::private_key parts = parts_of(key.get());
    // PKCS#8 around an ECPrivateKey of the version and d alone.
    std::string inner = std::string("\x30\x25\x02\x01\x01\x04\x20", 7) +
                        std::string(reinterpret_cast<const char*>(parts.d.data()), 32);
    std::string algorithm("\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 21);
    std::string body = std::string("\x02\x01\x00", 3) + algorithm + "\x04" + char(inner.size()) + inner;
    std::string der = "\x30" + std::string(1, char(body.size())) + body;
    ASSERT_TRUE(read_by_libcrypto(pem("PRIVATE KEY", der), false)) << "libcrypto takes it: a fair case";
    const std::string reason = private_refusal(pem("PRIVATE KEY", der));
    EXPECT_NE(reason.find("holds no public key"), std::string::npos) << reason;
}

TEST(KeyFile, RefusesJunkAndDamagedKeys) {
    pkey_ptr key = generated("P-256");
    const key_file::private_key parts = parts_of(key.get());
    const std::string good = key_file::private_der(parts), good_public = key_file::public_der(parts.public_point);
    ASSERT_EQ(private_refusal(pem("PRIVATE KEY", good)), "");
    ASSERT_EQ(public_refusal(pem("PUBLIC KEY", good_public)), "");

    auto changed = [](std::string der, std::size_t at, char to) {
        der[at] = to;
        return der;
    };
    std::string compressed = good_public;
    compressed.replace(compressed.size() - 65, 1, "\x02");
    struct row {
        const char* name;
        std::string text;
        bool is_public;
        const char* reason;
    } rows[] = {
        {"empty", "", false, "not a PEM private key"},
        {"plain text", "not a key\n", false, "not a PEM private key"},
        {"a public key for the private one", pem("PUBLIC KEY", good_public), false, "a public key, not the private"},
        {"a private key's text for a certificate", pem("CERTIFICATE", good), true, "not a PEM public key"},
        {"no END line", "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n", false, "has no END line"},
        {"a character outside base64", "-----BEGIN PRIVATE KEY-----\nMIGH*gEA\n-----END PRIVATE KEY-----\n",
         false, "not base64: a character outside base64"},
        {"no padding", "-----BEGIN PRIVATE KEY-----\nMIGHA\n-----END PRIVATE KEY-----\n", false,
         "cut short"},
        {"empty block", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", false, "empty"},
        {"cut short", pem("PRIVATE KEY", good.substr(0, good.size() - 1)), false, "not valid DER"},
        {"a byte after the key", pem("PRIVATE KEY", good + std::string(1, '\0')), false, "bytes after its end"},
        {"indefinite length", pem("PRIVATE KEY", changed(good, 1, '\x80')), false, "indefinite length"},
        {"version 2", pem("PRIVATE KEY", changed(good, 5, '\x02')), false, "version"},
        {"inner version 2", pem("PRIVATE KEY", changed(good, 33, '\x02')), false, "version"},
        {"the curve's OID changed", pem("PRIVATE KEY", changed(good, 26, '\x08')), false, "another curve"},
        {"compressed point", pem("PUBLIC KEY", compressed), true, "not an uncompressed P-256 point"},
        {"public key cut short", pem("PUBLIC KEY", good_public.substr(0, good_public.size() - 1)), true,
         "not valid DER"},
        {"two private keys", pem("PRIVATE KEY", good) + pem("PRIVATE KEY", good), false, "more than one key"},
        {"a public and a private key", pem("PUBLIC KEY", good_public) + pem("PRIVATE KEY", good), true,
         "more than one key"},
        {"a private and a public key", pem("PRIVATE KEY", good) + pem("PUBLIC KEY", good_public), false,
         "more than one key"},
        // Squashed onto one line, the BEGIN line's closing dashes lost: what
        // follows "BEGIN " up to the next dashes is the key itself.
        {"squashed onto one line", "-----BEGIN PRIVATE KEY " + key_file::base64_encode(good) + "-----END PRIVATE KEY-----",
         false, "has no END line"},
        {"squashed, read as a public key", "-----BEGIN PRIVATE KEY " + key_file::base64_encode(good) +
         "-----END PRIVATE KEY-----", true, "has no END line"},
        {"a block of another label with the key's text",
         "-----BEGIN " + key_file::base64_encode(good).substr(0, 40) + "-----\nMIGH*\n-----END " +
             key_file::base64_encode(good).substr(0, 40) + "-----\n",
         false, "not base64"},
        {"larger than a key file", pem("PRIVATE KEY", good) + std::string(65536, '\n'), false, "larger than a key file"},
    };
    const std::string material = key_file::base64_encode(good);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string reason = r.is_public ? public_refusal(r.text) : private_refusal(r.text);
        EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
        for (const std::string& line : body_lines(r.text)) EXPECT_EQ(reason.find(line), std::string::npos);
        // No eight characters of the key's base64 in a row.
        for (std::size_t at = 0; at + 8 <= material.size(); ++at) {
            ASSERT_EQ(reason.find(material.substr(at, 8)), std::string::npos) << reason;
        }
    }
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(key_file::base64_encode(plain), coded);
        EXPECT_EQ(key_file::base64_decode(coded), plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    for (std::size_t n = 1; n <= all.size(); ++n) ASSERT_EQ(key_file::base64_decode(key_file::base64_encode(all.substr(0, n))), all.substr(0, n));
    EXPECT_EQ(key_file::base64_decode("Zm9v\r\nYmFy\n"), "foobar");
}

TEST(Base64, RefusesWhatIsNotBase64) {
    for (const char* text : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zg==x", "Zm9v!", "=Zg=", ""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(key_file::base64_decode(text), tool::failure);
    }
}
