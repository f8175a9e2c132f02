// Fuzz target: trailurl-tool's compound-file unit (tool/formats/cfb.h):
// the reader of the header, DIFAT, FAT, directory and mini FAT, the stamp
// that moves a signed package's signature to the file's end and the strip
// that gives the package back.
//
// Input:
//   text  the URL of the first stamp, text: the URL of a second one
//   rest  the file
//
// Any file is read or refused with a reason, never a crash or a hang. A
// package that is read has the header's sector size, whole; the signature
// entry it reports has the signature's name, start and size in its bytes. A
// signed package whose signature parses and holds no stamp is stamped: the
// result is a whole number of sectors and ends with the trailer; the edit
// keeps every byte of the input but the header, the FAT, DIFAT and mini FAT
// sectors, the signature entry's start and size and the old signature's
// bytes, which are zero, its sectors free; the signature entry names contiguous
// sectors, chained in the FAT, that end the file. Stamping that again with
// another URL gives what a stamp of the input with it gives; strip of either
// gives the input back byte for byte.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "sparse.h"
#include "tool/error.h"
#include "tool/formats/cfb.h"
#include "tool/formats/host_file.h"
#include "tool/formats/pe.h"

namespace pe = tool::pe;
namespace host_file = tool::host_file;
namespace cfb = tool::cfb;

namespace {

std::uint32_t le32(const std::string& b, std::uint64_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[std::size_t(at) + std::size_t(i)]);
    return v;
}

std::string edited(const std::string& file, const tool::edit& change) {
    fuzz::sparse_file out = fuzz::apply(fuzz::sparse_file(file), change);
    return out.read(0, std::size_t(out.size()));
}

// The format's rules, read from the bytes once more: sector size from the
// header's shift, sector n at (n + 1) * size, FAT sector k named by header
// slot k (k < 109) or by the DIFAT chain after it.
struct reference {
    const std::string& b;
    std::uint64_t size;  // of a sector

    std::uint64_t offset(std::uint32_t sector) const { return (std::uint64_t(sector) + 1) * size; }

    std::optional<std::uint32_t> fat_sector(std::uint64_t k) const {
        if (k < 109) return le32(b, 76 + 4 * k);
        const std::uint64_t per = size / 4 - 1;
        std::uint32_t difat = le32(b, 68);
        for (std::uint64_t j = 0; j < (k - 109) / per; ++j) {
            if (offset(difat) + size > b.size()) return std::nullopt;
            difat = le32(b, offset(difat) + size - 4);
        }
        if (offset(difat) + size > b.size()) return std::nullopt;
        return le32(b, offset(difat) + 4 * ((k - 109) % per));
    }

    std::optional<std::uint32_t> fat(std::uint32_t sector) const {
        std::optional<std::uint32_t> at = fat_sector(sector / (size / 4));
        if (!at || offset(*at) + size > b.size()) return std::nullopt;
        return le32(b, offset(*at) + 4 * (sector % (size / 4)));
    }
};

cfb::layout read(const std::string& file) {
    const tool::reader r{file.size(), [&file](std::uint64_t at, std::size_t n) { return file.substr(at, n); }};
    std::optional<cfb::layout> l = fuzz::attempt<tool::failure>("read", [&] { return cfb::read(r, file.size()); });
    FUZZ_CHECK(l, "the tool's own output is refused");
    return *l;
}

tool::reader reader(const std::string& file) {
    return {file.size(), [&file](std::uint64_t at, std::size_t n) { return file.substr(at, n); }};
}

// What a stamp of `trailer` into `before` must have left in `after`.
void check_stamped(const std::string& before, const cfb::layout& l, const std::string& after,
                   const std::string& trailer, const tool::edit& change) {
    FUZZ_CHECK(after.size() % l.sector_size == 0, "the stamped package is not a whole number of sectors");
    FUZZ_CHECK(after.size() >= trailer.size() && after.compare(after.size() - trailer.size(), trailer.size(), trailer) == 0,
               "the stamped package does not end with the trailer");
    FUZZ_CHECK(change.keep == before.size(), "the stamp does not keep the whole package");
    const reference old{before, l.sector_size};
    // Where the old signature's bytes and its FAT (or mini FAT) entries lie.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> old_bytes;
    std::vector<std::uint64_t> old_entries;
    {
        const cfb::stream& sig = *l.signature;
        const std::uint32_t per = l.sector_size / 4, per_mini = l.sector_size / 64;
        std::uint64_t left = sig.size;
        for (std::uint32_t at = sig.start; left > 0; at = (sig.in_mini ? l.mini_fat : l.fat)[at]) {
            const std::uint64_t n = std::min<std::uint64_t>(left, sig.in_mini ? 64 : l.sector_size);
            if (sig.in_mini) {
                old_bytes.push_back({old.offset(l.mini_stream[at / per_mini]) + (at % per_mini) * 64, n});
                old_entries.push_back(old.offset(l.mini_fat_sectors[at / per]) + (at % per) * 4);
            } else {
                old_bytes.push_back({old.offset(at), n});
                old_entries.push_back(old.offset(l.fat_sectors[at / per]) + (at % per) * 4);
            }
            left -= n;
        }
    }
    for (const tool::patch& p : change.patches) {
        const std::uint64_t at = p.offset, end = at + p.bytes.size();
        bool inside = end <= 512 || (at >= l.signature->entry_offset + 116 && end <= l.signature->entry_offset + 128);
        for (const auto& sectors : {l.fat_sectors, l.difat_sectors, l.mini_fat_sectors})
            for (std::uint32_t s : sectors) inside |= at >= old.offset(s) && end <= old.offset(s) + l.sector_size;
        for (const auto& [offset, length] : old_bytes) inside |= at >= offset && end <= offset + length;
        FUZZ_CHECK(inside, "the stamp changes byte " + std::to_string(at) +
                               ", outside the header, FAT, DIFAT, mini FAT and the old signature");
    }
    // The old signature's sectors (or mini sectors) free, its bytes zero.
    for (std::uint64_t entry : old_entries)
        FUZZ_CHECK(le32(after, entry) == 0xFFFFFFFFu, "the old signature's sector at entry " + std::to_string(entry) +
                                                          " is not free");
    for (const auto& [offset, length] : old_bytes)
        FUZZ_CHECK(after.compare(std::size_t(offset), std::size_t(length), std::string(std::size_t(length), '\0')) == 0,
                   "the old signature's bytes at " + std::to_string(offset) + " are not zero");

    // The signature entry, read from the bytes: contiguous sectors that end
    // the file, chained in the FAT.
    const reference now{after, l.sector_size};
    const std::uint32_t start = le32(after, l.signature->entry_offset + 116);
    const std::uint64_t size = le32(after, l.signature->entry_offset + 120);
    const std::uint64_t sectors = after.size() / l.sector_size - 1;
    FUZZ_CHECK(size >= 4096 && size % l.sector_size == 0, "the signature is " + std::to_string(size) + " bytes long");
    FUZZ_CHECK(start + size / l.sector_size == sectors, "the signature does not end the file");
    for (std::uint64_t s = start; s < sectors; ++s) {
        FUZZ_CHECK(now.fat(std::uint32_t(s)) == (s + 1 < sectors ? std::uint32_t(s + 1) : 0xFFFFFFFEu),
                   "the FAT does not chain the signature's sector " + std::to_string(s));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    fuzz::context = nullptr;
    const std::string first = host_file::encode_trailer(in.text()), second = host_file::encode_trailer(in.text());
    const std::string file = in.rest();
    const tool::reader input = reader(file);

    std::optional<cfb::layout> l =
        fuzz::attempt<tool::failure>("read", [&] { return cfb::read(input, file.size()); });
    if (!l) return 0;
    const unsigned shift = static_cast<unsigned char>(file[30]) | static_cast<unsigned char>(file[31]) << 8;
    FUZZ_CHECK(shift < 16 && l->sector_size == 1u << shift && file.size() % l->sector_size == 0,
               "a package read with sectors that its header does not give");
    if (!l->signature) return 0;
    const std::string name("\x05\0D\0i\0g\0i\0t\0a\0l\0S\0i\0g\0n\0a\0t\0u\0r\0e\0\0\0", 36);
    const std::uint64_t entry = l->signature->entry_offset;
    FUZZ_CHECK(file.compare(std::size_t(entry), name.size(), name) == 0 && le32(file, entry + 116) == l->signature->start &&
                   le32(file, entry + 120) == std::uint32_t(l->signature->size),
               "the signature entry is not where the bytes have it");

    std::optional<tool::signed_data::stamp_place> place =
        fuzz::attempt<tool::failure>("find_stamp", [&] { return cfb::find_stamp(input, *l); });
    if (!place) return 0;
    if (*place == tool::signed_data::stamp_place::last) {
        // Stamped before: a stamp and a strip agree on what the package was.
        std::optional<tool::edit> stripped = fuzz::attempt<tool::failure>("strip", [&] { return cfb::strip(input, *l); });
        std::optional<tool::edit> again =
            fuzz::attempt<tool::failure>("stamp", [&] { return cfb::stamp(input, *l, second); });
        if (stripped && again) {
            const std::string restamped = edited(file, *again);
            std::optional<tool::edit> back =
                fuzz::attempt<tool::failure>("strip", [&] { return cfb::strip(reader(restamped), read(restamped)); });
            FUZZ_CHECK(back && edited(restamped, *back) == edited(file, *stripped),
                       "strip after a second stamp differs from strip of the input");
        }
        return 0;
    }
    if (*place != tool::signed_data::stamp_place::none) return 0;

    std::optional<tool::edit> stamp = fuzz::attempt<tool::failure>("stamp", [&] { return cfb::stamp(input, *l, first); });
    FUZZ_CHECK(stamp, "stamp refuses a signed package whose signature parses");
    const std::string stamped = edited(file, *stamp);
    check_stamped(file, *l, stamped, first, *stamp);

    // Again with another URL: the same as a stamp of the input with it.
    const cfb::layout now = read(stamped);
    std::optional<tool::edit> again =
        fuzz::attempt<tool::failure>("stamp", [&] { return cfb::stamp(reader(stamped), now, second); });
    FUZZ_CHECK(again, "a stamped package cannot be stamped again");
    const std::string restamped = edited(stamped, *again);
    std::optional<tool::edit> direct = fuzz::attempt<tool::failure>("stamp", [&] { return cfb::stamp(input, *l, second); });
    FUZZ_CHECK(direct && edited(file, *direct) == restamped, "a second stamp differs from a stamp of the input");

    for (const std::string* out : {&stamped, &restamped}) {
        std::optional<tool::edit> strip =
            fuzz::attempt<tool::failure>("strip", [&] { return cfb::strip(reader(*out), read(*out)); });
        FUZZ_CHECK(strip, "strip refuses the stamped package");
        FUZZ_CHECK(edited(*out, *strip) == file, "strip after stamp does not give the input back");
    }
    return 0;
}
