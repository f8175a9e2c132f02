#include "tool/formats/cfb.h"

#include <algorithm>
#include <cstring>

#include "tool/error.h"
#include "tool/formats/le_fields.h"

namespace tool::cfb {

namespace {

constexpr unsigned char file_signature[signature_size] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Sector numbers with a meaning of their own.
constexpr std::uint32_t max_regular = 0xFFFFFFFA;
constexpr std::uint32_t difat_sector = 0xFFFFFFFC;
constexpr std::uint32_t fat_sector = 0xFFFFFFFD;
constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;
constexpr std::uint32_t free_sector = 0xFFFFFFFF;
constexpr std::uint32_t no_stream = 0xFFFFFFFF;

// The header: fields at their offsets, 109 DIFAT slots from 76 to 512.
constexpr std::size_t header_size = 512;
constexpr std::size_t at_major_version = 26, at_byte_order = 28, at_sector_shift = 30,
                      at_mini_shift = 32, at_directory_count = 40, at_fat_count = 44, at_directory_start = 48,
                      at_cutoff = 56, at_mini_fat_start = 60, at_mini_fat_count = 64, at_difat_start = 68,
                      at_difat_count = 72, at_difat = 76;
constexpr std::uint32_t header_slots = 109;

// A directory entry: 128 bytes.
constexpr std::size_t entry_size = 128;
constexpr std::size_t at_name_length = 64, at_type = 66, at_left = 68, at_right = 72, at_child = 76,
                      at_start = 116, at_size = 120;
constexpr unsigned type_unused = 0, type_storage = 1, type_stream = 2, type_root = 5;
constexpr std::uint32_t mini_sector_size = 64;

// The most the directory or the mini FAT may take in memory.
constexpr std::uint64_t max_table_bytes = 16u << 20;

// The signature stream's name, UTF-16LE without its terminator.
const std::string& signature_name() {
    static const std::string name = [] {
        std::string n;
        for (char c : std::string("\x05" "DigitalSignature")) {
            n.push_back(c);
            n.push_back('\0');
        }
        return n;
    }();
    return name;
}

// What the attribute records of the package before the stamp: a tag, the
// signature stream's start sector and size, the file's sector count; since
// the stamp frees the old stream's sectors (or mini sectors) and zeroes their
// bytes, also the chain they formed, as runs of consecutive numbers, and,
// when the old stream is not what taking our attribute out of the stamped
// signature gives back, its bytes. Stamps of the first form (tag version 1)
// left the old stream where it was and recorded only the first three.
constexpr char record_tag_1[4] = {'C', 'F', 'B', 1};
constexpr char record_tag[4] = {'C', 'F', 'B', 2};
constexpr std::size_t record_1_size = 4 + 4 + 8 + 4;
constexpr std::uint32_t flag_in_mini = 1, flag_bytes = 2;

struct record {
    std::uint32_t start = 0;
    std::uint64_t size = 0;
    std::uint32_t sectors = 0;
    bool freed = false;                  // a stamp of the second form
    bool in_mini = false;                // the old stream was in the mini stream
    std::vector<std::uint32_t> chain;    // its sectors (or mini sectors), in order
    std::optional<std::string> bytes;    // its bytes, when they are not rebuilt
};

record first_form(std::uint32_t start, std::uint64_t size, std::uint32_t sectors) {
    record r;
    r.start = start;
    r.size = size;
    r.sectors = sectors;
    return r;
}

void put32(std::string& out, std::size_t at, std::uint32_t v) { out.replace(at, 4, le_bytes(v, 4)); }

std::string encode_record(const record& r) {
    std::string out = std::string(record_tag, sizeof record_tag) + le_bytes(r.start, 4) + le_bytes(r.size, 8) +
                      le_bytes(r.sectors, 4) +
                      le_bytes((r.in_mini ? flag_in_mini : 0) | (r.bytes ? flag_bytes : 0), 4);
    std::string runs;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < r.chain.size();) {
        std::size_t j = i + 1;
        while (j < r.chain.size() && r.chain[j] == r.chain[j - 1] + 1) ++j;
        runs += le_bytes(r.chain[i], 4) + le_bytes(std::uint32_t(j - i), 4);
        ++count;
        i = j;
    }
    out += le_bytes(count, 4) + runs;
    if (r.bytes) out += *r.bytes;
    return out;
}

record decode_record(std::string_view value) {
    const auto tagged = [&](const char* tag) {
        return value.size() >= 4 && value.substr(0, 4) == std::string_view(tag, 4);
    };
    const char* const broken = "stamp's record of the package's layout before the stamp is cut short";
    if (tagged(record_tag_1)) {
        if (value.size() < record_1_size) throw tool::failure(broken);
        return first_form(le32(value, 4), le64(value, 8), le32(value, 16));
    }
    if (!tagged(record_tag))
        throw tool::failure("trailer attribute holds no record of the package's layout before the stamp");
    if (value.size() < record_1_size + 8) throw tool::failure(broken);
    record r = first_form(le32(value, 4), le64(value, 8), le32(value, 16));
    r.freed = true;
    if (r.size > signed_data::max_size) throw tool::failure("stamp's record names a signature larger than 16 MiB");
    const std::uint32_t flags = le32(value, 20);
    r.in_mini = flags & flag_in_mini;
    const std::uint32_t runs = le32(value, 24);
    std::size_t at = 28;
    if (runs > (value.size() - at) / 8) throw tool::failure(broken);
    for (std::uint32_t i = 0; i < runs; ++i, at += 8) {
        const std::uint32_t first = le32(value, at), count = le32(value, at + 4);
        if (count == 0 || std::uint64_t(first) + count > max_regular || r.chain.size() + count > r.size)
            throw tool::failure("stamp's record names a chain that no stream of its size has");
        for (std::uint32_t k = 0; k < count; ++k) r.chain.push_back(first + k);
    }
    if (flags & flag_bytes) {
        if (value.size() - at < r.size) throw tool::failure(broken);
        r.bytes = std::string(value.substr(at, std::size_t(r.size)));
    }
    return r;
}

std::string sector_name(std::uint32_t s) { return "sector " + std::to_string(s); }

// Reads a chain and claims its sectors. `owner` holds, per sector, whether a
// chain or table already holds it. Stops with a reason at a sector past the
// end, one already held (an overlap or a loop), a special value inside the
// chain, or a chain longer than `most` sectors.
std::vector<std::uint32_t> walk(const std::vector<std::uint32_t>& table, std::uint32_t count, std::uint32_t start,
                                std::uint64_t most, std::vector<bool>& owner, const std::string& what,
                                const char* unit) {
    std::vector<std::uint32_t> chain;
    std::uint32_t at = start;
    while (at != end_of_chain) {
        if (at > max_regular) throw tool::failure(what + "'s chain reaches a " + unit + " that is in no chain");
        if (at >= count) throw tool::failure(what + "'s chain names " + unit + " " + std::to_string(at) + " past the end");
        if (owner[at])
            throw tool::failure(what + "'s chain runs into " + unit + " " + std::to_string(at) +
                                ", which a chain already holds");
        if (chain.size() >= most) throw tool::failure(what + "'s chain is longer than its size");
        owner[at] = true;
        chain.push_back(at);
        at = table[at];
    }
    return chain;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Patches that set FAT entries `first` to `last` (exclusive) to what
// `value` gives, for those that lie in the layout's FAT sectors; one patch per
// sector touched.
template <class Value>
void patch_fat(tool::edit& e, const layout& l, std::uint64_t first, std::uint64_t last, Value value) {
    const std::uint32_t per_sector = l.sector_size / 4;
    last = std::min<std::uint64_t>(last, std::uint64_t(l.fat_sectors.size()) * per_sector);
    for (std::uint64_t i = first; i < last;) {
        const std::uint64_t sector_end = (i / per_sector + 1) * per_sector;
        const std::uint64_t run_end = std::min(last, sector_end);
        std::string bytes;
        for (std::uint64_t j = i; j < run_end; ++j) bytes += le_bytes(value(j), 4);
        e.patches.push_back({l.offset(l.fat_sectors[i / per_sector]) + (i % per_sector) * 4, bytes});
        i = run_end;
    }
}

// The file offset of DIFAT slot `slot` (the place that names FAT sector
// `slot`), when it lies in the header or in one of the layout's DIFAT sectors.
std::optional<std::uint64_t> difat_slot(const layout& l, std::uint64_t slot) {
    if (slot < header_slots) return at_difat + slot * 4;
    const std::uint32_t per_sector = l.sector_size / 4 - 1;
    const std::uint64_t j = (slot - header_slots) / per_sector;
    if (j >= l.difat_sectors.size()) return std::nullopt;
    return l.offset(l.difat_sectors[j]) + ((slot - header_slots) % per_sector) * 4;
}

// The directory entry's size field as the version keeps it: version 3
// files count only its low 32 bits.
tool::patch size_patch(const layout& l, const stream& s, std::uint64_t size) {
    return {s.entry_offset + at_size, le_bytes(size, l.version == 3 ? 4 : 8)};
}

}  // namespace

bool looks_like(std::string_view head) {
    return head.size() >= signature_size && std::memcmp(head.data(), file_signature, signature_size) == 0;
}

std::uint64_t extent(std::uint64_t file_size, std::uint64_t trailer_size) {
    return file_size % 512 != 0 && trailer_size != 0 && trailer_size <= file_size ? file_size - trailer_size
                                                                                   : file_size;
}

namespace {

// What read() holds while it goes through a compound file's parts in order.
struct reading {
    const tool::reader& file;
    layout l;
    std::string header;                   // the 512-byte header
    std::uint32_t per_sector = 0;         // 32-bit entries in a sector
    std::vector<bool> owner;              // per sector: whether a chain or table holds it
    std::vector<std::uint32_t> directory; // the directory's sectors
    std::string dir;                      // their bytes
    std::uint64_t entries = 0;            // directory entries in them

    std::uint64_t entry_size_of(std::size_t at) const {
        return l.version == 3 ? std::uint64_t(le32(dir, at + at_size)) : le64(dir, at + at_size);
    }
};

// The header's fields, and the file a whole number of its sectors.
void read_header(reading& r, std::uint64_t size) {
    layout& l = r.l;
    if (size < header_size) throw tool::failure("compound file is shorter than its 512-byte header");
    if (size > max_file_size) throw tool::failure("compound file is larger than 4 GiB, more than the tool reads");
    r.header = r.file.read(0, header_size);
    const std::string& h = r.header;
    if (!looks_like(h)) throw tool::failure("file does not start with the compound file signature");

    l.version = le16(h, at_major_version);
    const unsigned shift = le16(h, at_sector_shift);
    if (l.version == 3 && shift == 9) {
        l.sector_size = 512;
    } else if (l.version == 4 && shift == 12) {
        l.sector_size = 4096;
    } else {
        throw tool::failure("compound file has version " + std::to_string(l.version) + " with sector shift " +
                            std::to_string(shift) + "; only 3 with 9 and 4 with 12 exist");
    }
    const std::uint32_t directory_count = le32(h, at_directory_count);
    if (l.version == 3 && directory_count != 0)
        throw tool::failure("compound file's header counts " + std::to_string(directory_count) + " directory sector" +
                            (directory_count == 1 ? "" : "s") + ", which version 3 keeps at 0");
    if (le16(h, at_byte_order) != 0xFFFE) throw tool::failure("compound file's byte order mark is not 0xFFFE");
    if (le16(h, at_mini_shift) != 6) throw tool::failure("compound file's mini sector shift is not 6");
    if (le32(h, at_cutoff) != mini_stream_cutoff)
        throw tool::failure("compound file's mini stream cutoff is not 4096");
    if (size % l.sector_size != 0 || size < 2 * std::uint64_t(l.sector_size))
        throw tool::failure("compound file is not a whole number of " + std::to_string(l.sector_size) +
                            "-byte sectors");
    l.size = size;
    l.sectors = static_cast<std::uint32_t>(size / l.sector_size - 1);  // at most 2^23: max_file_size / 512
    r.per_sector = l.sector_size / 4;
    r.owner.assign(l.sectors, false);
}

// The DIFAT: 109 slots in the header, then a chain of DIFAT sectors, each
// with per_sector - 1 slots and the next sector's number. Fills in the FAT
// sectors it names.
void read_difat(reading& r) {
    layout& l = r.l;
    const std::string& h = r.header;
    const std::uint32_t per_sector = r.per_sector;
    const std::uint32_t fat_count = le32(h, at_fat_count);
    const std::uint32_t difat_count = le32(h, at_difat_count);
    if (fat_count == 0) throw tool::failure("compound file has no FAT sector");
    // A FAT sector covers per_sector sectors, itself among them: more than
    // the file needs would cover only sectors that do not exist.
    if (fat_count > ceil_div(l.sectors, per_sector))
        throw tool::failure("header counts more FAT sectors than the file's sectors need");
    if (difat_count > l.sectors) throw tool::failure("header counts more DIFAT sectors than the file has sectors");
    if (std::uint64_t(fat_count) * per_sector < l.sectors) throw tool::failure("FAT does not cover every sector");
    const std::uint64_t slots = header_slots + std::uint64_t(difat_count) * (per_sector - 1);
    if (slots < fat_count) throw tool::failure("DIFAT has fewer slots than the header counts FAT sectors");

    std::vector<std::uint32_t> all_slots;
    for (std::uint32_t i = 0; i < header_slots; ++i) all_slots.push_back(le32(h, at_difat + 4 * i));
    std::uint32_t next = le32(h, at_difat_start);
    if (difat_count == 0 && next != end_of_chain)
        throw tool::failure("header names a first DIFAT sector but counts none");
    for (std::uint32_t i = 0; i < difat_count; ++i) {
        if (next >= l.sectors) throw tool::failure("DIFAT chain names sector " + std::to_string(next) + " past the end");
        if (r.owner[next]) throw tool::failure("DIFAT chain runs into " + sector_name(next) + " twice");
        r.owner[next] = true;
        l.difat_sectors.push_back(next);
        const std::string d = r.file.read(l.offset(next), l.sector_size);
        for (std::uint32_t j = 0; j + 1 < per_sector; ++j) all_slots.push_back(le32(d, 4 * j));
        next = le32(d, 4 * (per_sector - 1));
    }
    if (next != end_of_chain) throw tool::failure("DIFAT chain does not end after the sectors the header counts");
    for (std::size_t i = 0; i < all_slots.size(); ++i) {
        const std::uint32_t s = all_slots[i];
        if (i >= fat_count) {
            if (s != free_sector) throw tool::failure("DIFAT slot " + std::to_string(i) + " after the last FAT sector is not free");
            continue;
        }
        if (s >= l.sectors) throw tool::failure("DIFAT names FAT sector " + std::to_string(s) + " past the end");
        if (r.owner[s]) throw tool::failure("DIFAT names " + sector_name(s) + " twice or as a DIFAT sector");
        r.owner[s] = true;
        l.fat_sectors.push_back(s);
    }
}

// The FAT, every entry in range and the FAT and DIFAT sectors marked as such.
void read_fat(reading& r) {
    layout& l = r.l;
    l.fat.reserve(l.fat_sectors.size() * r.per_sector);
    for (std::uint32_t s : l.fat_sectors) {
        const std::string f = r.file.read(l.offset(s), l.sector_size);
        for (std::uint32_t j = 0; j < r.per_sector; ++j) l.fat.push_back(le32(f, 4 * j));
    }
    for (std::uint64_t i = 0; i < l.fat.size(); ++i) {
        const std::uint32_t v = l.fat[i];
        if (i >= l.sectors) {
            if (v != free_sector)
                throw tool::failure("FAT entry for sector " + std::to_string(i) + " past the end of the file is not free");
        } else if (v <= max_regular && v >= l.sectors) {
            throw tool::failure("FAT names sector " + std::to_string(v) + " past the end of the file");
        } else if (v == 0xFFFFFFFB) {
            throw tool::failure("FAT entry for " + sector_name(std::uint32_t(i)) + " holds a reserved value");
        }
    }
    for (std::uint32_t s : l.fat_sectors)
        if (l.fat[s] != fat_sector) throw tool::failure("FAT does not mark FAT " + sector_name(s) + " as one");
    for (std::uint32_t s : l.difat_sectors)
        if (l.fat[s] != difat_sector) throw tool::failure("FAT does not mark DIFAT " + sector_name(s) + " as one");
}

// The directory, the mini FAT and the mini stream (the root's chain), then
// every entry: links in range, every stream's chain whole.
void read_directory(reading& r) {
    layout& l = r.l;
    const std::string& h = r.header;
    r.directory = walk(l.fat, l.sectors, le32(h, at_directory_start), l.sectors, r.owner, "directory", "sector");
    if (r.directory.empty()) throw tool::failure("compound file has no directory");
    if (r.directory.size() * std::uint64_t(l.sector_size) > max_table_bytes)
        throw tool::failure("directory is larger than 16 MiB, more than the tool reads");
    r.entries = r.directory.size() * (l.sector_size / entry_size);
    for (std::uint32_t s : r.directory) r.dir += r.file.read(l.offset(s), l.sector_size);
    const std::string& dir = r.dir;
    if (dir[at_type] != char(type_root)) throw tool::failure("directory's first entry is not the root storage");

    const std::uint32_t mini_fat_count = le32(h, at_mini_fat_count);
    const std::uint32_t mini_fat_start = le32(h, at_mini_fat_start);
    const std::vector<std::uint32_t> mini_fat_chain =
        mini_fat_count == 0 && mini_fat_start == end_of_chain
            ? std::vector<std::uint32_t>{}
            : walk(l.fat, l.sectors, mini_fat_start, mini_fat_count, r.owner, "mini FAT", "sector");
    if (mini_fat_chain.size() != mini_fat_count)
        throw tool::failure("mini FAT's chain is shorter than the header counts");
    if (mini_fat_chain.size() * std::uint64_t(l.sector_size) > max_table_bytes)
        throw tool::failure("mini FAT is larger than 16 MiB, more than the tool reads");
    l.mini_fat_sectors = mini_fat_chain;
    for (std::uint32_t s : mini_fat_chain) {
        const std::string f = r.file.read(l.offset(s), l.sector_size);
        for (std::uint32_t j = 0; j < r.per_sector; ++j) l.mini_fat.push_back(le32(f, 4 * j));
    }
    const std::uint64_t root_size = r.entry_size_of(0);
    if (root_size > l.size) throw tool::failure("root's mini stream is larger than the file");
    if (root_size != 0) {
        l.mini_stream = walk(l.fat, l.sectors, le32(dir, at_start), ceil_div(root_size, l.sector_size), r.owner,
                             "root's mini stream", "sector");
        if (l.mini_stream.size() != ceil_div(root_size, l.sector_size))
            throw tool::failure("root's mini stream's chain is shorter than its size");
    }
    const std::uint64_t mini_sectors = ceil_div(root_size, mini_sector_size);
    std::vector<bool> mini_owner(std::size_t(std::min<std::uint64_t>(mini_sectors, l.mini_fat.size())), false);

    for (std::uint64_t i = 0; i < r.entries; ++i) {
        const std::size_t at = std::size_t(i * entry_size);
        const unsigned type = static_cast<unsigned char>(dir[at + at_type]);
        const std::string what = "directory entry " + std::to_string(i);
        if (type == type_unused) continue;
        if (type != type_storage && type != type_stream && type != type_root)
            throw tool::failure(what + " has unknown type " + std::to_string(type));
        if (type == type_root && i != 0) throw tool::failure(what + " is a second root");
        for (std::size_t link : {at_left, at_right, at_child}) {
            const std::uint32_t to = le32(dir, at + link);
            if (to != no_stream && to >= r.entries)
                throw tool::failure(what + " points at entry " + std::to_string(to) + ", past the directory's end");
        }
        const std::uint32_t name_length = le16(dir, at + at_name_length);
        if (name_length > 64) throw tool::failure(what + "'s name is longer than 32 characters");
        if (name_length % 2 != 0 || (name_length >= 2 && le16(dir, at + name_length - 2) != 0))
            throw tool::failure(what + "'s name does not end with its terminating null character");
        if (type != type_stream) continue;
        const std::uint64_t stream_size = r.entry_size_of(at);
        if (stream_size > l.size) throw tool::failure(what + "'s stream is larger than the file");
        if (stream_size == 0) continue;
        const std::uint32_t start = le32(dir, at + at_start);
        const bool mini = stream_size < mini_stream_cutoff;
        const std::uint64_t need = ceil_div(stream_size, mini ? mini_sector_size : l.sector_size);
        const std::vector<std::uint32_t> chain =
            mini ? walk(l.mini_fat, std::uint32_t(mini_owner.size()), start, need, mini_owner, what, "mini sector")
                 : walk(l.fat, l.sectors, start, need, r.owner, what, "sector");
        if (chain.size() != need) throw tool::failure(what + "'s chain is shorter than its size");
    }
}

// The signature among the root's children: the root's child and the tree
// of siblings below it.
void find_signature(reading& r) {
    layout& l = r.l;
    const std::string& dir = r.dir;
    const std::uint64_t per_directory_sector = l.sector_size / entry_size;
    std::vector<bool> seen(std::size_t(r.entries), false);
    std::vector<std::uint32_t> pending{le32(dir, at_child)};
    while (!pending.empty()) {
        const std::uint32_t i = pending.back();
        pending.pop_back();
        if (i == no_stream) continue;
        if (seen[i]) throw tool::failure("root storage's entries form a loop at entry " + std::to_string(i));
        seen[i] = true;
        const std::size_t at = std::size_t(std::uint64_t(i) * entry_size);
        const unsigned type = static_cast<unsigned char>(dir[at + at_type]);
        if (type == type_unused) throw tool::failure("root storage names unused directory entry " + std::to_string(i));
        pending.push_back(le32(dir, at + at_left));
        pending.push_back(le32(dir, at + at_right));
        const std::uint32_t name_length = le16(dir, at + at_name_length);
        if (type == type_stream && name_length == signature_name().size() + 2 &&
            std::string_view(dir).substr(at, signature_name().size()) == signature_name()) {
            const std::uint64_t stream_size = r.entry_size_of(at);
            const std::uint64_t entry_offset =
                l.offset(r.directory[i / per_directory_sector]) + (i % per_directory_sector) * entry_size;
            l.signature = stream{i, entry_offset, le32(dir, at + at_start), stream_size,
                                 stream_size < mini_stream_cutoff};
        }
    }
}

}  // namespace

layout read(const tool::reader& file, std::uint64_t size) {
    reading r{file, {}, {}, 0, {}, {}, {}, 0};
    read_header(r, size);
    read_difat(r);
    read_fat(r);
    read_directory(r);
    find_signature(r);
    return std::move(r.l);
}

std::string read_signature(const tool::reader& file, const layout& l) {
    const stream& s = l.signature.value();
    if (s.size > signed_data::max_size) throw tool::failure("signature stream is larger than 16 MiB");
    std::string out;
    std::uint64_t left = s.size;
    if (s.in_mini) {
        // Mini sectors are 64-byte pieces of the mini stream.
        const std::uint32_t per_sector = l.sector_size / mini_sector_size;
        for (std::uint32_t m = s.start; left > 0; m = l.mini_fat[m]) {
            const std::uint64_t n = std::min<std::uint64_t>(left, mini_sector_size);
            out += file.read(l.offset(l.mini_stream[m / per_sector]) + (m % per_sector) * mini_sector_size,
                             std::size_t(n));
            left -= n;
        }
    } else {
        for (std::uint32_t sector = s.start; left > 0; sector = l.fat[sector]) {
            const std::uint64_t n = std::min<std::uint64_t>(left, l.sector_size);
            out += file.read(l.offset(sector), std::size_t(n));
            left -= n;
        }
    }
    return out;
}

signed_data::stamp_place find_stamp(const tool::reader& file, const layout& l) {
    const signed_data::stamp_place found = signed_data::check_signature(read_signature(file, l));
    if (found != signed_data::stamp_place::last) return found;
    const stream& s = *l.signature;
    const std::uint64_t count = s.size / l.sector_size;
    if (s.in_mini || s.size % l.sector_size != 0 || std::uint64_t(s.start) + count != l.sectors)
        return signed_data::stamp_place::elsewhere;
    for (std::uint32_t i = s.start; i + 1 < l.sectors; ++i)
        if (l.fat[i] != i + 1) return signed_data::stamp_place::elsewhere;
    return signed_data::stamp_place::last;
}

namespace {

// The sectors (or, for a stream in the mini stream, the mini sectors) of the
// signature stream, in order.
std::vector<std::uint32_t> signature_chain(const layout& l) {
    const stream& s = *l.signature;
    std::vector<std::uint32_t> chain;
    const std::vector<std::uint32_t>& table = s.in_mini ? l.mini_fat : l.fat;
    const std::uint64_t unit = s.in_mini ? mini_sector_size : l.sector_size;
    for (std::uint32_t at = s.start; chain.size() < ceil_div(s.size, unit); at = table[at]) chain.push_back(at);
    return chain;
}

// What strip writes back in place of the old signature stream of SIZE
// bytes: the stamped signature DER without our attribute, and the zero bytes
// that followed the DER in the stream; empty when that is longer than SIZE.
std::string rebuilt(std::string_view der, std::uint64_t size) {
    std::string bytes = signed_data::unstamp_signature(der);
    if (bytes.size() > size) return {};
    bytes.resize(std::size_t(size), '\0');
    return bytes;
}

// Patches that give the sectors (mini sectors when IN_MINI) of CHAIN the FAT
// (mini FAT) entries that NEXT gives for each position, and BYTES, laid over
// them in order.
template <class Next>
void put_chain(tool::edit& e, const layout& l, bool in_mini, const std::vector<std::uint32_t>& chain, Next next,
               const std::string& bytes) {
    const std::uint32_t per_sector = l.sector_size / 4;
    const std::uint64_t unit = in_mini ? mini_sector_size : l.sector_size;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::uint32_t c = chain[i];
        std::uint64_t entry_at, bytes_at;
        if (in_mini) {
            const std::uint32_t per_mini = l.sector_size / mini_sector_size;
            if (c / per_sector >= l.mini_fat_sectors.size() || c / per_mini >= l.mini_stream.size())
                throw tool::failure("stamp's record names mini sector " + std::to_string(c) + " past the mini stream");
            entry_at = l.offset(l.mini_fat_sectors[c / per_sector]) + (c % per_sector) * 4;
            bytes_at = l.offset(l.mini_stream[c / per_mini]) + (c % per_mini) * mini_sector_size;
        } else {
            if (c / per_sector >= l.fat_sectors.size() || c >= l.sectors)
                throw tool::failure("stamp's record names " + sector_name(c) + " past the end");
            entry_at = l.offset(l.fat_sectors[c / per_sector]) + (c % per_sector) * 4;
            bytes_at = l.offset(c);
        }
        e.patches.push_back({entry_at, le_bytes(next(i), 4)});
        const std::uint64_t from = i * unit;
        if (from < bytes.size())
            e.patches.push_back(
                {bytes_at, bytes.substr(std::size_t(from), std::size_t(std::min<std::uint64_t>(unit, bytes.size() - from)))});
    }
}

// stamp, for a package that is not in a stamp's layout.
tool::edit stamp_afresh(const tool::reader& file, const layout& l, std::string_view trailer) {
    const stream& sig = *l.signature;
    const std::uint32_t per_sector = l.sector_size / 4;

    // The old stream's sectors are freed and zeroed; strip rebuilds its
    // bytes from the stamped signature, or takes them from the record when
    // that would not give them back.
    const std::string old = read_signature(file, l);
    record r = first_form(sig.start, sig.size, l.sectors);
    r.freed = true;
    r.in_mini = sig.in_mini;
    r.chain = signature_chain(l);
    const auto stamped_der = [&] {
        return signed_data::stamp_signature(old, encode_record(r), trailer, l.sector_size,
                                   std::max(mini_stream_cutoff, l.sector_size));
    };
    std::string der = stamped_der();
    if (rebuilt(der, sig.size) != old) {
        r.bytes = old;
        der = stamped_der();
    }
    const std::uint64_t k = der.size() / l.sector_size;

    // New FAT sectors, then new DIFAT sectors, then the signature, after the
    // file's last sector; as many FAT sectors as cover them all, as many
    // DIFAT sectors as name those.
    const std::uint64_t n0 = l.sectors, f0 = l.fat_sectors.size(), d0 = l.difat_sectors.size();
    std::uint64_t g = 0, d = 0;
    for (;;) {
        const std::uint64_t n = n0 + g + d + k;
        const std::uint64_t need_f = ceil_div(n, per_sector);
        const std::uint64_t new_g = need_f > f0 ? need_f - f0 : 0;
        const std::uint64_t need_d = f0 + new_g > header_slots ? ceil_div(f0 + new_g - header_slots, per_sector - 1) : 0;
        const std::uint64_t new_d = need_d > d0 ? need_d - d0 : 0;
        if (new_g == g && new_d == d) break;
        g = new_g;
        d = new_d;
    }
    const std::uint64_t n = n0 + g + d + k;
    if ((n + 1) * l.sector_size > max_file_size) throw tool::failure("package would grow larger than 4 GiB");
    const std::uint32_t first_fat = std::uint32_t(n0), first_difat = std::uint32_t(n0 + g),
                        first_signature = std::uint32_t(n0 + g + d), end = std::uint32_t(n);
    const auto entry = [&](std::uint64_t i) -> std::uint32_t {
        if (i < first_fat) return l.fat[i];
        if (i < first_difat) return fat_sector;
        if (i < first_signature) return difat_sector;
        if (i + 1 < end) return std::uint32_t(i + 1);
        if (i + 1 == end) return end_of_chain;
        return free_sector;
    };

    tool::edit e;
    e.keep = l.size;
    patch_fat(e, l, n0, n, entry);
    put_chain(e, l, r.in_mini, r.chain, [](std::size_t) { return free_sector; }, std::string(std::size_t(sig.size), '\0'));

    // The new FAT sectors, the new DIFAT sectors, the signature.
    for (std::uint64_t i = f0 * per_sector; i < (f0 + g) * per_sector; ++i) e.tail += le_bytes(entry(i), 4);
    std::string difat(std::size_t(d * l.sector_size), '\xFF');
    for (std::uint64_t j = 0; j < d; ++j)
        put32(difat, std::size_t((j + 1) * l.sector_size - 4), j + 1 < d ? first_difat + std::uint32_t(j + 1) : end_of_chain);
    for (std::uint64_t slot = f0; slot < f0 + g; ++slot) {
        const std::uint32_t value = first_fat + std::uint32_t(slot - f0);
        if (std::optional<std::uint64_t> at = difat_slot(l, slot)) {
            e.patches.push_back({*at, le_bytes(value, 4)});
        } else {
            const std::uint64_t j = (slot - header_slots) / (per_sector - 1) - d0;
            put32(difat, std::size_t(j * l.sector_size + ((slot - header_slots) % (per_sector - 1)) * 4), value);
        }
    }
    e.tail += difat;
    e.tail += der;

    // The header and the signature's directory entry.
    e.patches.push_back({at_fat_count, le_bytes(f0 + g, 4)});
    if (d > 0) {
        e.patches.push_back({at_difat_count, le_bytes(d0 + d, 4)});
        if (d0 == 0)
            e.patches.push_back({at_difat_start, le_bytes(first_difat, 4)});
        else
            e.patches.push_back({l.offset(l.difat_sectors.back()) + l.sector_size - 4, le_bytes(first_difat, 4)});
    }
    e.patches.push_back({sig.entry_offset + at_start, le_bytes(first_signature, 4)});
    e.patches.push_back(size_patch(l, sig, der.size()));
    return e;
}

}  // namespace

tool::edit stamp(const tool::reader& file, const layout& l, std::string_view trailer) {
    if (!l.signature) throw tool::failure("package is not signed");
    tool::edit e;
    if (find_stamp(file, l) == signed_data::stamp_place::last) {
        // Stamped before: the package as it was then, stamped anew, so that
        // it does not grow with each stamp.
        e = strip(file, l);
        const tool::reader before = tool::edited(file, e);
        tool::edit again = stamp_afresh(before, read(before, before.size), trailer);
        e.patches.insert(e.patches.end(), again.patches.begin(), again.patches.end());
        e.tail = std::move(again.tail);
    } else {
        e = stamp_afresh(file, l, trailer);
    }

    // What comes out must read as a package in a stamp's layout.
    const tool::reader stamped = tool::edited(file, e);
    const layout after = read(stamped, stamped.size);
    if (!after.signature || find_stamp(stamped, after) != signed_data::stamp_place::last)
        throw tool::failure("internal error: the stamped package would not read back");
    return e;
}

tool::edit strip(const tool::reader& file, const layout& l) {
    if (!l.signature) throw tool::failure("package is not signed");
    const record r = decode_record(signed_data::stamp_value(read_signature(file, l)));
    const stream& sig = *l.signature;
    const std::uint32_t per_sector = l.sector_size / 4;
    if (r.sectors == 0 || r.sectors > sig.start)
        throw tool::failure("stamp's record names more sectors than lie before the signature");

    // The FAT and DIFAT sectors that were there before lie before r.sectors;
    // the stamp's own come after them all.
    const auto before = [&](const std::vector<std::uint32_t>& list) {
        const std::size_t count =
            std::size_t(std::find_if(list.begin(), list.end(), [&](std::uint32_t s) { return s >= r.sectors; }) -
                        list.begin());
        if (std::any_of(list.begin() + count, list.end(), [&](std::uint32_t s) { return s < r.sectors; }))
            throw tool::failure("stamp's record does not match the package's FAT and DIFAT");
        return count;
    };
    const std::size_t f0 = before(l.fat_sectors), d0 = before(l.difat_sectors);
    if (f0 == 0 || std::uint64_t(f0) * per_sector < r.sectors)
        throw tool::failure("stamp's record does not match the package's FAT and DIFAT");

    tool::edit e;
    e.keep = (std::uint64_t(r.sectors) + 1) * l.sector_size;
    layout old = l;
    old.fat_sectors.resize(f0);
    old.difat_sectors.resize(d0);
    patch_fat(e, old, r.sectors, std::uint64_t(f0) * per_sector, [](std::uint64_t) { return free_sector; });
    for (std::uint64_t slot = f0; slot < l.fat_sectors.size(); ++slot)
        if (std::optional<std::uint64_t> at = difat_slot(old, slot)) e.patches.push_back({*at, le_bytes(free_sector, 4)});
    e.patches.push_back({at_fat_count, le_bytes(f0, 4)});
    if (l.difat_sectors.size() > d0) {
        e.patches.push_back({at_difat_count, le_bytes(d0, 4)});
        if (d0 == 0)
            e.patches.push_back({at_difat_start, le_bytes(end_of_chain, 4)});
        else
            e.patches.push_back({old.offset(old.difat_sectors.back()) + l.sector_size - 4, le_bytes(end_of_chain, 4)});
    }
    e.patches.push_back({sig.entry_offset + at_start, le_bytes(r.start, 4)});
    e.patches.push_back(size_patch(l, sig, r.size));
    if (r.freed) {
        // The old stream's chain and bytes, where the stamp freed them.
        const std::uint64_t unit = r.in_mini ? mini_sector_size : l.sector_size;
        if (r.in_mini != (r.size < mini_stream_cutoff) || r.chain.size() != ceil_div(r.size, unit) ||
            r.chain.empty() || r.chain.front() != r.start)
            throw tool::failure("stamp's record names a chain that no stream of its size has");
        for (std::uint32_t c : r.chain) {
            const std::vector<std::uint32_t>& table = r.in_mini ? l.mini_fat : l.fat;
            if (c >= table.size() || table[c] != free_sector)
                throw tool::failure(std::string("stamp's record names ") + (r.in_mini ? "mini " : "") + sector_name(c) +
                                    ", which is not free");
        }
        const std::string bytes = r.bytes ? *r.bytes : rebuilt(read_signature(file, l), r.size);
        if (bytes.size() != r.size) throw tool::failure("stamp's record does not lead back to a signed package");
        put_chain(
            e, old, r.in_mini, r.chain,
            [&](std::size_t i) { return i + 1 < r.chain.size() ? r.chain[i + 1] : end_of_chain; }, bytes);
    }

    // What comes out must read as the signed package it was.
    const tool::reader original = tool::edited(file, e);
    const layout back = read(original, original.size);
    if (!back.signature || back.signature->size != r.size || back.signature->start != r.start)
        throw tool::failure("stamp's record does not lead back to a signed package");
    signed_data::check_signature(read_signature(original, back));
    return e;
}

}  // namespace tool::cfb
