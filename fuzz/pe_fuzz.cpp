// Fuzz target: trailurl-tool's signed-PE unit (tool/formats/pe.h): the
// PE headers, the certificate table and its PKCS#7 SignedData, the stamp
// inside the SignerInfo and the strip that takes it out, and the CheckSum.
//
// Input:
//   byte  bit 0: the Security directory is made to name the table; bit 1:
//         the CheckSum is made right for the file
//   text  the URL of the first stamp, text: the URL of a second one
//   text  the file's headers
//   rest  the certificate table, which follows them at a multiple of 8
//
// Bad headers and tables are refused with a reason, never a crash. A stamp
// leaves a table that is one WIN_CERTIFICATE whose DER fills it exactly (no
// byte after it), 8-aligned, with dwLength and the directory's Size equal,
// the attribute last, the trailer the file's last bytes, nothing else of the
// file changed but the Size and the CheckSum, and a right CheckSum still
// right (a zero one still zero). Stamping again replaces the stamp; strip
// gives back what strip of the input gives, and the input itself when it
// carried no stamp.
#include <optional>
#include <string>

#include "fuzz.h"
#include "tests/support/reference.h"
#include "tool/error.h"
#include "tool/formats/der.h"
#include "tool/formats/host_file.h"
#include "tool/formats/pe.h"

namespace pe = tool::pe;
namespace der = tool::der;
namespace host_file = tool::host_file;

namespace {

void put_le32(std::string& b, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[std::size_t(at) + std::size_t(i)] = char(v >> (8 * i));
}

std::string edited(const std::string& file, const tool::edit& change) {
    std::optional<std::string> out = reference::applied(file, change);
    FUZZ_CHECK(out.has_value(), "an edit keeps more than the file has or patches past what it keeps");
    return *out;
}

pe::pe_layout layout(const std::string& file) {
    std::optional<pe::pe_layout> pe = fuzz::attempt<tool::failure>("read_pe", [&] {
        return pe::read_pe(std::string_view(file).substr(0, pe::header_bytes), file.size());
    });
    FUZZ_CHECK(pe && pe->is_signed(), "the stamped file's headers are refused or name no table");
    return *pe;
}

// Everything a stamp of `trailer` into `before` must have left in `after`.
void check_stamped(const std::string& before, const pe::pe_layout& pe, const std::string& after,
                   const std::string& trailer) {
    pe::pe_layout now = layout(after);
    FUZZ_CHECK(now.table_offset == pe.table_offset, "the table moved");
    FUZZ_CHECK(std::uint64_t(now.table_offset) + now.table_size == after.size(), "the table does not end the file");
    FUZZ_CHECK(now.table_size % 8 == 0, "the table's size is not a multiple of 8");
    std::string table = after.substr(now.table_offset);
    FUZZ_CHECK(reference::le(table, 0, 4) == now.table_size, "dwLength differs from the directory's Size");
    FUZZ_CHECK(table.compare(4, 4, before, pe.table_offset + 4, 4) == 0, "the entry's revision or type changed");
    std::optional<der::element> whole =
        fuzz::attempt<tool::failure>("der::read", [&] { return der::read(table, 8, table.size()); });
    FUZZ_CHECK(whole && whole->end == table.size(), "the DER does not fill the table exactly");
    FUZZ_CHECK(fuzz::attempt<tool::failure>("der::check_tree",
                                            [&] {
                                                der::check_tree(table, *whole);
                                                return true;
                                            }),
               "the stamped DER does not parse all the way down");
    std::optional<tool::signed_data::stamp_place> place =
        fuzz::attempt<tool::failure>("check_table", [&] { return pe::check_table(table); });
    FUZZ_CHECK(place == tool::signed_data::stamp_place::last, "the stamped table is refused or its stamp is not last");
    FUZZ_CHECK(
        after.size() >= trailer.size() && after.compare(after.size() - trailer.size(), trailer.size(), trailer) == 0,
        "the file does not end with the trailer");

    // Before the table only the Size and the CheckSum may differ.
    std::string head_before = before.substr(0, pe.table_offset), head_after = after.substr(0, pe.table_offset);
    put_le32(head_before, pe.security_entry_offset + 4, 0);
    put_le32(head_after, pe.security_entry_offset + 4, 0);
    put_le32(head_before, pe.checksum_offset, 0);
    put_le32(head_after, pe.checksum_offset, 0);
    FUZZ_CHECK(head_before == head_after, "bytes before the table changed");

    if (pe.checksum == 0) {
        FUZZ_CHECK(now.checksum == 0, "a CheckSum of 0 became " + std::to_string(now.checksum));
    } else if (pe.checksum == reference::pe_checksum(before, pe.checksum_offset)) {
        FUZZ_CHECK(now.checksum == reference::pe_checksum(after, now.checksum_offset),
                   "the CheckSum is " + std::to_string(now.checksum) + ", the file's is " +
                       std::to_string(reference::pe_checksum(after, now.checksum_offset)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    std::uint8_t flags = in.byte();
    std::string first = host_file::encode_trailer(in.text()), second = host_file::encode_trailer(in.text());
    std::string file = in.text();
    file.resize((file.size() + 7) / 8 * 8, '\0');
    std::uint64_t table_offset = file.size();
    std::string table_bytes = in.rest();
    file += table_bytes;
    if (std::optional<reference::pe_fields> f = reference::pe_locate(file)) {
        if ((flags & 1) != 0) {
            put_le32(file, f->security, std::uint32_t(table_offset));
            put_le32(file, f->security + 4, std::uint32_t(table_bytes.size()));
        }
        if ((flags & 2) != 0) put_le32(file, f->checksum, reference::pe_checksum(file, f->checksum));
    }

    std::string head = file.substr(0, pe::header_bytes);
    std::optional<pe::pe_layout> pe =
        fuzz::attempt<tool::failure>("read_pe", [&] { return pe::read_pe(head, file.size()); });
    if (!pe || !pe->is_pe) return 0;
    FUZZ_CHECK(pe::checksum(file, pe->checksum_offset) == reference::pe_checksum(file, pe->checksum_offset),
               "checksum() differs from the loader's");
    if (!pe->is_signed()) return 0;
    std::string table = file.substr(pe->table_offset, pe->table_size);
    bool at_end = std::uint64_t(pe->table_offset) + pe->table_size == file.size();
    FUZZ_CHECK(fuzz::attempt<tool::failure>(
                   "check_table_at_end",
                   [&] {
                       pe::check_table_at_end(*pe, file.size());
                       return true;
                   }).has_value() == at_end,
               "check_table_at_end");
    if (!at_end) return 0;

    std::optional<tool::signed_data::stamp_place> place =
        fuzz::attempt<tool::failure>("check_table", [&] { return pe::check_table(table); });
    if (!place) return 0;
    std::optional<tool::edit> stamp =
        fuzz::attempt<tool::failure>("stamp", [&] { return pe::stamp(*pe, file.size(), table, first); });
    if (!stamp) return 0;
    std::string stamped = edited(file, *stamp);
    check_stamped(file, *pe, stamped, first);

    // Stamped again, with another URL: one stamp, the new one.
    pe::pe_layout now = layout(stamped);
    std::string now_table = stamped.substr(now.table_offset);
    std::optional<tool::edit> again = fuzz::attempt<tool::failure>(
        "stamp", [&] { return pe::stamp(now, stamped.size(), now_table, second); });
    FUZZ_CHECK(again, "a stamped file cannot be stamped again");
    std::string restamped = edited(stamped, *again);
    check_stamped(stamped, now, restamped, second);

    // Strip of either gives what strip gives of the input, or the input.
    std::optional<tool::edit> strip =
        fuzz::attempt<tool::failure>("strip", [&] { return pe::strip(now, stamped.size(), now_table); });
    FUZZ_CHECK(strip, "strip refuses the stamped file");
    std::string stripped = edited(stamped, *strip);
    pe::pe_layout last = layout(restamped);
    std::string last_table = restamped.substr(last.table_offset);
    std::optional<tool::edit> strip_again =
        fuzz::attempt<tool::failure>("strip", [&] { return pe::strip(last, restamped.size(), last_table); });
    FUZZ_CHECK(strip_again && edited(restamped, *strip_again) == stripped,
               "strip after two stamps differs from after one");
    if (*place == tool::signed_data::stamp_place::none) {
        FUZZ_CHECK(stripped == file, "strip after stamp does not give the input back");
    } else {
        std::optional<tool::edit> original =
            fuzz::attempt<tool::failure>("strip", [&] { return pe::strip(*pe, file.size(), table); });
        FUZZ_CHECK(original && edited(file, *original) == stripped,
                   "strip after stamp differs from strip of the input");
    }
    return 0;
}
