// The PE CheckSum: the full sum as the image loader computes it, and the
// incremental one that a stamp applies, held to the reference's recompute.
#include "tool/formats/pe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tests/support/reference.h"

namespace pe = tool::pe;

namespace {

TEST(Checksum, FullSumByHand) {
    // Words 0x0201, 0xFFFF (the CheckSum field at 4 counts as 0), 0x0003
    // from an odd last byte: 0x0201 + 0xFFFF = 0x10200 -> 0x0201, + 3 = 0x0204,
    // plus the length, 9.
    const std::string file("\x01\x02\xFF\xFF\xAA\xBB\xCC\xDD\x03", 9);
    EXPECT_EQ(pe::checksum(file, 4), 0x0204u + 9);
    // The field at an odd offset masks the bytes 3 to 6.
    EXPECT_EQ(pe::checksum(file, 3), (0x0201u + 0x00FF + 0xDD00 + 0x0003) + 9);
    EXPECT_EQ(pe::word_sum(std::string("\x01\x02", 2), 0), 0x0201u);
    EXPECT_EQ(pe::word_sum(std::string("\x01\x02", 2), 1), 0x0102u);
    EXPECT_EQ(pe::word_sum(std::string("\xFF\xFF\x01\x00", 4), 0), 1u);
}

TEST(Checksum, FullSumMatchesTheReference) {
    // Random files of even and odd sizes, the field at every kind of place
    // (even, odd, its last bytes past the end, wholly past it), and files of
    // zeros and of 0xFF bytes, whose sums are 0 and 0xFFFF.
    std::mt19937_64 random(20270102);
    for (int trial = 0; trial < 2000; ++trial) {
        std::string file(random() % 300, '\0');
        const int fill = trial % 10;
        for (char& c : file) c = fill == 0 ? '\0' : fill == 1 ? '\xFF' : static_cast<char>(random());
        const std::uint64_t field = random() % (file.size() + 8);
        ASSERT_EQ(pe::checksum(file, field), reference::pe_checksum(file, field))
            << "trial " << trial << ", " << file.size() << " bytes, field at " << field;
    }
}

TEST(Checksum, IncrementalMatchesFullRecompute) {
    std::mt19937_64 random(20261220);
    const auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    int odd_offsets = 0, odd_sizes = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::string file = bytes(64 + random() % 4000);
        const std::size_t field = random() % (file.size() - 4);
        const std::uint32_t before = pe::checksum(file, field);
        std::string changed = file;
        std::uint32_t removed = 0, added = 0;
        // Patches in place, anywhere but over the CheckSum field.
        for (int k = random() % 4; k > 0; --k) {
            const std::size_t size = 1 + random() % 16;
            const std::size_t at = random() % (file.size() - size);
            if (at < field + 4 && field < at + size) continue;
            odd_offsets += at % 2;
            const std::string now = bytes(size);
            removed += pe::word_sum(changed.substr(at, size), at);
            added += pe::word_sum(now, at);
            changed.replace(at, size, now);
        }
        // A new end, shorter or longer, at any offset past the field.
        const std::size_t cut = field + 4 + random() % (file.size() - field - 4);
        const std::string tail = bytes(random() % 300);
        removed += pe::word_sum(changed.substr(cut), cut);
        added += pe::word_sum(tail, cut);
        changed = changed.substr(0, cut) + tail;
        odd_sizes += changed.size() % 2;
        const std::uint32_t after =
            pe::adjust_checksum(before, file.size(), changed.size(), removed % 0xFFFF, added % 0xFFFF);
        ASSERT_EQ(after, reference::pe_checksum(changed, field)) << "trial " << trial;
    }
    EXPECT_GT(odd_offsets, 100);
    EXPECT_GT(odd_sizes, 100);
}

TEST(Checksum, ZeroAndAllOnesAreTheSameSum) {
    // A CheckSum field, then words 0xFFFF ... 0xFFFF 0x0001: the loader's
    // sum is 1. Without the last word it is 0xFFFF, never 0; and back again.
    const std::string ones = std::string(4, '\0') + std::string(64, '\xFF');
    const std::string with_one = ones + std::string("\x01\x00", 2);
    const std::uint32_t a = pe::checksum(with_one, 0);
    const std::uint32_t b = pe::checksum(ones, 0);
    EXPECT_EQ(a, 1 + with_one.size());
    EXPECT_EQ(b, 0xFFFF + ones.size());
    const std::uint32_t last = pe::word_sum(std::string("\x01\x00", 2), ones.size());
    EXPECT_EQ(pe::adjust_checksum(a, with_one.size(), ones.size(), last, 0), b);
    EXPECT_EQ(pe::adjust_checksum(b, ones.size(), with_one.size(), 0, last), a);
    // Two 0xFFFF words for two 0x0000 words: one's complement says no change.
    std::string zeros = ones;
    zeros.replace(4, 4, std::string(4, '\0'));
    const std::uint32_t c = pe::checksum(zeros, 0);
    EXPECT_EQ(c, b);
    EXPECT_EQ(pe::adjust_checksum(b, ones.size(), zeros.size(), pe::word_sum(ones.substr(4, 4), 4),
                                            pe::word_sum(zeros.substr(4, 4), 4)),
              c);
}

TEST(Checksum, ZeroStaysZeroAndAnImpossibleSumIsLeftAlone) {
    EXPECT_EQ(pe::adjust_checksum(0, 1000, 3000, 5, 77), 0u);
    // Smaller than the length, or more than 0xFFFF above it, or exactly the
    // length (a sum of 0): no file of 1000 bytes has that CheckSum.
    for (const std::uint32_t impossible : {999u, 1000u, 1000u + 0x10000u})
        EXPECT_EQ(pe::adjust_checksum(impossible, 1000, 3000, 5, 77), impossible);
}

}  // namespace
