#include "tool/formats/pe.h"

#include <algorithm>
#include <vector>

#include "format/slot.h"
#include "tool/error.h"
#include "tool/formats/der.h"
#include "tool/formats/le_fields.h"
#include "tool/formats/signed_data.h"
#include "tool/hex.h"

namespace tool::pe {

using signed_data::signature;

namespace {

// WIN_CERTIFICATE: dwLength (4 bytes), wRevision (2), wCertificateType (2),
// then the certificate itself.
constexpr std::size_t entry_header_size = 8;
// parse() accepts only this revision and type, and table_bytes() writes the same pair, so a
// rebuilt table passes parse()'s header checks again.
constexpr unsigned revision_2_0 = 0x0200;
constexpr unsigned type_pkcs_signed_data = 0x0002;

std::string le32_bytes(std::uint32_t v) { return le_bytes(v, 4); }

std::string hex4(unsigned v) {
    const char bytes[] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    return "0x" + hex::encode(std::string_view(bytes, sizeof bytes));
}

// Every check of check_table, keeping what it found.
signature parse(std::string_view table) {
    if (table.size() > max_table_size) throw tool::failure("certificate table is larger than 16 MiB");
    // Has to precede the field reads, because le32 and le16 do no bounds checks.
    if (table.size() < entry_header_size) throw tool::failure("certificate table is shorter than its 8-byte header");
    const std::uint32_t length = le32(table, 0);
    const unsigned revision = le16(table, 4);
    const unsigned type = le16(table, 6);
    if (revision != revision_2_0)
        throw tool::failure("certificate entry has revision " + hex4(revision) + ", not 0x0200");
    if (type != type_pkcs_signed_data)
        throw tool::failure("certificate entry has type " + hex4(type) + ", not PKCS#7 signed data (0x0002)");
    if (length < table.size()) {
        // Entries follow one another, each starting at a multiple of 8: one
        // more is there when a header that fits the rest follows.
        const std::uint64_t next = (static_cast<std::uint64_t>(length) + 7) / 8 * 8;
        // For example, a length of 20 puts the next entry at 24, and its 8-byte header fits only
        // if the table has at least 32 bytes. If no plausible entry is there, the plain length
        // mismatch below is reported instead.
        if (length >= entry_header_size && next + entry_header_size <= table.size()) {
            const std::uint64_t next_length = le32(table, next);
            if (next_length >= entry_header_size && next + next_length <= table.size())
                throw tool::failure("certificate table holds more than one certificate entry");
        }
    }
    if (length != table.size())
        throw tool::failure("certificate entry length (" + std::to_string(length) +
                            ") differs from the directory's table size (" + std::to_string(table.size()) + ")");
    if (length % 8 != 0) throw tool::failure("certificate entry length is not a multiple of 8");

    return signed_data::parse(table.substr(entry_header_size), "certificate entry");
}

// The new table: its entry header, the DER, zero padding.
std::string table_bytes(std::size_t der_size, std::size_t padding, const std::vector<signed_data::level>& levels,
                        std::string_view inner) {
    // The length counts the header, the DER and the padding. der_size must equal what put_nested
    // appends, or the entry would fail the length check in parse().
    std::string t = le32_bytes(static_cast<std::uint32_t>(entry_header_size + der_size + padding));
    t.push_back(static_cast<char>(revision_2_0 & 0xFF));
    t.push_back(static_cast<char>(revision_2_0 >> 8));
    t.push_back(static_cast<char>(type_pkcs_signed_data & 0xFF));
    t.push_back(static_cast<char>(type_pkcs_signed_data >> 8));
    signed_data::put_nested(t, levels, inner);
    t.append(padding, '\0');
    return t;
}

// The edit that puts `new_table` in place of the table at the end of the
// file: the directory's Size and, when there is one, the CheckSum follow it.
tool::edit replace_table(const pe_layout& pe, std::uint64_t file_size, std::string_view old_table,
                         std::string new_table) {
    // Valid only because the callers have checked that the old table ends the file: the new size
    // is then the table's offset plus the new length.
    const std::uint64_t new_file_size = static_cast<std::uint64_t>(pe.table_offset) + new_table.size();
    if (new_table.size() > max_table_size) throw tool::failure("certificate table would grow larger than 16 MiB");
    if (new_file_size > 0xFFFFFFFFu)
        throw tool::failure("file would grow to 4 GiB or more, past what PE offsets reach");

    // Size is the second half of the 8-byte entry. The offset half needs no patch, as the new
    // table starts where the old one did.
    const std::uint64_t size_field = pe.security_entry_offset + 4;
    const std::string old_size = le32_bytes(pe.table_size);
    const std::string new_size = le32_bytes(static_cast<std::uint32_t>(new_table.size()));

    tool::edit e;
    e.keep = pe.table_offset;
    e.patches.push_back({size_field, new_size});
    if (pe.checksum != 0) {
        // The security entry and the table are all that change; neither
        // overlaps the CheckSum field.
        const std::uint32_t removed = (word_sum(old_size, size_field) + word_sum(old_table, pe.table_offset)) % 0xFFFF;
        const std::uint32_t added = (word_sum(new_size, size_field) + word_sum(new_table, pe.table_offset)) % 0xFFFF;
        const std::uint32_t sum = adjust_checksum(pe.checksum, file_size, new_file_size, removed, added);
        e.patches.push_back({pe.checksum_offset, le32_bytes(sum)});
    }
    // The move comes last because the sums above still read new_table.
    e.tail = std::move(new_table);
    return e;
}

// The layout and the table bytes arrive as separate arguments, so this confirms that they fit
// together before anything is parsed or cut.
void check_edit_input(const pe_layout& pe, std::uint64_t file_size, std::string_view table) {
    if (!pe.is_pe || !pe.is_signed()) throw tool::failure("file is not a signed PE");
    if (table.size() != pe.table_size) throw tool::failure("certificate table was not read whole");
    check_table_at_end(pe, file_size);
}

}  // namespace

// Returns early for a file that is not a PE, but throws for one that has the PE signature and
// broken headers. A PE without a usable Security entry, or with a size of 0 there, comes back with
// no table recorded.
pe_layout read_pe(std::string_view head, std::uint64_t file_size) {
    pe_layout pe;
    // 0x40 bytes are the least that hold the 4-byte field at 0x3C.
    if (head.size() < 0x40 || head.substr(0, 2) != "MZ") return pe;
    const std::uint64_t nt = le32(head, 0x3C);
    if (nt + 4 > file_size) return pe;
    // A head shorter than the file means that the headers reach past the bytes read; a head as
    // long as the file means that the file itself ends too early.
    const auto need = [&](std::uint64_t at, std::uint64_t size) {
        if (at + size <= head.size()) return;
        if (head.size() < file_size) throw tool::failure("PE headers lie beyond the first 4096 bytes");
        throw tool::failure("PE headers are cut short");
    };
    need(nt, 4);
    if (head.substr(nt, 4) != std::string_view("PE\0\0", 4)) return pe;
    pe.is_pe = true;

    // The COFF file header (20 bytes), then the optional header.
    const std::uint64_t coff = nt + 4;
    need(coff, 20);
    const std::uint32_t optional_size = le16(head, coff + 16);
    const std::uint64_t optional = coff + 20;
    need(optional, 2);
    const unsigned magic = le16(head, optional);
    // Both positions count from the start of the optional header. The directories begin right
    // after the 4-byte count: 92 + 4 = 96 and 108 + 4 = 112.
    std::uint64_t count_field, directories;
    if (magic == 0x10B) {  // PE32
        count_field = 92;
        directories = 96;
    } else if (magic == 0x20B) {  // PE32+
        count_field = 108;
        directories = 112;
    } else {
        throw tool::failure("PE optional header has magic " + hex4(magic) + ", neither PE32 nor PE32+");
    }
    // This also covers the CheckSum field, which ends at 68 in either format, well before the
    // count.
    if (optional_size < count_field + 4) throw tool::failure("PE optional header is too small for its own fields");
    need(optional, count_field + 4);
    pe.checksum_offset = optional + 64;
    pe.checksum = le32(head, pe.checksum_offset);

    // Data directory 4, Security: a file offset and a size.
    constexpr std::uint64_t security = 4;
    const std::uint64_t count = le32(head, optional + count_field);
    // Gives 128 for PE32 and 144 for PE32+. The count and the header's declared size must both
    // reach past this entry for it to be used.
    const std::uint64_t entry = directories + security * 8;
    if (count <= security || optional_size < entry + 8) return pe;
    need(optional, entry + 8);
    // Recorded before the size is looked at, so an unsigned PE with this entry has its position
    // too.
    pe.security_entry_offset = optional + entry;
    const std::uint32_t offset = le32(head, pe.security_entry_offset);
    const std::uint32_t size = le32(head, pe.security_entry_offset + 4);
    if (size == 0) return pe;  // unsigned; an offset without a size means nothing

    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > 0xFFFFFFFFu) throw tool::failure("certificate table's offset and size overflow 32 bits");
    if (end > file_size) throw tool::failure("certificate table runs past the end of the file");
    // The table must start after its own directory entry, so patching the entry's size cannot
    // touch the table.
    if (offset < pe.security_entry_offset + 8) throw tool::failure("certificate table overlaps the PE headers");
    if (offset % 8 != 0) throw tool::failure("certificate table offset is not a multiple of 8");
    if (size > max_table_size) throw tool::failure("certificate table is larger than 16 MiB");
    pe.table_offset = offset;
    pe.table_size = size;
    return pe;
}

void check_table_at_end(const pe_layout& pe, std::uint64_t end) {
    if (static_cast<std::uint64_t>(pe.table_offset) + pe.table_size != end)
        throw tool::failure("certificate table is not at end of file");
}

signed_data::stamp_place check_table(std::string_view table) {
    return signed_data::stamp_place_of(parse(table));
}

tool::edit stamp(const pe_layout& pe, std::uint64_t file_size, std::string_view table, std::string_view trailer) {
    check_edit_input(pe, file_size, table);
    const signature s = parse(table);
    // The entry header is 8 bytes, so the DER alone must be a multiple of 8.
    signed_data::stamped d;
    // With the alignment met inside the DER, table_bytes gets a padding of 0.
    signed_data::stamp(d, s, {}, trailer, 8, 0);
    return replace_table(pe, file_size, table, table_bytes(d.size, 0, d.levels, d.inner));
}

tool::edit strip(const pe_layout& pe, std::uint64_t file_size, std::string_view table) {
    check_edit_input(pe, file_size, table);
    const signature s = parse(table);
    // Without a trailer there is nothing to take out, so the file is refused rather than rebuilt.
    if (!s.ours) throw tool::failure("file holds no trailer");

    const std::string inner = signed_data::unstamped_inner(s);
    const std::vector<signed_data::level> levels = signed_data::outer_levels(s);
    const std::size_t der_size = signed_data::nested_size(levels, inner.size());
    // Fills the entry up to a multiple of 8. A DER of 1001 bytes makes 1009 with the header, 1
    // past a multiple, so 7 zeros follow; the outer % 8 turns a result of 8 into 0.
    const std::size_t padding = (8 - (entry_header_size + der_size) % 8) % 8;
    return replace_table(pe, file_size, table, table_bytes(der_size, padding, levels, inner));
}

std::uint32_t checksum(std::string_view file, std::uint64_t checksum_offset) {
    // The word sum of the bytes before the CheckSum field and after it.
    const std::size_t field = std::size_t(std::min<std::uint64_t>(checksum_offset, file.size()));
    const std::size_t after = field + std::min<std::size_t>(4, file.size() - field);
    const std::string_view before_field = file.substr(0, field), after_field = file.substr(after);
    std::uint32_t sum = (word_sum(before_field, 0) + word_sum(after_field, after)) % 0xFFFF;
    // Modulo 0xFFFF, the loader's 0xFFFF is 0; its sum is 0 only when every
    // word is.
    const auto zero = [](std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; };
    if (sum == 0 && !(zero(before_field) && zero(after_field))) sum = 0xFFFF;
    return sum + static_cast<std::uint32_t>(file.size());
}

// Gives the sum modulo 0xFFFF, so 0 to 0xFFFE, and 0 for empty input.
std::uint32_t word_sum(std::string_view bytes, std::uint64_t offset) {
    // format::word_sum takes at most 2^24 bytes at a time; chunks of an even
    // size keep each one's first byte at the parity of `offset`.
    constexpr std::size_t chunk = std::size_t(1) << 24;
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        sum += format::word_sum(reinterpret_cast<const unsigned char*>(bytes.data()) + at, n, offset % 2 != 0);
    }
    return static_cast<std::uint32_t>(sum % 0xFFFF);
}

std::uint32_t adjust_checksum(std::uint32_t checksum, std::uint64_t old_size, std::uint64_t new_size,
                              std::uint32_t removed, std::uint32_t added) {
    if (checksum == 0) return 0;
    // CheckSum = word sum + file length, the word sum folded to 1..0xFFFF.
    const std::uint64_t old_length = old_size & 0xFFFFFFFFu;
    // The stored value less the old length should be a folded word sum. If it is not, the CheckSum
    // did not match the file to begin with, and it is returned as it was.
    if (checksum < old_length || checksum - old_length < 1 || checksum - old_length > 0xFFFF) return checksum;
    const std::uint64_t old_sum = checksum - old_length;
    // Adding 0xFFFF - removed subtracts without going below zero. With an old sum of 5, 10 removed
    // and 3 added, 5 + 3 + 65525 = 65533, which is -2 modulo 0xFFFF.
    std::uint64_t sum = (old_sum + added % 0xFFFF + (0xFFFF - removed % 0xFFFF)) % 0xFFFF;
    // 0 and 0xFFFF are the same value in one's complement; the loader's sum
    // of a file with a non-zero byte is never 0.
    if (sum == 0) sum = 0xFFFF;
    return static_cast<std::uint32_t>(sum + new_size);
}

}  // namespace tool::pe
