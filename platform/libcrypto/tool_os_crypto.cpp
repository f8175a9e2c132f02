// trailurl-tool's HMAC over the system's libcrypto, on Linux and any other
// system that has it.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "platform/tool_os.h"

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

}  // namespace platform::crypto
