#include "tool/formats/host_file.h"

#include <algorithm>
#include <cstring>

#include "format/bytes.h"
#include "format/slot.h"
#include "format/trailer.h"
#include "tool/error.h"
#include "tool/formats/cfb.h"
#include "tool/formats/pe.h"
#include "tool/formats/zip.h"
#include "tool/url_check.h"

namespace tool::host_file {

namespace {

std::string read_head(const reader& file) {
    return file.read(0, std::size_t(std::min<std::uint64_t>(file.size, pe::header_bytes)));
}

// The last `count` bytes that lie before `end`, or all of them up to it.
std::string read_before(const reader& file, std::uint64_t end, std::size_t count) {
    std::uint64_t start = end > count ? end - count : 0;
    return file.read(start, std::size_t(end - start));
}

std::string read_table(const reader& file, const pe::pe_layout& pe) {
    if (pe.table_size > pe::max_table_size) {
        throw tool::failure("certificate table is " + std::to_string(pe.table_size) + " bytes long; at most " +
                            std::to_string(pe::max_table_size) + " are read");
    }
    return file.read(pe.table_offset, pe.table_size);
}

std::uint64_t table_end(const pe::pe_layout& pe) { return std::uint64_t(pe.table_offset) + pe.table_size; }

// The ZIP archive whose comment ends at `end`.
std::optional<zip::end_record> find_archive(const reader& file, std::uint64_t end) {
    return zip::find_record(read_before(file, end, zip::tail_bytes), end);
}

// The plan for an archive whose end record is at `record` (or for a file
// that is none), a PE file or not as `is_pe` says, once it is sure that
// strip will read its output the same way: the trailer can complete headers
// that lay past the file's end, or an end record whose comment it fills, and
// strip would then refuse the file or change that record.
plan read_back(const reader& file, plan stamped, std::optional<std::uint64_t> record, bool is_pe, bool as_template) {
    std::uint64_t size = stamped.change.keep + stamped.change.tail.size();
    std::string why;
    try {
        std::string head = tool::edited_bytes(stamped.change, file.read, 0,
                                        std::size_t(std::min<std::uint64_t>(size, pe::header_bytes)));
        if (pe::read_pe(head, size).is_pe != is_pe) {
            why = is_pe ? "its PE headers would not read" : "it would read as a PE file";
        }
    } catch (const tool::failure& e) {
        why = e.what();
    }
    if (!why.empty()) {
        throw tool::failure("once stamped, the file would not read as it does now (" + why +
                            "), so that strip could not give it back");
    }
    std::size_t tail = std::size_t(std::min<std::uint64_t>(size, zip::tail_bytes));
    std::string end = tool::edited_bytes(stamped.change, file.read, size - tail, tail);
    std::optional<zip::end_record> found = zip::find_record(end, size);
    if (found.has_value() != record.has_value() || (found && found->offset != *record)) {
        throw tool::failure(record ? "the archive's comment holds what reads as another end record once the trailer "
                                     "follows it, so that strip could not give the archive back"
                                   : "the file's last bytes read as a ZIP archive's end record once the trailer "
                                     "follows them, so that strip could not give the file back");
    }
    std::size_t n = std::min(end.size(), format::tail_input_size);
    bool reads_as_template =
        format::slot_tail_size(reinterpret_cast<const unsigned char*>(end.data()) + end.size() - n, n) != 0;
    if (reads_as_template != as_template) {
        throw tool::failure("the file's last bytes read as a template's slot mark once the trailer follows them, so "
                            "that strip could not give the file back");
    }
    return stamped;
}

// How many bytes at the end a trailer that find_trailer found takes: the
// whole slot in a template, else the URL bytes and the count.
std::uint64_t trailer_size(const reader& file, const std::optional<trailer_found>& found) {
    if (!found) return 0;
    if (template_tail_size(file) != 0) return format::slot_size;
    return std::uint64_t(found->length) + format::length_size;
}

// The trailer that goes into a file: the URL and its count, or for a
// template the whole slot, balanced when it goes into a signed PE.
std::string trailer_for(std::string_view url, bool as_template, bool signed_pe) {
    if (!as_template) return encode_trailer(url);
    unsigned char slot[format::slot_size];
    format::encode_slot(url.data(), url.size(), signed_pe ? format::slot_balanced : 0, slot);
    return std::string(reinterpret_cast<const char*>(slot), sizeof slot);
}

const char unsigned_msi_warning[] =
    "warning: this package is not signed; signing it after stamping rewrites the whole file, which drops the "
    "trailer: sign first, then stamp";

std::uint64_t package_extent(const reader& file, std::uint64_t old_size) { return cfb::extent(file.size, old_size); }

plan stamp_package(const reader& file, std::uint64_t old_size, const std::string& trailer) {
    const std::uint64_t extent = package_extent(file, old_size);
    const cfb::layout package = cfb::read(file, extent);
    if (!package.signature) return {kind::unsigned_msi, tool::edit{extent, {}, trailer}, {unsigned_msi_warning}};
    std::vector<std::string> warnings;
    if (extent < file.size) warnings.push_back("warning: removed the trailer that followed the package's last sector");
    return {kind::signed_msi, cfb::stamp(file, package, trailer), warnings};
}

std::optional<plan> strip_package(const reader& file, std::uint64_t old_size) {
    const std::uint64_t extent = package_extent(file, old_size);
    const cfb::layout package = cfb::read(file, extent);
    const kind what = package.signature ? kind::signed_msi : kind::unsigned_msi;
    // A trailer after the last sector goes; one inside the last sector is
    // part of the package, unless it is our stamp.
    if (extent < file.size) return plan{what, tool::edit{extent, {}, {}}, {}};
    if (package.signature && cfb::find_stamp(file, package) == pe::stamp_place::last)
        return plan{what, cfb::strip(file, package), {}};
    return std::nullopt;
}

const char unsigned_pe_warning[] =
    "warning: this PE file is not signed; signing it after stamping puts the signature after the trailer, "
    "which hides the trailer: sign first, then stamp";

}  // namespace

std::optional<trailer_found> find_trailer(const reader& file) {
    if (file.size < format::length_size) return std::nullopt;
    const std::uint64_t count_position = file.size - format::length_size;
    std::string count = file.read(count_position, format::length_size);
    if (count.size() != format::length_size) return std::nullopt;
    std::uint32_t length = format::load_le32(count.data());
    if (!format::length_is_acceptable(length) || !format::url_lies_inside(count_position, length)) return std::nullopt;
    std::string url = file.read(file.size - format::length_size - length, length);
    if (!format::has_url_prefix(url.data(), url.size())) return std::nullopt;
    url.resize(format::url_length(url.data(), url.size()));
    return trailer_found{length, url};
}

std::string encode_trailer(std::string_view url) {
    char count[format::length_size];
    format::store_le32(std::uint32_t(url.size()), count);
    return std::string(url) + std::string(count, sizeof count);
}

namespace {

// What stamp and template share: the trailer put in its place in each kind
// of file.
plan place(const reader& file, std::string_view url, bool as_template) {
    std::optional<trailer_found> old = find_trailer(file);
    std::uint64_t old_size = trailer_size(file, old);

    const std::string head = read_head(file);
    pe::pe_layout pe = pe::read_pe(head, file.size);
    std::string trailer = trailer_for(url, as_template, pe.is_signed());
    if (pe.is_signed()) {
        // A trailer appended after the signature (which that breaks) goes,
        // and the new one goes inside.
        bool appended = old && table_end(pe) == file.size - old_size;
        if (!appended) pe::check_table_at_end(pe, file.size);
        std::string table = read_table(file, pe);
        pe::check_table(table);
        if (!appended) return {kind::signed_pe, pe::stamp(pe, file.size, table, trailer), {}};
        return {kind::signed_pe,
                pe::stamp(pe, table_end(pe), table, trailer),
                {"warning: removed the trailer that followed the signature"}};
    }

    if (cfb::looks_like(head)) return stamp_package(file, old_size, trailer);

    // An unsigned PE, a self-extracting archive among them, keeps the
    // trailer only as long as nobody signs it.
    std::vector<std::string> warnings;
    if (pe.is_pe) warnings.push_back(unsigned_pe_warning);

    if (std::optional<zip::end_record> archive = find_archive(file, file.size)) {
        std::size_t keep = archive->comment_length;
        if (old && old_size <= keep) keep -= std::size_t(old_size);
        return read_back(file, {kind::zip, zip::set_comment_end(*archive, keep, trailer), warnings}, archive->offset,
                         pe.is_pe, as_template);
    }

    std::uint64_t base = file.size - old_size;
    if (old) {
        // An archive with a trailer appended after its comment by hand.
        if (std::optional<zip::end_record> archive = find_archive(file, base)) {
            return read_back(file,
                             {kind::zip, zip::set_comment_end(*archive, archive->comment_length, trailer), warnings},
                             archive->offset, pe.is_pe, as_template);
        }
    }
    return read_back(file, {pe.is_pe ? kind::unsigned_pe : kind::plain, tool::edit{base, {}, trailer}, warnings},
                     std::nullopt, pe.is_pe, as_template);
}

}  // namespace

std::string read_template_end(const reader& file) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(file.size, format::tail_input_size));
    return file.read(file.size - n, n);
}

std::size_t template_tail_size(const reader& file) {
    std::string end = read_template_end(file);
    return format::slot_tail_size(reinterpret_cast<const unsigned char*>(end.data()), end.size());
}

plan plan_stamp(const reader& file, std::string_view url) {
    std::string end = read_template_end(file);
    const auto* end_bytes = reinterpret_cast<const unsigned char*>(end.data());
    if (format::slot_tail_size(end_bytes, end.size()) == 0) return place(file, url, false);

    // A template: everything but its last K bytes stays, so that the copy
    // is what an edge server makes of it. A signed one must still be one
    // whose signature ends with the slot.
    const std::string head = read_head(file);
    pe::pe_layout pe = pe::read_pe(head, file.size);
    kind what = pe.is_signed() ? kind::signed_pe : pe.is_pe ? kind::unsigned_pe : kind::plain;
    if (pe.is_signed()) {
        pe::check_table_at_end(pe, file.size);
        if (pe::check_table(read_table(file, pe)) != pe::stamp_place::last) {
            throw tool::failure("the template's slot is not where its signature ends");
        }
    } else if (cfb::looks_like(head)) {
        // A signed package's slot ends its signature in the last sectors; an
        // unsigned one's follows the last sector.
        const std::uint64_t extent = package_extent(file, format::slot_size);
        const cfb::layout package = cfb::read(file, extent);
        if (package.signature &&
            (extent != file.size || cfb::find_stamp(file, package) != pe::stamp_place::last)) {
            throw tool::failure("the template's slot is not where its signature ends");
        }
        what = package.signature ? kind::signed_msi : kind::unsigned_msi;
    }
    unsigned char tail[format::max_tail_size];
    int k = format::tail(end_bytes, end.size(), url.data(), url.size(), "", tail);
    if (k <= 0) throw tool::failure("internal error: the template's tail was refused (" + std::to_string(k) + ")");
    return {what, tool::edit{file.size - std::size_t(k), {}, std::string(reinterpret_cast<char*>(tail), std::size_t(k))},
            {}};
}

plan plan_template(const reader& file, std::string_view url) { return place(file, url, true); }

std::optional<plan> plan_strip(const reader& file) {
    std::optional<trailer_found> old = find_trailer(file);
    std::uint64_t old_size = trailer_size(file, old);

    const std::string head = read_head(file);
    pe::pe_layout pe = pe::read_pe(head, file.size);
    if (pe.is_signed()) {
        if (table_end(pe) == file.size) {
            std::string table = read_table(file, pe);
            if (pe::check_table(table) == pe::stamp_place::none) return std::nullopt;
            return plan{kind::signed_pe, pe::strip(pe, file.size, table), {}};
        }
        if (old && table_end(pe) == file.size - old_size) {
            return plan{kind::signed_pe, tool::edit{file.size - old_size, {}, {}}, {}};
        }
        pe::check_table_at_end(pe, file.size);
    }
    if (cfb::looks_like(head)) return strip_package(file, old_size);
    if (!old) return std::nullopt;

    if (std::optional<zip::end_record> archive = find_archive(file, file.size)) {
        if (old_size <= archive->comment_length) {
            return plan{kind::zip, zip::set_comment_end(*archive, archive->comment_length - old_size, ""), {}};
        }
    }
    return plan{pe.is_pe ? kind::unsigned_pe : kind::plain, tool::edit{file.size - old_size, {}, {}}, {}};
}

report inspect(const reader& file) {
    report result;
    std::optional<trailer_found> found = find_trailer(file);

    // Only what extraction reads decides; the headers serve the advice.
    const std::string head = read_head(file);
    pe::pe_layout pe;
    try {
        pe = pe::read_pe(head, file.size);
    } catch (const tool::failure&) {
        pe = pe::pe_layout{};
    }
    std::optional<cfb::layout> package;
    if (cfb::looks_like(head)) {
        try {
            package = cfb::read(file, package_extent(file, found ? found->length + format::length_size : 0));
        } catch (const tool::failure&) {
        }
    }
    const bool signed_package = package && package->signature;

    if (found) {
        result.url = found->url;
        result.template_tail = template_tail_size(file);
        std::string why = url_check::why_not_opened(found->url);
        if (!why.empty()) result.warnings.push_back("warning: redirect mode does not open this address: " + why);
        if (pe.is_signed() && table_end(pe) == file.size - found->length - format::length_size) {
            result.warnings.push_back(
                "warning: the trailer follows the signature, which hides the signature: stamp again to put it "
                "inside");
        }
        if (signed_package && package->size < file.size) {
            result.warnings.push_back(
                "warning: the trailer follows the package's last sector, outside its signature: stamp again to put "
                "it inside");
        }
        return result;
    }

    result.why_none = "no trailer";
    if (pe.is_signed() && table_end(pe) == file.size) {
        try {
            if (pe::check_table(read_table(file, pe)) == pe::stamp_place::elsewhere) {
                result.why_none =
                    "no trailer at the end: the file was signed or timestamped again after it was stamped, which "
                    "moved the trailer; stamp it again";
            }
        } catch (const tool::failure&) {
        }
    }
    if (signed_package) {
        try {
            if (cfb::find_stamp(file, *package) == pe::stamp_place::elsewhere) {
                result.why_none =
                    "no trailer at the end: the package was signed or timestamped again after it was stamped, which "
                    "moved the trailer; stamp it again";
            }
        } catch (const tool::failure&) {
        }
    }
    return result;
}

}  // namespace tool::host_file
