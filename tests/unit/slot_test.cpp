// The template slot and its tail function: the bytes it writes, the CheckSum
// it keeps, and each refusal, over slots built here.
#include "format/slot.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format/trailer.h"
#include "helpers.h"
#include "tool/formats/pe.h"

namespace pe = tool::pe;

namespace {

using bytes = std::vector<unsigned char>;

// Copies the slot out of a fixed array that encode_slot fills, so the vector always has slot_size
// bytes, however short the URL is.
bytes slot_for(const std::string& url, unsigned char flags) {
    unsigned char slot[format::slot_size];
    format::encode_slot(url.data(), url.size(), flags, slot);
    return bytes(slot, slot + sizeof slot);
}

// `before` bytes of noise and the slot: what a template's last bytes are.
bytes template_end(const std::string& url, unsigned char flags, std::size_t before = 100, unsigned seed = 1) {
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    bytes end(before);
    for (unsigned char& b : end) b = static_cast<unsigned char>(random());
    bytes slot = slot_for(url, flags);
    end.insert(end.end(), slot.begin(), slot.end());
    return end;
}

// What one call of format::tail gave: k is the number of bytes written when positive, otherwise
// the refusal code, and then out is empty.
struct result {
    int k;
    bytes out;
};

// Passes the last n bytes of end, or all of them when n is 0. With 512 bytes and n = 281 the input
// starts at offset 231, which is the slot alone.
result tail(const bytes& end, const std::string& url, const char* allowed = "", std::size_t n = 0) {
    bytes out(format::max_tail_size, 0xEE);
    int k = format::tail(end.data() + end.size() - (n ? n : end.size()), n ? n : end.size(), url.data(), url.size(),
                         allowed, out.data());
    out.resize(k > 0 ? std::size_t(k) : 0);
    return {k, out};
}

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

// The tail has 263 bytes without the balance flag and 265 with it, since the two balance bytes in
// front of the trailer are then rewritten as well. Its size does not depend on the URL's length.
TEST(Slot, TailIsTheUrlPaddedAndTheCountForEveryLength) {
    for (const unsigned char flags : {0, 1}) {
        const bytes end = template_end("https://www.example.com/first", flags);
        const std::size_t k = flags ? 265 : 263;
        EXPECT_EQ(format::slot_tail_size(end.data(), end.size()), k);
        for (std::size_t length = 8; length <= 259; ++length) {
            const std::string url = length < 24 ? std::string("http://a") + std::string(length - 8, 'b')
                                                : url_of_length(length);
            const result r = tail(end, url);
            ASSERT_EQ(r.k, int(k)) << length;
            const std::string trailer = as_string(bytes(r.out.end() - 263, r.out.end()));
            EXPECT_EQ(trailer.substr(0, length), url);
            EXPECT_EQ(trailer.substr(length, 259 - length), std::string(259 - length, '\0'));
            EXPECT_EQ(trailer.substr(259), std::string("\x03\x01\0\0", 4));
            // The copy keeps the mark in front of the K bytes.
            bytes copy(end.begin(), end.end() - std::ptrdiff_t(k));
            // Replaces the last K bytes as a caller would. The result must still be recognised as
            // a template, so a stamped copy can be stamped again.
            copy.insert(copy.end(), r.out.begin(), r.out.end());
            EXPECT_EQ(format::slot_tail_size(copy.data(), copy.size()), k);
        }
    }
}

// The PE checksum adds up 16-bit words and the file's length, so a new URL would normally change
// it. The balance bytes must make up for the difference, because the CheckSum field itself lies
// outside the tail and is not touched.
TEST(Slot, BalancedTailKeepsTheChecksumOfTheWholeFile) {
    // Even-sized files, as signed PEs are, with a CheckSum field at 0xD8.
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        // 0x201 plus an even number is odd, and the odd 281 of the slot makes the file even. The
        // body is plain noise of at least 513 bytes, so the field at 0xD8 falls inside it, well
        // before the slot.
        std::string body(0x201 + 2 * (random() % 300), '\0');  // with the 281-byte slot: even
        for (char& c : body) c = char(random());
        const std::string first = url_of_length(8 + random() % 252);
        const bytes slot = slot_for(first, format::slot_balanced);
        std::string file = body + as_string(slot);
        ASSERT_EQ(file.size() % 2, 0u);
        const std::uint32_t before = pe::checksum(file, 0xD8);

        // Every byte the address rule takes, so that the word sums vary.
        static const std::string safe = [] {
            // Starts above the blank and ends before DEL, which leaves out blanks and control
            // characters; the nine characters in the literal are dropped as well.
            std::string s;
            for (char c = 0x21; c < 0x7F; ++c) {
                if (std::string("\"<>\\^`{|}").find(c) == std::string::npos) s.push_back(c);
            }
            return s;
        }();
        std::string url = "http://";
        const std::size_t length = 8 + random() % 252;
        while (url.size() < length) url.push_back(safe[random() % safe.size()]);
        // The tail function sees just the last 512 bytes, not the whole file, and still has to
        // keep the sum of the whole.
        const bytes end(file.end() - 512, file.end());
        const result r = tail(end, url);
        ASSERT_EQ(r.k, 265);
        file.replace(file.size() - 265, 265, as_string(r.out));
        EXPECT_EQ(pe::checksum(file, 0xD8), before) << "trial " << trial << " " << url;
    }
}

// The balanced form is used because its extra bytes are computed. They must come from the slot
// alone: neither cutting off the 231 bytes in front nor changing each of them may alter the
// output.
TEST(Slot, TailReadsOnlyTheSlot) {
    const bytes end = template_end("https://www.example.com/first", format::slot_balanced, 231);
    ASSERT_EQ(end.size(), 512u);
    const result all = tail(end, "https://www.example.com/second");
    const result least = tail(end, "https://www.example.com/second", "", format::slot_size);
    EXPECT_EQ(all.k, 265);
    EXPECT_EQ(all.out, least.out);
    bytes other = end;
    for (std::size_t i = 0; i < 231; ++i) other[i] ^= 0x5A;
    EXPECT_EQ(tail(other, "https://www.example.com/second").out, all.out);
}

TEST(Slot, Refusals) {
    const bytes good = template_end("https://www.example.com/first", 0, 200);
    const std::string url = "https://www.example.com/b";
    struct mutation {
        const char* what;
        std::size_t at_from_end;  // the byte changed, counted from the end (1 = last)
        unsigned char value;
    };
    // Distances from the end map to slot offsets as 281 minus the distance: 268 is offset 13, the
    // last text byte, 267 the version and 266 the flags. The count's low byte is at 4 from the
    // end, so writing 2 there turns 0x103 into 258.
    for (const mutation& m : std::vector<mutation>{
             {"mark text", 281, 'T'},
             {"mark's last text byte", 268, 'x'},
             {"version", 267, 2},
             {"unknown flag", 266, 2},
             {"count 258", 4, 2},
             {"count's high byte", 1, 1},
             {"URL not beginning with http", 263, 'H'},
         }) {
        // Starts from a fresh copy each time, so one changed byte alone causes the refusal.
        bytes end = good;
        end[end.size() - m.at_from_end] = m.value;
        EXPECT_EQ(tail(end, url).k, format::not_a_template) << m.what;
        EXPECT_EQ(format::slot_tail_size(end.data(), end.size()), 0u) << m.what;
    }
    // An ordinary trailer with a 259-byte URL is no template.
    const std::string long_url = url_of_length(259);
    // Its count of 259 is right and its URL is valid; only the mark in front is missing.
    bytes ordinary(200, 0);
    ordinary.insert(ordinary.end(), long_url.begin(), long_url.end());
    ordinary.insert(ordinary.end(), {3, 1, 0, 0});
    EXPECT_EQ(tail(ordinary, url).k, format::not_a_template);

    EXPECT_EQ(tail(good, url, "", format::slot_size - 1).k, format::too_few_bytes);
    EXPECT_EQ(tail(bytes(good.begin(), good.begin() + 280), url).k, format::too_few_bytes);
    // Input above tail_input_size gets the same code as input that is too short: 100 + 481 = 581
    // bytes.
    bytes longer(100, 0);
    longer.insert(longer.end(), good.begin(), good.end());
    ASSERT_GT(longer.size(), format::tail_input_size);
    EXPECT_EQ(tail(longer, url).k, format::too_few_bytes);

    // The address with a NUL inside gives its length, 24 + 2 = 26, so that the bytes from the NUL
    // on are part of it.
    for (const std::string& bad : {url_of_length(260), std::string("ftp://www.example.com/"), std::string("https://"),
                                   std::string("https://www.example.com/a b"), std::string("https://www.example.com/\"x"),
                                   std::string("https://www.example.com/\0x", 26), std::string("")}) {
        EXPECT_EQ(tail(good, bad).k, format::address_refused) << bad;
    }
    // The list here is separated by semicolons, unlike the one in the settings block, which takes
    // commas.
    EXPECT_EQ(tail(good, url, "example.com").k, 263);
    EXPECT_EQ(tail(good, url, "*").k, 263);
    EXPECT_EQ(tail(good, "https://shop.example.com/x", "example.com;reseller.example").k, 263);
    EXPECT_EQ(tail(good, "https://other.example/x", "example.com").k, format::host_not_allowed);
    // The host that counts is the one after "@", so the listed name in front of it does not help.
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
