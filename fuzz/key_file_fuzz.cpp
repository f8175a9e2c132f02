// Fuzz target: the signing key's files (format/key_file.h, through
// tool/formats/key_file.h): PEM texts
// of private and public keys, and the base64 inside them.
//
// Input:
//   byte  what is read: 0 a private key's file, 1 a public key's file,
//         anything else base64 alone
//   rest  the text
//
// A read either refuses with tool::failure or gives a key that the unit
// writes again and reads back the same; base64 decodes only a text whose
// own encoding, white space aside, is that text (padding and every bit
// accounted for).
#include <string>

#include "fuzz.h"
#include "tool/error.h"
#include "tool/formats/key_file.h"

namespace key_file = tool::key_file;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::input in(bytes, size);
    const std::uint8_t what = in.byte();
    const std::string text = in.rest();

    if (what == 0) {
        auto key = fuzz::attempt<tool::failure>("read_private", [&] { return key_file::read_private(text); });
        if (!key) return 0;
        const std::string written = key_file::private_pem(*key);
        auto again = fuzz::attempt<tool::failure>("read_private", [&] { return key_file::read_private(written); });
        FUZZ_CHECK(again && again->d == key->d && again->public_point == key->public_point,
                   "a private key read does not read back from what the unit writes of it");
        auto point = fuzz::attempt<tool::failure>("read_public", [&] { return key_file::read_public(text); });
        FUZZ_CHECK(point && *point == key->public_point, "the private key's text gives another public key");
    } else if (what == 1) {
        auto point = fuzz::attempt<tool::failure>("read_public", [&] { return key_file::read_public(text); });
        if (!point) return 0;
        const std::string written = key_file::public_pem(*point);
        auto again = fuzz::attempt<tool::failure>("read_public", [&] { return key_file::read_public(written); });
        FUZZ_CHECK(again && *again == *point, "a public key read does not read back from what the unit writes of it");
    } else {
        auto decoded = fuzz::attempt<tool::failure>("base64_decode", [&] { return key_file::base64_decode(text); });
        if (!decoded) return 0;
        std::string bare;
        for (char c : text) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') bare += c;
        }
        FUZZ_CHECK(key_file::base64_encode(*decoded) == bare,
                   "base64 took a text that is not the encoding of what it gave: " + fuzz::show(text));
    }
    return 0;
}
