// The compound-file unit on packages built here: small ones with 512- and
// 4096-byte sectors, a signature in the mini stream or in regular sectors,
// and ones whose FAT or DIFAT a stamp must grow. The reader of the result is
// the unit's own, so each case also checks what only the bytes can tell:
// the edit touches nothing but the header, FAT, DIFAT and the signature's
// directory entry, and strip gives back the original byte for byte.
#include "tool/formats/cfb.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "test_der.h"
#include "tool/error.h"

namespace cfb = tool::cfb;

namespace {

using namespace test_der;

constexpr std::uint32_t end_of_chain = 0xFFFFFFFE, free_sector = 0xFFFFFFFF, fat_mark = 0xFFFFFFFD,
                        difat_mark = 0xFFFFFFFC;

struct package {
    std::string bytes;
    std::uint32_t sector_size;
    std::uint32_t directory_start;
    std::vector<std::uint32_t> fat_sectors;
    std::size_t signature_entry;  // file offset of its directory entry
};

std::string utf16(const std::string& name) {
    std::string out;
    for (char c : name) out += std::string(1, c) + '\0';
    return out;
}

// A compound file of the given version whose root holds `streams`, laid out
// as signing tools write it: streams, mini stream, mini FAT, directory, then
// the FAT (and DIFAT) sectors last.
package make_package(unsigned version, const std::vector<std::pair<std::string, std::string>>& streams) {
    const std::uint32_t ss = version == 3 ? 512 : 4096, per = ss / 4;
    std::vector<std::string> sectors;
    std::vector<std::uint32_t> fat;
    const auto chain = [&](const std::string& data) -> std::uint32_t {
        if (data.empty()) return end_of_chain;
        const std::uint32_t start = std::uint32_t(sectors.size());
        for (std::size_t at = 0; at < data.size(); at += ss) {
            std::string s = data.substr(at, ss);
            s.resize(ss, '\0');
            sectors.push_back(s);
            fat.push_back(at + ss < data.size() ? std::uint32_t(sectors.size()) : end_of_chain);
        }
        return start;
    };

    std::vector<std::uint32_t> starts;
    std::string mini;
    std::vector<std::uint32_t> mini_fat;
    for (const auto& [name, data] : streams) {
        if (data.size() >= 4096) {
            starts.push_back(chain(data));
            continue;
        }
        starts.push_back(std::uint32_t(mini.size() / 64));
        for (std::size_t at = 0; at < data.size(); at += 64) {
            mini += data.substr(at, 64);
            mini.resize((mini.size() + 63) / 64 * 64, '\0');
            mini_fat.push_back(at + 64 < data.size() ? std::uint32_t(mini.size() / 64) : end_of_chain);
        }
    }
    const std::uint32_t mini_start = chain(mini);
    std::string mini_fat_bytes;
    for (std::uint32_t v : mini_fat) mini_fat_bytes += le(v, 4);
    while (mini_fat_bytes.size() % ss) mini_fat_bytes += le(free_sector, 4);
    const std::uint32_t mini_fat_start = chain(mini_fat_bytes);

    const auto entry = [&](const std::string& name, unsigned type, std::uint32_t right, std::uint32_t child,
                           std::uint32_t start, std::uint64_t size) {
        std::string e = utf16(name);
        e.resize(64, '\0');
        e += le(2 * name.size() + 2, 2) + std::string(1, char(type)) + std::string(1, '\1') + le(free_sector, 4) +
             le(right, 4) + le(child, 4) + std::string(16 + 4 + 16, '\0') + le(start, 4) + le(size, 8);
        return e;
    };
    std::string directory = entry("Root Entry", 5, free_sector, streams.empty() ? free_sector : 1, mini_start, mini.size());
    std::size_t signature_index = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].first == "\x05" "DigitalSignature") signature_index = i + 1;
        directory += entry(streams[i].first, 2, i + 1 < streams.size() ? std::uint32_t(i + 2) : free_sector,
                           free_sector, starts[i], streams[i].second.size());
    }
    while (directory.size() % ss) directory += entry("", 0, free_sector, free_sector, 0, 0).replace(64, 2, "\0\0", 2);
    const std::uint32_t directory_start = chain(directory);

    // FAT sectors, and DIFAT sectors once the header's 109 slots are full.
    std::uint64_t f = 1, d = 0;
    for (;;) {
        const std::uint64_t nf = (sectors.size() + f + d + per - 1) / per;
        const std::uint64_t nd = nf > 109 ? (nf - 109 + per - 2) / (per - 1) : 0;
        if (nf == f && nd == d) break;
        f = nf;
        d = nd;
    }
    const std::uint32_t first_fat = std::uint32_t(sectors.size());
    for (std::uint64_t i = 0; i < f; ++i) fat.push_back(fat_mark);
    for (std::uint64_t i = 0; i < d; ++i) fat.push_back(difat_mark);
    fat.resize(f * per, free_sector);
    for (std::uint64_t i = 0; i < f; ++i) {
        std::string s;
        for (std::uint64_t j = 0; j < per; ++j) s += le(fat[i * per + j], 4);
        sectors.push_back(s);
    }
    std::vector<std::uint32_t> slots;
    for (std::uint64_t i = 0; i < f; ++i) slots.push_back(first_fat + std::uint32_t(i));
    slots.resize(109 + d * (per - 1), free_sector);
    const std::uint32_t first_difat = std::uint32_t(sectors.size());
    for (std::uint64_t j = 0; j < d; ++j) {
        std::string s;
        for (std::uint64_t k = 0; k + 1 < per; ++k) s += le(slots[109 + j * (per - 1) + k], 4);
        s += le(j + 1 < d ? first_difat + std::uint32_t(j + 1) : end_of_chain, 4);
        sectors.push_back(s);
    }

    std::string h = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0') + le(0x3E, 2) +
                    le(version, 2) + le(0xFFFE, 2) + le(version == 3 ? 9 : 12, 2) + le(6, 2) + std::string(6, '\0') +
                    le(version == 3 ? 0 : directory.size() / ss, 4) + le(f, 4) + le(directory_start, 4) + le(0, 4) +
                    le(4096, 4) + le(mini_fat_bytes.empty() ? end_of_chain : mini_fat_start, 4) +
                    le(mini_fat_bytes.size() / ss, 4) + le(d ? first_difat : end_of_chain, 4) + le(d, 4);
    for (std::size_t i = 0; i < 109; ++i) h += le(slots[i], 4);
    h.resize(ss, '\0');
    package p{h, ss, directory_start, {}, 0};
    for (const std::string& s : sectors) p.bytes += s;
    for (std::uint64_t i = 0; i < f; ++i) p.fat_sectors.push_back(first_fat + std::uint32_t(i));
    p.signature_entry = (std::size_t(directory_start) + 1) * ss + signature_index * 128;
    return p;
}

tool::reader reader_of(const std::string& bytes) {
    return {bytes.size(), [&bytes](std::uint64_t at, std::size_t count) { return bytes.substr(at, count); }};
}

using helpers::applied;

std::string signature_of_size(std::size_t certificates) {
    signed_data_shape shape;
    shape.certificates = certificates;
    return pkcs7(shape);
}

// A package with a filler stream of `filler` bytes, so that the sector count
// can be set.
package with_filler(unsigned version, const std::string& signature, std::size_t filler) {
    return make_package(version, {{"\x05" "SummaryInformation", std::string(300, 's')},
                                  {"filler", std::string(filler, 'f')},
                                  {"\x05" "DigitalSignature", signature}});
}

// A package whose FAT is full: its sectors take every entry of its FAT
// sectors, so that one more sector needs one more FAT sector.
package fat_full(unsigned version, const std::string& signature, std::size_t at_least) {
    std::size_t filler = at_least;
    for (int attempt = 0; attempt < 8; ++attempt) {
        package p = with_filler(version, signature, filler);
        const std::uint64_t sectors = p.bytes.size() / p.sector_size - 1, per = p.sector_size / 4;
        if (sectors % per == 0) return p;
        filler += ((sectors / per + 1) * per - sectors) * p.sector_size;
    }
    throw std::runtime_error("no filler fills the FAT");
}

std::string trailer_of(const std::string& url) { return url + le(url.size(), 4); }

// Where the signature stream's bytes lie, as (file offset, length) pieces in
// order, and the offsets of its FAT (or mini FAT) entries.
struct extents {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
    std::vector<std::uint64_t> entries;
};

extents signature_extents(const cfb::layout& l) {
    extents out;
    const cfb::stream& s = *l.signature;
    const std::uint32_t per = l.sector_size / 4, unit = s.in_mini ? 64 : l.sector_size;
    std::uint64_t left = s.size;
    for (std::uint32_t at = s.start; left > 0; at = (s.in_mini ? l.mini_fat : l.fat)[at]) {
        const std::uint64_t n = std::min<std::uint64_t>(left, unit);
        if (s.in_mini) {
            const std::uint32_t per_mini = l.sector_size / 64;
            out.bytes.push_back({l.offset(l.mini_stream[at / per_mini]) + (at % per_mini) * 64, n});
            out.entries.push_back(l.offset(l.mini_fat_sectors[at / per]) + (at % per) * 4);
        } else {
            out.bytes.push_back({l.offset(at), n});
            out.entries.push_back(l.offset(l.fat_sectors[at / per]) + (at % per) * 4);
        }
        left -= n;
    }
    return out;
}

std::uint32_t entry_at(const std::string& bytes, std::uint64_t at) { return get_le32(bytes, std::size_t(at)); }

// Stamps, checks the result, stamps again with another length, strips.
void round_trip(const package& p, tool::signed_data::stamp_place place = tool::signed_data::stamp_place::none) {
    const tool::reader file = reader_of(p.bytes);
    const cfb::layout before = cfb::read(file, p.bytes.size());
    ASSERT_TRUE(before.signature.has_value());
    EXPECT_EQ(cfb::find_stamp(file, before), place);

    const std::string url = "https://www.example.com/buy";
    const tool::edit e = cfb::stamp(file, before, trailer_of(url));
    const std::string stamped = applied(p.bytes, e);
    EXPECT_EQ(e.keep, p.bytes.size());
    EXPECT_EQ(stamped.size() % p.sector_size, 0u);
    EXPECT_EQ(stamped.substr(stamped.size() - url.size() - 4), trailer_of(url));

    // Nothing but the header, FAT, DIFAT and mini FAT sectors, the
    // signature's directory entry and the old signature's bytes changes.
    const tool::reader out = reader_of(stamped);
    const cfb::layout after = cfb::read(out, stamped.size());
    EXPECT_EQ(cfb::find_stamp(out, after), tool::signed_data::stamp_place::last);
    const extents old = signature_extents(before);
    for (const tool::patch& patch : e.patches) {
        const std::uint64_t at = patch.offset, end = at + patch.bytes.size();
        bool allowed = end <= 512 || (at >= p.signature_entry + 116 && end <= p.signature_entry + 128);
        for (const auto& sectors : {before.fat_sectors, before.difat_sectors, before.mini_fat_sectors})
            for (std::uint32_t s : sectors) allowed |= at >= before.offset(s) && end <= before.offset(s + 1);
        for (const auto& [offset, length] : old.bytes) allowed |= at >= offset && end <= offset + length;
        EXPECT_TRUE(allowed) << "patch at " << at;
    }
    // The old signature's sectors (or mini sectors) are free, and its bytes
    // zero.
    for (std::uint64_t entry : old.entries) EXPECT_EQ(entry_at(stamped, entry), free_sector) << "entry at " << entry;
    for (const auto& [offset, length] : old.bytes)
        EXPECT_EQ(stamped.substr(std::size_t(offset), std::size_t(length)), std::string(std::size_t(length), '\0'))
            << "bytes at " << offset;
    EXPECT_EQ(cfb::read_signature(out, after).size() % p.sector_size, 0u);
    EXPECT_GE(after.signature->size, 4096u);

    // Again, longer: the package as it was, stamped anew.
    const std::string longer = url + "/" + std::string(200, 'a');
    const std::string again = applied(stamped, cfb::stamp(out, after, trailer_of(longer)));
    EXPECT_EQ(again.substr(0, p.bytes.size()).size(), p.bytes.size());
    EXPECT_LE(again.size(), stamped.size() + p.sector_size);
    const tool::reader again_reader = reader_of(again);
    const cfb::layout again_layout = cfb::read(again_reader, again.size());
    EXPECT_EQ(cfb::find_stamp(again_reader, again_layout), tool::signed_data::stamp_place::last);
    EXPECT_EQ(again.substr(again.size() - longer.size() - 4), trailer_of(longer));

    // Back to the original, byte for byte, from either.
    EXPECT_EQ(applied(stamped, cfb::strip(out, after)), p.bytes);
    EXPECT_EQ(applied(again, cfb::strip(again_reader, again_layout)), p.bytes);
}

struct shape {
    const char* name;
    unsigned version;
    std::size_t certificates;  // the signature's size, about
    bool fat_full;
};

void PrintTo(const shape& row, std::ostream* out) { helpers::print_row(row, out); }

class CompoundFileShapes : public testing::TestWithParam<shape> {};

TEST_P(CompoundFileShapes, StampAndStripRoundTrip) {
    const shape& s = GetParam();
    const std::string signature = signature_of_size(s.certificates);
    const package p = s.fat_full ? fat_full(s.version, signature, 20000) : with_filler(s.version, signature, 5000);
    round_trip(p);
    {
        // Rebuilt by strip, not kept: the old signature is nowhere in the
        // stamped package.
        const tool::reader file = reader_of(p.bytes);
        const std::string stamped = applied(p.bytes, cfb::stamp(file, cfb::read(file, p.bytes.size()),
                                                                trailer_of("http://a.example/")));
        EXPECT_EQ(stamped.find(signature), std::string::npos);
    }
    if (s.fat_full) {
        const tool::reader file = reader_of(p.bytes);
        const cfb::layout l = cfb::read(file, p.bytes.size());
        const std::string stamped = applied(p.bytes, cfb::stamp(file, l, trailer_of("http://a.example/")));
        EXPECT_EQ(cfb::read(reader_of(stamped), stamped.size()).fat_sectors.size(), l.fat_sectors.size() + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, CompoundFileShapes,
                         testing::Values(shape{"v3 mini signature", 3, 1500, false},
                                         shape{"v3 regular signature", 3, 5000, false},
                                         shape{"v4 mini signature", 4, 1500, false},
                                         shape{"v4 regular signature", 4, 9000, false},
                                         shape{"v3 FAT full", 3, 1500, true}, shape{"v4 FAT full", 4, 1500, true}),
                         helpers::named_row());

TEST(CompoundFile, AnOldSignatureThatTheStampedOneDoesNotGiveBackIsKeptInTheRecord) {
    // An attribute of ours that a later countersignature put before the
    // last: the stamp replaces it, so taking ours out of the stamped
    // signature does not give the old one back, and the record keeps it.
    signed_data_shape shape;
    shape.certificates = 1500;
    shape.unauthenticated = {our_attribute(trailer("http://old.example/")), other_attribute(oid_timestamp, 600)};
    for (unsigned version : {3u, 4u}) {
        SCOPED_TRACE(version);
        const std::string signature = pkcs7(shape);
        const package p = with_filler(version, signature, 5000);
        round_trip(p, tool::signed_data::stamp_place::elsewhere);
        const tool::reader file = reader_of(p.bytes);
        const std::string stamped = applied(p.bytes, cfb::stamp(file, cfb::read(file, p.bytes.size()),
                                                                trailer_of("http://a.example/")));
        const tool::reader out = reader_of(stamped);
        EXPECT_NE(cfb::read_signature(out, cfb::read(out, stamped.size())).find(signature), std::string::npos);
    }
}

TEST(CompoundFile, DifatGrowsWhenTheHeadersSlotsAreFull) {
    // 109 FAT sectors of 128 entries, full: the stamp's new FAT sector
    // needs the first DIFAT sector.
    const package p = fat_full(3, signature_of_size(1500), 108 * 128 * 512 - 30000);
    const tool::reader file = reader_of(p.bytes);
    const cfb::layout l = cfb::read(file, p.bytes.size());
    ASSERT_EQ(l.fat_sectors.size(), 109u);
    ASSERT_TRUE(l.difat_sectors.empty());
    round_trip(p);
    const std::string stamped = applied(p.bytes, cfb::stamp(file, l, trailer_of("http://a.example/")));
    const cfb::layout after = cfb::read(reader_of(stamped), stamped.size());
    EXPECT_EQ(after.fat_sectors.size(), 110u);
    EXPECT_EQ(after.difat_sectors.size(), 1u);
}

TEST(CompoundFile, UnsignedPackageHasNoSignature) {
    const package p = make_package(3, {{"\x05" "SummaryInformation", std::string(300, 's')}});
    const tool::reader file = reader_of(p.bytes);
    const cfb::layout l = cfb::read(file, p.bytes.size());
    EXPECT_FALSE(l.signature.has_value());
    EXPECT_THROW(cfb::stamp(file, l, trailer_of("http://a.example/")), tool::failure);
}

// Damaged packages, each refused with its reason.
struct damage {
    const char* name;
    std::function<void(std::string& bytes, const package& p)> apply;
    const char* reason;
};

void put32(std::string& b, std::size_t at, std::uint32_t v) { b.replace(at, 4, le(v, 4)); }

void PrintTo(const damage& row, std::ostream* out) { helpers::print_row(row, out); }

// The package every damage is made to.
const package& undamaged() {
    static const package p = with_filler(3, signature_of_size(1500), 5000);
    return p;
}

std::vector<damage> damages() {
    const package& p = undamaged();
    const std::uint32_t sectors = std::uint32_t(p.bytes.size() / 512 - 1);
    const std::size_t fat = (std::size_t(p.fat_sectors[0]) + 1) * 512;
    const std::size_t root = (std::size_t(p.directory_start) + 1) * 512;
    return {
        {"shorter than a header", [](std::string& b, const package&) { b.resize(300); }, "shorter than its 512-byte header"},
        {"not whole sectors", [](std::string& b, const package&) { b.resize(b.size() - 1); }, "not a whole number of 512-byte sectors"},
        {"version 4 with 512-byte sectors", [](std::string& b, const package&) { put32(b, 26, 4 | 9 << 16); }, "version 4 with sector shift 9"},
        {"byte order", [](std::string& b, const package&) { b[28] = 0; }, "byte order"},
        {"version 3 counting directory sectors", [](std::string& b, const package&) { put32(b, 40, 1); },
         "counts 1 directory sector, which version 3 keeps at 0"},
        {"mini cutoff", [](std::string& b, const package&) { put32(b, 56, 8192); }, "mini stream cutoff"},
        {"no FAT sector", [](std::string& b, const package&) { put32(b, 44, 0); }, "no FAT sector"},
        {"more FAT sectors than sectors", [=](std::string& b, const package&) { put32(b, 44, sectors + 1); }, "more FAT sectors than the file's sectors need"},
        {"DIFAT slot past the end", [=](std::string& b, const package&) { put32(b, 76, sectors); }, "past the end"},
        {"DIFAT slot after the last FAT sector in use", [](std::string& b, const package&) { put32(b, 80, 0); }, "after the last FAT sector is not free"},
        {"DIFAT chain without sectors", [](std::string& b, const package&) { put32(b, 68, 3); }, "names a first DIFAT sector but counts none"},
        {"FAT names a sector past the end", [=](std::string& b, const package&) { put32(b, fat, sectors + 3); }, "FAT names sector"},
        {"FAT entry past the end not free", [=](std::string& b, const package&) { put32(b, fat + 4 * (sectors + 1), 0); }, "past the end of the file is not free"},
        {"FAT sector not marked", [=](std::string& b, const package&) { put32(b, fat + 4 * p.fat_sectors[0], end_of_chain); }, "does not mark FAT"},
        {"reserved FAT value", [=](std::string& b, const package&) { put32(b, fat, 0xFFFFFFFB); }, "reserved value"},
        {"chain loops", [=](std::string& b, const package&) { put32(b, fat + 4 * p.directory_start, p.directory_start); }, "which a chain already holds"},
        {"chains overlap", [=](std::string& b, const package&) { put32(b, root + 116, p.directory_start); }, "which a chain already holds"},
        {"chain reaches a free sector", [=](std::string& b, const package&) { put32(b, fat + 4 * 0, free_sector); }, "in no chain"},
        {"stream longer than its chain", [=](std::string& b, const package&) { put32(b, root + 128 * 2 + 120, 5000 + 512); }, "shorter than its size"},
        {"stream shorter than its chain", [=](std::string& b, const package&) { put32(b, root + 128 * 2 + 120, 4096); }, "longer than its size"},
        {"entry points out of range", [=](std::string& b, const package&) { put32(b, root + 76, 77); }, "points at entry 77, past the directory's end"},
        {"first entry not the root", [=](std::string& b, const package&) { b[root + 66] = 1; }, "first entry is not the root"},
        {"unknown entry type", [=](std::string& b, const package&) { b[root + 128 + 66] = 3; }, "unknown type 3"},
        {"siblings loop", [=](std::string& b, const package&) { put32(b, root + 128 * 2 + 72, 1); }, "form a loop"},
        {"mini stream chain past the end", [=](std::string& b, const package&) { put32(b, root + 128 + 116, 900); }, "mini sector 900 past the end"},
        {"name not terminated", [=](std::string& b, const package&) { b[root + 128 + 2] = 'x'; b.replace(root + 128 + 64, 2, le(4, 2)); }, "terminating null character"},
        {"name too long", [=](std::string& b, const package&) { b.replace(root + 128 + 64, 2, le(66, 2)); }, "longer than 32 characters"},
    };
}

class DamagedPackages : public testing::TestWithParam<damage> {};

TEST_P(DamagedPackages, AreRefused) {
    const damage& d = GetParam();
    std::string bytes = undamaged().bytes;
    d.apply(bytes, undamaged());
    try {
        cfb::read(reader_of(bytes), bytes.size());
        ADD_FAILURE() << "accepted";
    } catch (const tool::failure& e) {
        EXPECT_NE(std::string(e.what()).find(d.reason), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedPackages, testing::ValuesIn(damages()), helpers::named_row());

TEST(CompoundFile, StripRefusesARecordThatDoesNotLeadBack) {
    const package p = with_filler(3, signature_of_size(1500), 5000);
    const tool::reader file = reader_of(p.bytes);
    const cfb::layout l = cfb::read(file, p.bytes.size());
    std::string stamped = applied(p.bytes, cfb::stamp(file, l, trailer_of("http://a.example/")));
    // The record's start sector, the first bytes of our attribute's value,
    // pointed elsewhere: strip must not put back a package that does not read.
    const std::size_t record = stamped.find(std::string("CFB\x02", 4));
    ASSERT_NE(record, std::string::npos);
    std::string moved = stamped;
    put32(moved, record + 4, 9999);
    const tool::reader out = reader_of(moved);
    EXPECT_THROW(cfb::strip(out, cfb::read(out, moved.size())), tool::failure);

    // The chain it names (its first run at 28) taken by another stream: the
    // directory's first sector, which is not free.
    std::string taken = stamped;
    put32(taken, record + 4, p.directory_start);
    put32(taken, record + 28, p.directory_start);
    put32(taken, record + 20, 0);  // in regular sectors
    const tool::reader taken_reader = reader_of(taken);
    try {
        cfb::strip(taken_reader, cfb::read(taken_reader, taken.size()));
        ADD_FAILURE() << "accepted";
    } catch (const tool::failure& e) {
        EXPECT_NE(std::string(e.what()).find("chain"), std::string::npos) << e.what();
    }
}

}  // namespace
