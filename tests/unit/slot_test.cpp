// The template slot and its tail function: the bytes it writes, the CheckSum
// it keeps, and each refusal, over slots built here.
#include "format/slot.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format/signed_url.h"
#include "format/trailer.h"
#include "helpers.h"
#include "tool/formats/pe.h"

namespace pe = tool::pe;

namespace {

using bytes = std::vector<unsigned char>;

// 64 bytes that stand for a signature: the slot never checks one.
bytes signature_of(unsigned seed) {
    std::mt19937 random(seed);
    bytes s(format::signature_size);
    for (unsigned char& b : s) b = static_cast<unsigned char>(random());
    return s;
}

// The slot for `url`: version 1, or with `signature` version 2.
bytes slot_for(const std::string& url, unsigned char flags, const bytes* signature = nullptr) {
    if (signature) {
        unsigned char slot[format::signed_slot_size];
        format::encode_signed_slot(url.data(), url.size(), flags, signature->data(), slot);
        return bytes(slot, slot + sizeof slot);
    }
    unsigned char slot[format::slot_size];
    format::encode_slot(url.data(), url.size(), flags, slot);
    return bytes(slot, slot + sizeof slot);
}

// `before` bytes of noise and the slot: what a template's last bytes are.
bytes template_end(const std::string& url, unsigned char flags, std::size_t before = 100, unsigned seed = 1,
                   const bytes* signature = nullptr) {
    std::mt19937 random(seed);
    bytes end(before);
    for (unsigned char& b : end) b = static_cast<unsigned char>(random());
    bytes slot = slot_for(url, flags, signature);
    end.insert(end.end(), slot.begin(), slot.end());
    return end;
}

// What one call of format::tail gave: k is the number of bytes written when positive, otherwise
// the refusal code, and then out is empty.
struct result {
    int k;
    bytes out;
};

result tail(const bytes& end, const std::string& url, const char* allowed = "", std::size_t n = 0,
            const bytes* signature = nullptr) {
    bytes out(format::max_tail_size, 0xEE);
    int k = format::tail(end.data() + end.size() - (n ? n : end.size()), n ? n : end.size(), url.data(), url.size(),
                         allowed, out.data(), signature ? signature->data() : nullptr);
    out.resize(k > 0 ? std::size_t(k) : 0);
    return {k, out};
}

// The two versions of the slot: what each test runs over. A signed
// template holds its own URL's signature; its copies take another.
struct version {
    const char* name;
    const bytes* template_signature;  // nullptr: version 1
    const bytes* copy_signature;
    std::size_t size, k, balanced_k;
};
const bytes own_signature = signature_of(11), copy_signature = signature_of(12);
const version versions[] = {
    {"version 1", nullptr, nullptr, 281, 263, 265},
    {"version 2", &own_signature, &copy_signature, 361, 343, 345},
};

using helpers::url_of_length;

std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }

// Fixes the offsets that the other tests count from: 14 bytes of mark text, version, flags, two
// balance bytes, then 259 bytes of URL field and a four-byte count, 18 + 263 = 281 in all.
TEST(Slot, LayoutIsAnOrdinaryTrailerOf259Bytes) {
    const bytes slot = slot_for("https://www.example.com/a", 0);
    ASSERT_EQ(slot.size(), 281u);
    EXPECT_EQ(as_string(bytes(slot.begin(), slot.begin() + 14)), "trailurl/slot/");
    EXPECT_EQ(slot[14], 1);  // version
    EXPECT_EQ(slot[15], 0);  // flags
    EXPECT_EQ(slot[16], 0);  // balance
    EXPECT_EQ(slot[17], 0);
    const std::string trailer = as_string(bytes(slot.end() - 263, slot.end()));
    EXPECT_EQ(trailer.substr(0, 25), "https://www.example.com/a");
    EXPECT_EQ(trailer.substr(25, 234), std::string(234, '\0'));
    // The count is little-endian, 0x103 = 259, and covers the NUL padding too. The launcher's
    // url_length is what finds the real 25 bytes again.
    EXPECT_EQ(trailer.substr(259), std::string("\x03\x01\0\0", 4));  // 259
    // What the launcher takes from it.
    EXPECT_EQ(format::url_length(trailer.data(), 259), 25u);
}

TEST(Slot, SignedLayoutHasTheRecordBeforeAnOrdinaryTrailer) {
    const bytes slot = slot_for("https://www.example.com/a", 0, &own_signature);
    ASSERT_EQ(slot.size(), 361u);
    EXPECT_EQ(as_string(bytes(slot.begin(), slot.begin() + 14)), "trailurl/slot/");
    EXPECT_EQ(slot[14], 2);  // version
    EXPECT_EQ(slot[15], 0);  // flags
    EXPECT_EQ(slot[16], 0);  // balance
    EXPECT_EQ(slot[17], 0);
    EXPECT_EQ(as_string(bytes(slot.begin() + 18, slot.begin() + 31)), "trailurl/sig/");
    EXPECT_EQ(bytes(slot.begin() + 34, slot.begin() + 98), own_signature);
    const std::string trailer = as_string(bytes(slot.end() - 263, slot.end()));
    EXPECT_EQ(trailer.substr(0, 25), "https://www.example.com/a");
    EXPECT_EQ(trailer.substr(25, 234), std::string(234, '\0'));
    EXPECT_EQ(trailer.substr(259), std::string("\x03\x01\0\0", 4));
    // What the launcher takes from it: the URL, and the record before it.
    EXPECT_EQ(format::url_length(trailer.data(), 259), 25u);
    const unsigned char* found = format::find_trailer_signature(slot.data(), 98);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(bytes(found, found + 64), own_signature);
    EXPECT_EQ(format::slot_length(slot.data(), slot.size()), 361u);
    EXPECT_EQ(format::slot_length(slot_for("https://www.example.com/a", 0).data(), 281), 281u);
}

// What a server with the vendor's key checks against it: the template's own
// URL and its record's signature, in a signed template's end only.
TEST(Slot, TemplateSignatureIsTheSignedSlotsUrlAndRecord) {
    for (const std::string& url : {std::string("https://www.example.com/a"), url_of_length(259)}) {
        SCOPED_TRACE(url.size());
        for (unsigned char flags : {static_cast<unsigned char>(0), format::slot_balanced}) {
            const bytes end = template_end(url, flags, 151, 3, &own_signature);
            const char* found_url = nullptr;
            std::size_t length = 0;
            const unsigned char* signature = format::template_signature(end.data(), end.size(), &found_url, &length);
            ASSERT_NE(signature, nullptr);
            EXPECT_EQ(bytes(signature, signature + 64), own_signature);
            EXPECT_EQ(std::string(found_url, length), url);
            // The first template's end, and bytes that are none, give none.
            EXPECT_EQ(format::template_signature(template_end(url, flags).data(), 381, &found_url, &length), nullptr);
            bytes broken = end;
            broken[end.size() - 361] ^= 1;  // the slot's mark
            EXPECT_EQ(format::template_signature(broken.data(), broken.size(), &found_url, &length), nullptr);
            broken = end;
            broken[end.size() - 343] ^= 1;  // the record's mark
            EXPECT_EQ(format::template_signature(broken.data(), broken.size(), &found_url, &length), nullptr);
        }
    }
}

TEST(Slot, TailIsTheUrlPaddedAndTheCountForEveryLength) {
    for (const version& v : versions) {
        for (const unsigned char flags : {0, 1}) {
            const bytes end = template_end("https://www.example.com/first", flags, 100, 1, v.template_signature);
            const std::size_t k = flags ? v.balanced_k : v.k;
            EXPECT_EQ(format::slot_tail_size(end.data(), end.size()), k) << v.name;
            EXPECT_EQ(format::slot_length(end.data(), end.size()), v.size) << v.name;
            for (std::size_t length = 8; length <= 259; ++length) {
                const std::string url = length < 24 ? std::string("http://a") + std::string(length - 8, 'b')
                                                    : url_of_length(length);
                const result r = tail(end, url, "", 0, v.copy_signature);
                ASSERT_EQ(r.k, int(k)) << v.name << " " << length;
                const std::string trailer = as_string(bytes(r.out.end() - 263, r.out.end()));
                EXPECT_EQ(trailer.substr(0, length), url);
                EXPECT_EQ(trailer.substr(length, 259 - length), std::string(259 - length, '\0'));
                EXPECT_EQ(trailer.substr(259), std::string("\x03\x01\0\0", 4));
                if (v.copy_signature) {
                    // The copy's record, with the copy's signature, not the
                    // template's.
                    const unsigned char* found = format::find_trailer_signature(r.out.data(), r.out.size() - 263);
                    ASSERT_NE(found, nullptr) << length;
                    EXPECT_EQ(bytes(found, found + 64), *v.copy_signature);
                }
                // The copy keeps the mark in front of the K bytes.
                bytes copy(end.begin(), end.end() - std::ptrdiff_t(k));
                copy.insert(copy.end(), r.out.begin(), r.out.end());
                EXPECT_EQ(format::slot_tail_size(copy.data(), copy.size()), k);
            }
        }
    }
}

TEST(Slot, SignedTemplateWithoutASignatureIsRefusedAfterTheUrlChecks) {
    const bytes end = template_end("https://www.example.com/first", 1, 100, 1, &own_signature);
    EXPECT_EQ(tail(end, "https://www.example.com/b").k, format::signature_missing);
    // A URL that is refused is refused as such, so that a server signs only
    // what it serves.
    EXPECT_EQ(tail(end, "ftp://www.example.com/").k, format::address_refused);
    EXPECT_EQ(tail(end, "https://other.example/", "example.com").k, format::host_not_allowed);
    bytes out(format::max_tail_size, 0xEE);
    EXPECT_EQ(format::tail(end.data(), end.size(), "https://www.example.com/b", 25, "", out.data()),
              format::signature_missing);
    EXPECT_EQ(out, bytes(format::max_tail_size, 0xEE));
    // A template of version 1 has no room for one and ignores it.
    const bytes plain = template_end("https://www.example.com/first", 1);
    EXPECT_EQ(tail(plain, "https://www.example.com/b", "", 0, &copy_signature).out,
              tail(plain, "https://www.example.com/b").out);
}

TEST(Slot, BalancedTailKeepsTheChecksumOfTheWholeFile) {
    // Even-sized files, as signed PEs are, with a CheckSum field at 0xD8.
    std::mt19937 random(7);
    for (int trial = 0; trial < 400; ++trial) {
        const version& v = versions[trial % 2];
        std::string body(0x201 + 2 * (random() % 300), '\0');  // with the 281- or 361-byte slot: even
        for (char& c : body) c = char(random());
        const std::string first = url_of_length(8 + random() % 252);
        const bytes own = signature_of(unsigned(random())), other = signature_of(unsigned(random()));
        const bytes slot = slot_for(first, format::slot_balanced, v.template_signature ? &own : nullptr);
        std::string file = body + as_string(slot);
        ASSERT_EQ(file.size() % 2, 0u);
        const std::uint32_t before = pe::checksum(file, 0xD8);

        // Every byte the address rule takes, so that the word sums vary.
        static const std::string safe = [] {
            std::string s;
            for (char c = 0x21; c < 0x7F; ++c) {
                if (std::string("\"<>\\^`{|}").find(c) == std::string::npos) s.push_back(c);
            }
            return s;
        }();
        std::string url = "http://";
        const std::size_t length = 8 + random() % 252;
        while (url.size() < length) url.push_back(safe[random() % safe.size()]);
        const bytes end(file.end() - 512, file.end());
        const result r = tail(end, url, "", 0, v.template_signature ? &other : nullptr);
        ASSERT_EQ(r.k, int(v.balanced_k));
        file.replace(file.size() - v.balanced_k, v.balanced_k, as_string(r.out));
        EXPECT_EQ(pe::checksum(file, 0xD8), before) << "trial " << trial << " " << url;
    }
}

TEST(Slot, TailReadsOnlyTheSlot) {
    for (const version& v : versions) {
        const std::size_t before = 512 - v.size;
        const bytes end = template_end("https://www.example.com/first", format::slot_balanced, before, 1,
                                       v.template_signature);
        ASSERT_EQ(end.size(), 512u);
        const result all = tail(end, "https://www.example.com/second", "", 0, v.copy_signature);
        const result least = tail(end, "https://www.example.com/second", "", v.size, v.copy_signature);
        EXPECT_EQ(all.k, int(v.balanced_k)) << v.name;
        EXPECT_EQ(all.out, least.out) << v.name;
        bytes other = end;
        for (std::size_t i = 0; i < before; ++i) other[i] ^= 0x5A;
        EXPECT_EQ(tail(other, "https://www.example.com/second", "", 0, v.copy_signature).out, all.out) << v.name;
    }
}

TEST(Slot, Refusals) {
    const bytes good = template_end("https://www.example.com/first", 0, 200);
    const std::string url = "https://www.example.com/b";
    struct mutation {
        const char* what;
        std::size_t at_from_end;  // the byte changed, counted from the end (1 = last)
        unsigned char value;
    };
    for (const mutation& m : std::vector<mutation>{
             {"mark text", 281, 'T'},
             {"mark's last text byte", 268, 'x'},
             {"version", 267, 2},
             {"unknown flag", 266, 2},
             {"count 258", 4, 2},
             {"count's high byte", 1, 1},
             {"URL not beginning with http", 263, 'H'},
         }) {
        bytes end = good;
        end[end.size() - m.at_from_end] = m.value;
        EXPECT_EQ(tail(end, url).k, format::not_a_template) << m.what;
        EXPECT_EQ(format::slot_tail_size(end.data(), end.size()), 0u) << m.what;
    }
    // The signed slot: its mark, its version and its record's mark.
    const bytes signed_good = template_end("https://www.example.com/first", 0, 100, 1, &own_signature);
    for (const mutation& m : std::vector<mutation>{
             {"mark text", 361, 'T'},
             {"version 1 with a record", 347, 1},
             {"version 3", 347, 3},
             {"unknown flag", 346, 2},
             {"record's mark", 343, 'T'},
             {"record's version", 330, 2},
             {"record's algorithm", 329, 2},
             {"record's 0x00", 328, 1},
             {"count 258", 4, 2},
             {"URL not beginning with http", 263, 'H'},
         }) {
        bytes end = signed_good;
        end[end.size() - m.at_from_end] = m.value;
        EXPECT_EQ(tail(end, url, "", 0, &copy_signature).k, format::not_a_template) << m.what;
        EXPECT_EQ(format::slot_tail_size(end.data(), end.size()), 0u) << m.what;
    }
    // A slot of version 2 without room for its record is none.
    bytes unrecorded = good;
    unrecorded[unrecorded.size() - 267] = 2;
    EXPECT_EQ(tail(unrecorded, url, "", 0, &copy_signature).k, format::not_a_template);
    // A signed template's last bytes cut to fewer than its slot: no slot.
    EXPECT_EQ(tail(signed_good, url, "", format::signed_slot_size - 1, &copy_signature).k, format::not_a_template);
    // An ordinary trailer with a 259-byte URL is no template.
    const std::string long_url = url_of_length(259);
    bytes ordinary(200, 0);
    ordinary.insert(ordinary.end(), long_url.begin(), long_url.end());
    ordinary.insert(ordinary.end(), {3, 1, 0, 0});
    EXPECT_EQ(tail(ordinary, url).k, format::not_a_template);

    EXPECT_EQ(tail(good, url, "", format::slot_size - 1).k, format::too_few_bytes);
    EXPECT_EQ(tail(bytes(good.begin(), good.begin() + 280), url).k, format::too_few_bytes);
    bytes longer(100, 0);
    longer.insert(longer.end(), good.begin(), good.end());
    ASSERT_GT(longer.size(), format::tail_input_size);
    EXPECT_EQ(tail(longer, url).k, format::too_few_bytes);

    for (const std::string& bad : {url_of_length(260), std::string("ftp://www.example.com/"), std::string("https://"),
                                   std::string("https://www.example.com/a b"), std::string("https://www.example.com/\"x"),
                                   std::string("https://www.example.com/\0x", 26), std::string("")}) {
        EXPECT_EQ(tail(good, bad).k, format::address_refused) << bad;
    }
    EXPECT_EQ(tail(good, url, "example.com").k, 263);
    EXPECT_EQ(tail(good, url, "*").k, 263);
    EXPECT_EQ(tail(good, "https://shop.example.com/x", "example.com;reseller.example").k, 263);
    EXPECT_EQ(tail(good, "https://other.example/x", "example.com").k, format::host_not_allowed);
    EXPECT_EQ(tail(good, "https://www.example.com@other.example/", "example.com").k, format::host_not_allowed);
    EXPECT_EQ(tail(good, "https://www.example.com:8080/", "example.com").k, format::host_not_allowed);
    // Without a list the address rule alone decides, as stamp does.
    EXPECT_EQ(tail(good, "https://www.example.com:8080/").k, 263);
}

// Calls format::tail directly, because the helper above trims its buffer on a refusal and would
// hide a stray write. The 0xEE fill must survive in full.
TEST(Slot, RefusalWritesNothing) {
    const bytes end = template_end("https://www.example.com/first", 1);
    bytes out(format::max_tail_size, 0xEE);
    EXPECT_EQ(format::tail(end.data(), end.size(), "ftp://x", 7, "", out.data()), format::address_refused);
    EXPECT_EQ(out, bytes(format::max_tail_size, 0xEE));
}

}  // namespace
