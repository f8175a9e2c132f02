// The signing key's operations where the tool is built without libcrypto
// (the Windows build): each refuses in one line. Printing and setting a
// launcher's hosts, stamping, showing and stripping work as ever.
#include "tool/error.h"
#include "tool/signing.h"

namespace tool::signing {

namespace {

[[noreturn]] void unavailable() {
    throw failure("signing addresses needs the Linux trailurl-tool (this build has no libcrypto)");
}

}  // namespace

key_pair generate() { unavailable(); }

public_point read_public_key(std::string_view) { unavailable(); }

signed_result sign(std::string_view, const unsigned char*, std::size_t) { unavailable(); }

bool verifies(const public_point&, const unsigned char*, std::size_t, const raw_signature&) { unavailable(); }

std::string fingerprint(const public_point&) { unavailable(); }

std::string sign_url(std::string_view, std::string_view) { unavailable(); }

bool record_verifies(const public_point&, std::string_view, const unsigned char*) { unavailable(); }

}  // namespace tool::signing
