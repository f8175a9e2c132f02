// PKCS#7 SignedData built by hand for the tool's unit tests: every length
// written here rather than with the unit's own writer, small enough to vary
// every length that matters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helpers.h"

namespace test_der {

// --- building blocks -------------------------------------------------------

inline std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

inline void put_le(std::string& b, std::size_t at, std::uint64_t v, int bytes) { b.replace(at, bytes, le(v, bytes)); }

inline std::uint32_t get_le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// An element with the shortest length form, written out here rather than
// with the unit's own writer.
inline std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string digits;
        for (std::size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(0x80 | digits.size()));
        out += digits;
    }
    return out + content;
}

inline std::string seq(const std::string& c) { return tlv(0x30, c); }
inline std::string set(const std::string& c) { return tlv(0x31, c); }
inline std::string octets(const std::string& c) { return tlv(0x04, c); }

// Object identifiers, encoded by hand.
inline const std::string oid_signed_data = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02");  // 1.2.840.113549.1.7.2
inline const std::string oid_data = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01");         // 1.2.840.113549.1.7.1
inline const std::string oid_sha256 = tlv(0x06, std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9));
inline const std::string oid_rsa = tlv(0x06, std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9));
inline const std::string oid_nested = tlv(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x02\x04\x01");     // 1.3.6.1.4.1.311.2.4.1
inline const std::string oid_timestamp = tlv(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x03\x03\x01");  // 1.3.6.1.4.1.311.3.3.1
// 2.25.257981426019307366475499045401086960429: 2 * 40 + 25 = 105, then
// the UUID c2156a54-2822-4268-9d20-210f9ce0a32d as one number in base 128.
inline const std::string oid_ours =
    tlv(0x06, "\x69\x83\x84\x95\xB5\x95\x85\x82\x92\x89\xD1\x9D\x90\x88\xA1\xF9\xE7\x82\xC6\x2D");

inline std::string attribute(const std::string& oid, const std::string& value) { return seq(oid + set(value)); }

// An attribute of about `size` bytes, as a nested signature or timestamp is.
inline std::string other_attribute(const std::string& oid, std::size_t content) {
    return attribute(oid, seq(octets(std::string(content, '\x5A'))));
}

// Our attribute as the tool writes it.
inline std::string our_attribute(const std::string& filler_and_trailer) {
    return attribute(oid_ours, octets(filler_and_trailer));
}

using helpers::trailer;

struct signed_data_shape {
    std::size_t certificates = 600;            // bytes of the [0] certificates blob
    std::size_t signature = 256;               // bytes of the encrypted digest
    std::vector<std::string> unauthenticated;  // the [1] SET's elements; none: no [1]
    bool empty_unauthenticated = false;        // a [1] with nothing in it
};

// ContentInfo { signedData, [0] { SignedData { ... SignerInfos { SignerInfo } } } }.
inline std::string signer_info(const signed_data_shape& s) {
    std::string si = tlv(0x02, "\x01") + seq(seq(tlv(0x06, "\x55\x04\x03")) + tlv(0x02, "\x11\x22")) + seq(oid_sha256) +
                     tlv(0xA0, seq(oid_data + set(octets("digest")))) + seq(oid_rsa) +
                     octets(std::string(s.signature, '\x77'));
    std::string attrs;
    for (const std::string& a : s.unauthenticated) attrs += a;
    if (!attrs.empty() || s.empty_unauthenticated) si += tlv(0xA1, attrs);
    return seq(si);
}

inline std::string signed_data(const signed_data_shape& s, const std::string& signer_infos) {
    const std::string certificates = tlv(0xA0, seq(octets(std::string(s.certificates - 8, '\x33'))));
    return seq(tlv(0x02, "\x01") + set(seq(oid_sha256)) + seq(oid_data + tlv(0xA0, octets("content"))) + certificates +
               signer_infos);
}

inline std::string content_info(const std::string& signed_data) { return seq(oid_signed_data + tlv(0xA0, signed_data)); }

inline std::string pkcs7(const signed_data_shape& s) { return content_info(signed_data(s, set(signer_info(s)))); }

}  // namespace test_der
