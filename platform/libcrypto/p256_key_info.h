// The form in which libcrypto takes and gives a P-256 public key, for the
// tool's cryptography and the Linux launcher's check of a signature alike:
// the DER SubjectPublicKeyInfo, whose first 27 bytes are always these (the
// key's algorithm, id-ecPublicKey with prime256v1, and the uncompressed
// point's 0x04) and whose last 64 are X then Y.
#pragma once

namespace platform::libcrypto {

constexpr unsigned char p256_key_info_prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                  0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                  0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

}  // namespace platform::libcrypto
