// Fuzz target: the tail function of templates (format::tail) over arbitrary
// last bytes, URLs and host lists, held against the slot's layout and the
// address and host rules of reference.cpp: what it refuses and why, the K
// bytes it writes (the URL padded, the count, the signed slot's record with
// the copy's signature, nothing past K), and for a balanced slot that the
// 16-bit word sum of the file's end, and with it the PE CheckSum, stays the
// template's.
//
// Input: flags (1: make the bytes end with a slot; 2: a balanced one; 4:
// leave its URL bytes as given, else begin them with "http"; 8: a signed
// slot; 16: give tail() a signature for the copy), text URL, text allowed
// hosts, the slot's 259 URL bytes, u16 balance, 64 bytes the template's
// signature (the copy's is them reversed), rest the bytes before the slot
// or, without flag 1, the whole of the last bytes.
#include <cstdint>
#include <string>

#include "format/slot.h"
#include "fuzz.h"
#include "tests/support/reference.h"

namespace {

constexpr char mark[] = "trailurl/slot/";  // then the version
constexpr char record_mark[] = "trailurl/sig/\x01\x01";  // then 0x00

// The file's word sum modulo 0xFFFF as far as `end` (its last bytes)
// contributes, for a file of even size: a byte at an odd distance from the
// end lies at an odd offset and is the high byte of its word.
std::uint32_t end_word_sum(const std::string& end) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < end.size(); ++i) {
        std::size_t distance = end.size() - i;
        sum += std::uint64_t(std::uint8_t(end[i])) * (distance % 2 == 1 ? 256 : 1);
    }
    return std::uint32_t(sum % 0xFFFF);
}

// The slot's flags when `end` ends with a well-formed one, with 8 for a
// signed slot, else -1.
int slot_flags(const std::string& end) {
    if (end.size() >= 361) {
        std::string slot = end.substr(end.size() - 361);
        std::uint8_t flags = std::uint8_t(slot[15]);
        if (slot.compare(0, 14, mark) == 0 && slot[14] == 2 && flags <= 1 &&
            slot.compare(18, 16, std::string(record_mark) + '\0') == 0 && reference::le32(slot.substr(357)) == 259 &&
            slot.compare(98, 4, "http") == 0) {
            return flags | 8;
        }
    }
    if (end.size() < 281) return -1;
    std::string slot = end.substr(end.size() - 281);
    if (slot.compare(0, 14, mark) != 0 || slot[14] != 1) return -1;
    std::uint8_t flags = std::uint8_t(slot[15]);
    if (flags > 1 || reference::le32(slot.substr(277)) != 259 || slot.compare(18, 4, "http") != 0) return -1;
    return flags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    std::uint8_t flags = in.byte();
    std::string url = in.text();
    std::string allowed = in.text().substr(0, 1023);
    allowed = allowed.substr(0, allowed.find('\0'));
    std::string slot_url = in.bytes(259);
    std::uint16_t balance = in.u16();
    std::string own = in.bytes(64);
    own.resize(64, '\0');
    const std::string signature(own.rbegin(), own.rend());
    std::string end = in.rest();
    const bool signed_slot = (flags & 8) != 0;
    if ((flags & 1) != 0) {
        slot_url.resize(259, '\0');
        if ((flags & 4) == 0) slot_url.replace(0, 4, "http");
        const std::string record = signed_slot ? std::string(record_mark) + '\0' + own : std::string();
        end = end.substr(0, signed_slot ? 151 : 231) + mark + char(signed_slot ? 2 : 1) + char(flags >> 1 & 1) +
              char(balance & 0xFF) + char(balance >> 8) + record + slot_url + std::string("\x03\x01\0\0", 4);
    }

    unsigned char out[format::max_tail_size + 16];
    for (unsigned char& b : out) b = 0xA5;
    const bool given = (flags & 16) != 0;
    int k = format::tail(reinterpret_cast<const unsigned char*>(end.data()), end.size(), url.data(), url.size(),
                         allowed.c_str(), out, given ? reinterpret_cast<const unsigned char*>(signature.data()) : nullptr);

    bool untouched = true;
    for (std::size_t i = k > 0 ? std::size_t(k) : 0; i < sizeof out; ++i) untouched = untouched && out[i] == 0xA5;
    FUZZ_CHECK(untouched, "tail wrote past the K bytes it gave (" + std::to_string(k) + ")");

    int expected;
    int slot = slot_flags(end);
    if (end.size() < 281 || end.size() > 512) {
        expected = format::too_few_bytes;
    } else if (slot < 0) {
        expected = format::not_a_template;
    } else if (url.size() > 259 || reference::web_address(url).kind != reference::fault::none) {
        expected = format::address_refused;
    } else if (!allowed.empty() && reference::host(url, allowed).kind != reference::host_fault::none) {
        expected = format::host_not_allowed;
    } else if ((slot & 8) != 0 && !given) {
        expected = format::signature_missing;
    } else {
        expected = ((slot & 8) != 0 ? 80 : 0) + ((slot & 1) != 0 ? 265 : 263);
    }
    FUZZ_CHECK(k == expected, "tail gave " + std::to_string(k) + " where the rules give " + std::to_string(expected) +
                                  " for " + fuzz::show(url) + " with hosts " + fuzz::show(allowed));
    if (k <= 0) return 0;

    std::string tail(reinterpret_cast<const char*>(out), std::size_t(k));
    std::string padded = url + std::string(259 - url.size(), '\0');
    FUZZ_CHECK(tail.substr(tail.size() - 263) == padded + std::string("\x03\x01\0\0", 4),
               "the tail is not the URL padded to 259 bytes and the count 259");
    if ((slot & 8) != 0) {
        FUZZ_CHECK(tail.substr(tail.size() - 343, 80) == std::string(record_mark) + '\0' + signature,
                   "the tail does not carry the record of the copy's signature before the URL");
    }
    std::string copy = end.substr(0, end.size() - std::size_t(k)) + tail;
    FUZZ_CHECK(slot_flags(copy) == slot, "the copy does not keep the template's mark");
    if ((slot & 1) != 0) {
        FUZZ_CHECK(end_word_sum(copy) == end_word_sum(end),
                   "the copy's word sum (its CheckSum) differs from the template's");
    }
    return 0;
}
