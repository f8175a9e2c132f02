#include "tool/formats/host_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "format/bytes.h"
#include "format/signed_url.h"
#include "format/slot.h"
#include "format/trailer.h"
#include "tool/error.h"
#include "tool/formats/cfb.h"
#include "tool/formats/pe.h"
#include "tool/formats/signed_data.h"
#include "tool/formats/zip.h"
#include "tool/url_check.h"

namespace tool::host_file {

namespace {

// The regions of a file that the kinds look at: its head (the PE headers, a
// package's header) and its end (a trailer or a template's slot with any
// signature record before it). Each is read whole the first time a read
// touches it and then served from memory, so that no byte of them is read
// twice however many questions the kinds ask; the rest of a read goes to
// the file. A file that the two would cover together is one region.
constexpr std::size_t end_region_bytes = 4096;
static_assert(format::tail_input_size <= end_region_bytes, "a template's end lies in the end region");

reader regions_read_once(const reader& file) {
    struct region {
        std::uint64_t start, end;
        std::string bytes;  // empty until it is read
    };
    auto regions = std::make_shared<std::vector<region>>();
    const std::uint64_t head_end = std::min<std::uint64_t>(file.size, pe::header_bytes);
    const std::uint64_t end_start = file.size - std::min<std::uint64_t>(file.size, end_region_bytes);
    if (end_start <= head_end) {
        regions->push_back({0, file.size, {}});
    } else {
        regions->push_back({0, head_end, {}});
        regions->push_back({end_start, file.size, {}});
    }
    return {file.size, [file, regions](std::uint64_t offset, std::size_t count) {
                const std::uint64_t end = offset + count;
                std::string bytes;
                for (std::uint64_t at = offset; at < end;) {
                    // The region that holds `at`, or where the next begins.
                    region* in = nullptr;
                    std::uint64_t next = end;
                    for (region& r : *regions) {
                        if (r.start <= at && at < r.end) in = &r;
                        if (r.start > at) next = std::min(next, r.start);
                    }
                    if (in == nullptr) {
                        if (at == offset && next == end) return file.read(offset, count);
                        bytes += file.read(at, std::size_t(next - at));
                        at = next;
                        continue;
                    }
                    if (in->bytes.empty()) in->bytes = file.read(in->start, std::size_t(in->end - in->start));
                    const std::uint64_t stop = std::min(end, in->end);
                    bytes.append(in->bytes, std::size_t(at - in->start), std::size_t(stop - at));
                    at = stop;
                }
                return bytes;
            }};
}

// Finds the archive whose comment ends at the file's end or, when none does
// and the file ends with a trailer of `trailer_size` bytes, one whose comment
// ends before it (a trailer appended by hand): one pass over the bytes before
// both ends, from the end backwards in pieces of a few pages, so that the
// 64 KiB the search may need are read once and never held at once. Sets the
// end found in `archive_end`.
std::optional<zip::end_record> find_archive(const reader& file, std::uint64_t trailer_size,
                                            std::uint64_t& archive_end) {
    constexpr std::size_t piece = 4096;
    const std::uint64_t start = file.size - std::min<std::uint64_t>(file.size, zip::tail_bytes + trailer_size);
    zip::record_scan scan;
    for (std::uint64_t at = file.size; at > start;) {
        const std::uint64_t from = at - std::min<std::uint64_t>(at - start, piece);
        scan.feed(file.read(from, std::size_t(at - from)), from);
        at = from;
    }
    archive_end = file.size;
    std::optional<zip::end_record> found = scan.ending_at(archive_end);
    if (!found && trailer_size != 0) {
        archive_end = file.size - trailer_size;
        found = scan.ending_at(archive_end);
    }
    return found;
}

std::string read_head(const reader& file) {
    return file.read(0, std::size_t(std::min<std::uint64_t>(file.size, pe::header_bytes)));
}

std::string read_table(const reader& file, const pe::pe_layout& pe) {
    if (pe.table_size > pe::max_table_size) {
        throw tool::failure("certificate table is " + std::to_string(pe.table_size) + " bytes long; at most " +
                            std::to_string(pe::max_table_size) + " are read");
    }
    return file.read(pe.table_offset, pe.table_size);
}

std::uint64_t table_end(const pe::pe_layout& pe) { return std::uint64_t(pe.table_offset) + pe.table_size; }

// What a host file is, found once: the kind, and what telling it read.
struct host {
    kind what = kind::plain;
    pe::pe_layout pe;                        // is_pe is false for a file that is no PE
    std::uint64_t package_extent = 0;        // for a package: where its last sector ends
    std::optional<cfb::layout> package;      // for signed_msi and unsigned_msi
    std::optional<zip::end_record> archive;  // for zip
    std::uint64_t archive_end = 0;           // where its comment ends: the file's end, or the trailer's start
};

// Reads the head once and tells the kind in the order host_file.h lists,
// for a file whose last `trailer_size` bytes (0 for none) are a trailer
// that may have been appended after a package's last sector or an
// archive's comment. Throws what the PE headers or the package's sectors
// break. A caller that does nothing with an archive (show) passes
// `look_for_archive` false: the file then counts as the file it is
// otherwise, and the search's 64 KiB are not read.
host classify(const reader& file, std::uint64_t trailer_size, bool look_for_archive = true) {
    host h;
    const std::string head = read_head(file);
    h.pe = pe::read_pe(head, file.size);
    if (h.pe.is_signed()) {
        h.what = kind::signed_pe;
        return h;
    }
    if (cfb::looks_like(head)) {
        h.package_extent = cfb::extent(file.size, trailer_size);
        h.package = cfb::read(file, h.package_extent);
        h.what = h.package->signature ? kind::signed_msi : kind::unsigned_msi;
        return h;
    }
    if (look_for_archive) h.archive = find_archive(file, trailer_size, h.archive_end);
    h.what = h.archive ? kind::zip : h.pe.is_pe ? kind::unsigned_pe : kind::plain;
    return h;
}

// The kind of a file that gets a trailer appended or cut: an archive whose
// comment does not take it counts as the file it is otherwise.
kind bare_kind(const host& h) { return h.pe.is_pe ? kind::unsigned_pe : kind::plain; }

// The plan for an archive whose end record is at `record` (or for a file
// that is none), a PE file or not as `is_pe` says, once it is sure that
// strip will read its output the same way: the trailer can complete headers
// that lay past the file's end, or an end record whose comment it fills, and
// strip would then refuse the file or change that record.
plan read_back(const reader& file, plan stamped, std::optional<std::uint64_t> record, bool is_pe, bool as_template,
               bool signed_trailer) {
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
    // The bytes before the trailer must not read as a signature record (or,
    // before a record, as a second one).
    const reader window{end.size(), [&end](std::uint64_t offset, std::size_t count) { return end.substr(offset, count); }};
    std::optional<trailer_found> again = find_trailer(window);
    if (again && again->signature.empty() == signed_trailer) {
        throw tool::failure(signed_trailer ? "the file's last bytes read as a signature record once the signed trailer "
                                             "follows them, which leaves the trailer's own signature unread"
                                           : "the file's last bytes read as a signature record once the trailer "
                                             "follows them, so that strip could not give the file back");
    }
    return stamped;
}

// How many bytes at the end a trailer that find_trailer found takes: the
// whole slot in a template, else the URL bytes and the count.
std::uint64_t trailer_size(const reader& file, const std::optional<trailer_found>& found) {
    if (!found) return 0;
    std::string end = read_template_end(file);
    std::size_t slot = format::slot_length(reinterpret_cast<const unsigned char*>(end.data()), end.size());
    if (slot != 0) return slot;
    return (found->signature.empty() ? 0 : format::signature_record_size) + std::uint64_t(found->length) +
           format::length_size;
}

// The trailer that goes into a file: the URL and its count, or for a
// template the whole slot, balanced when it goes into a signed PE, and with
// the URL's signature (64 bytes; empty: none) when there is one.
std::string trailer_for(std::string_view url, bool as_template, bool signed_pe, std::string_view signature) {
    if (!signature.empty() && signature.size() != format::signature_size) {
        throw tool::failure("internal error: a signature of another size");
    }
    if (!as_template) {
        if (signature.empty()) return encode_trailer(url);
        unsigned char record[format::signature_record_size];
        format::encode_signature_record(reinterpret_cast<const unsigned char*>(signature.data()), record);
        return encode_trailer(url, std::string_view(reinterpret_cast<const char*>(record), sizeof record));
    }
    const unsigned char flags = signed_pe ? format::slot_balanced : 0;
    if (signature.empty()) {
        unsigned char slot[format::slot_size];
        format::encode_slot(url.data(), url.size(), flags, slot);
        return std::string(reinterpret_cast<const char*>(slot), sizeof slot);
    }
    unsigned char slot[format::signed_slot_size];
    format::encode_signed_slot(url.data(), url.size(), flags, reinterpret_cast<const unsigned char*>(signature.data()),
                               slot);
    return std::string(reinterpret_cast<const char*>(slot), sizeof slot);
}

const char unsigned_msi_warning[] =
    "warning: this package is not signed; signing it after stamping rewrites the whole file, which drops the "
    "trailer: sign first, then stamp";

plan stamp_package(const reader& file, const host& h, const std::string& trailer) {
    if (h.what == kind::unsigned_msi) {
        return {kind::unsigned_msi, tool::edit{h.package_extent, {}, trailer}, {unsigned_msi_warning}};
    }
    std::vector<std::string> warnings;
    if (h.package_extent < file.size) {
        warnings.push_back("warning: removed the trailer that followed the package's last sector");
    }
    return {kind::signed_msi, cfb::stamp(file, *h.package, trailer), warnings};
}

std::optional<plan> strip_package(const reader& file, const host& h) {
    // A trailer after the last sector goes; one inside the last sector is
    // part of the package, unless it is our stamp.
    if (h.package_extent < file.size) return plan{h.what, tool::edit{h.package_extent, {}, {}}, {}};
    if (h.what == kind::signed_msi && cfb::find_stamp(file, *h.package) == signed_data::stamp_place::last)
        return plan{h.what, cfb::strip(file, *h.package), {}};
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
    // The record as extraction finds it: the 80 bytes before the URL, unless
    // they follow another record.
    const std::uint64_t url_position = count_position - length;
    const std::uint64_t before = std::min<std::uint64_t>(url_position, 2 * format::signature_record_size);
    const std::string bytes = file.read(url_position - before, std::size_t(before));
    const unsigned char* signature =
        format::find_trailer_signature(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string signature_bytes;
    if (signature != nullptr) signature_bytes.assign(reinterpret_cast<const char*>(signature), format::signature_size);
    return trailer_found{length, url, signature_bytes};
}

std::string encode_trailer(std::string_view url, std::string_view record) {
    char count[format::length_size];
    format::store_le32(std::uint32_t(url.size()), count);
    return std::string(record) + std::string(url) + std::string(count, sizeof count);
}

namespace {

// What stamp and template share: the trailer put in its place in each kind
// of file.
plan put_trailer(const reader& file, std::string_view url, bool as_template, std::string_view signature) {
    std::optional<trailer_found> old = find_trailer(file);
    std::uint64_t old_size = trailer_size(file, old);
    const host h = classify(file, old_size);
    const pe::pe_layout& pe = h.pe;
    std::string trailer = trailer_for(url, as_template, h.what == kind::signed_pe, signature);

    switch (h.what) {
    case kind::signed_pe: {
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
    case kind::signed_msi:
    case kind::unsigned_msi:
        return stamp_package(file, h, trailer);
    case kind::zip:
    case kind::unsigned_pe:
    case kind::plain:
        break;
    }

    // An unsigned PE, a self-extracting archive among them, keeps the
    // trailer only as long as nobody signs it.
    std::vector<std::string> warnings;
    if (pe.is_pe) warnings.push_back(unsigned_pe_warning);

    if (h.what == kind::zip) {
        std::size_t keep = h.archive->comment_length;
        // A trailer the comment ends with is replaced; one after it goes.
        if (h.archive_end == file.size && old && old_size <= keep) keep -= std::size_t(old_size);
        return read_back(file, {kind::zip, zip::set_comment_end(*h.archive, keep, trailer), warnings},
                         h.archive->offset, pe.is_pe, as_template, !signature.empty());
    }
    std::uint64_t base = file.size - old_size;
    return read_back(file, {bare_kind(h), tool::edit{base, {}, trailer}, warnings}, std::nullopt, pe.is_pe,
                     as_template, !signature.empty());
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

plan plan_stamp(const reader& whole, std::string_view url, std::string_view signature) {
    const reader file = regions_read_once(whole);
    std::string end = read_template_end(file);
    const auto* end_bytes = reinterpret_cast<const unsigned char*>(end.data());
    const std::size_t slot = format::slot_length(end_bytes, end.size());
    if (slot == 0) return put_trailer(file, url, false, signature);
    if (slot == format::slot_size && !signature.empty()) {
        throw tool::failure("the template has no room for a signature: make it again with template --sign-key");
    }

    // A template: everything but its last K bytes stays, so that the copy
    // is what an edge server makes of it. A signed one must still be one
    // whose signature ends with the slot: a signed package's slot ends its
    // signature in the last sectors, an unsigned one's follows the last
    // sector. Its slot ends an archive as it ends any file.
    const host h = classify(file, slot);
    kind what = h.what;
    switch (h.what) {
    case kind::signed_pe:
        pe::check_table_at_end(h.pe, file.size);
        if (pe::check_table(read_table(file, h.pe)) != signed_data::stamp_place::last) {
            throw tool::failure("the template's slot is not where its signature ends");
        }
        break;
    case kind::signed_msi:
        if (h.package_extent != file.size || cfb::find_stamp(file, *h.package) != signed_data::stamp_place::last) {
            throw tool::failure("the template's slot is not where its signature ends");
        }
        break;
    case kind::zip:
        what = bare_kind(h);
        break;
    case kind::unsigned_msi:
    case kind::unsigned_pe:
    case kind::plain:
        break;
    }
    unsigned char tail[format::max_tail_size];
    int k = format::tail(end_bytes, end.size(), url.data(), url.size(), "", tail,
                         signature.empty() ? nullptr : reinterpret_cast<const unsigned char*>(signature.data()));
    if (k == format::signature_missing) {
        throw tool::failure("the template is signed: its copies need --sign-key with the vendor's key");
    }
    if (k <= 0) throw tool::failure("internal error: the template's tail was refused (" + std::to_string(k) + ")");
    return {what, tool::edit{file.size - std::size_t(k), {}, std::string(reinterpret_cast<char*>(tail), std::size_t(k))},
            {}};
}

plan plan_template(const reader& file, std::string_view url, std::string_view signature) {
    return put_trailer(regions_read_once(file), url, true, signature);
}

std::optional<plan> plan_strip(const reader& whole) {
    const reader file = regions_read_once(whole);
    std::optional<trailer_found> old = find_trailer(file);
    std::uint64_t old_size = trailer_size(file, old);
    const host h = classify(file, old_size);
    const pe::pe_layout& pe = h.pe;

    switch (h.what) {
    case kind::signed_pe:
        if (table_end(pe) == file.size) {
            std::string table = read_table(file, pe);
            if (pe::check_table(table) == signed_data::stamp_place::none) return std::nullopt;
            return plan{kind::signed_pe, pe::strip(pe, file.size, table), {}};
        }
        if (old && table_end(pe) == file.size - old_size) {
            return plan{kind::signed_pe, tool::edit{file.size - old_size, {}, {}}, {}};
        }
        pe::check_table_at_end(pe, file.size);
        break;
    case kind::signed_msi:
    case kind::unsigned_msi:
        return strip_package(file, h);
    case kind::zip:
    case kind::unsigned_pe:
    case kind::plain:
        break;
    }
    if (!old) return std::nullopt;
    if (h.what == kind::zip && h.archive_end == file.size && old_size <= h.archive->comment_length) {
        return plan{kind::zip, zip::set_comment_end(*h.archive, h.archive->comment_length - old_size, ""), {}};
    }
    return plan{bare_kind(h), tool::edit{file.size - old_size, {}, {}}, {}};
}

report inspect(const reader& whole) {
    const reader file = regions_read_once(whole);
    report result;
    std::optional<trailer_found> found = find_trailer(file);

    // Only what extraction reads decides; the headers serve the advice, and
    // a file whose headers or sectors do not read gets none. Whether it is an
    // archive changes nothing of the report.
    host h;
    try {
        h = classify(file, found ? (found->signature.empty() ? 0 : format::signature_record_size) + found->length +
                                       format::length_size
                                 : 0,
                     false);
    } catch (const tool::failure&) {
        h = host{};
    }
    const pe::pe_layout& pe = h.pe;
    const std::optional<cfb::layout>& package = h.package;
    const bool signed_package = h.what == kind::signed_msi;

    if (found) {
        result.url = found->url;
        result.signature = found->signature;
        result.template_tail = template_tail_size(file);
        std::string why = url_check::why_not_opened(found->url);
        if (!why.empty()) result.warnings.push_back("warning: redirect mode does not open this address: " + why);
        const std::uint64_t record_size = found->signature.empty() ? 0 : format::signature_record_size;
        if (pe.is_signed() && table_end(pe) == file.size - record_size - found->length - format::length_size) {
            result.outside_signature = true;
            result.warnings.push_back(
                "warning: the trailer follows the signature, which hides the signature: stamp again to put it "
                "inside");
        }
        if (signed_package && package->size < file.size) {
            result.outside_signature = true;
            result.warnings.push_back(
                "warning: the trailer follows the package's last sector, outside its signature: stamp again to put "
                "it inside");
        }
        return result;
    }

    result.why_none = "no trailer";
    if (pe.is_signed() || signed_package) {
        result.why_none =
            "no trailer: the file is signed, and a trailer written before signing is lost when it is signed; stamp "
            "it after signing";
    }
    if (pe.is_signed() && table_end(pe) == file.size) {
        try {
            if (pe::check_table(read_table(file, pe)) == signed_data::stamp_place::elsewhere) {
                result.why_none =
                    "no trailer at the end: the file was signed or timestamped again after it was stamped, which "
                    "moved the trailer; stamp it again";
            }
        } catch (const tool::failure&) {
        }
    }
    if (signed_package) {
        try {
            if (cfb::find_stamp(file, *package) == signed_data::stamp_place::elsewhere) {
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
