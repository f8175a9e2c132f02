#include "tool/formats/zip.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tool/error.h"
#include "tool/formats/le_fields.h"

namespace tool::zip {

namespace {

constexpr char signature[] = "PK\x05\x06";


}  // namespace

std::optional<end_record> find_record(std::string_view tail, std::uint64_t file_size) {
    if (tail.size() < record_size || tail.size() > file_size) return std::nullopt;
    record_scan scan;
    scan.feed(tail, file_size - tail.size());
    return scan.ending_at(file_size);
}

void record_scan::search(std::string_view bytes, std::size_t first, std::size_t last, std::uint64_t start) {
    const std::size_t before = found_.size();
    const char* const data = bytes.data();
    for (std::size_t at = first; at < last && at + record_size <= bytes.size(); ++at) {
        // Skipped to the next "P" at the speed of memchr: most files hold
        // few of them, and a sparse file's zeros none.
        const void* p = std::memchr(data + at, signature[0], last - at);
        if (p == nullptr) break;
        at = std::size_t(static_cast<const char*>(p) - data);
        if (at + record_size > bytes.size() || std::memcmp(data + at, signature, 4) != 0) continue;
        found_.push_back({start + at, le16(bytes, at + 20), le32(bytes, at + 12), le32(bytes, at + 16)});
    }
    std::reverse(found_.begin() + std::ptrdiff_t(before), found_.end());
}

void record_scan::feed(std::string_view bytes, std::uint64_t start) {
    // A record that begins in the piece's last 21 bytes runs on into the
    // bytes fed before: those are searched with them, the rest in place.
    const std::size_t seam_at = bytes.size() - std::min(bytes.size(), record_size - 1);
    std::string seam(bytes.substr(seam_at));
    seam += following_;
    search(seam, 0, bytes.size() - seam_at, start + seam_at);
    search(bytes, 0, seam_at, start);
    following_ = seam_at == 0 ? seam.substr(0, record_size - 1) : std::string(bytes.substr(0, record_size - 1));
}

std::optional<end_record> record_scan::ending_at(std::uint64_t end) const {
    // From the end backwards: the record nearest the end whose comment
    // length reaches exactly to the end is the archive's own.
    for (const candidate& c : found_) {
        if (c.offset + record_size + c.comment_length != end) continue;
        // The central directory lies before the record (its offset counts
        // from the archive's start, which in a self-extracting archive is
        // later than the file's). ZIP64 archives mark these fields as
        // 0xFFFFFFFF and keep the real values elsewhere.
        bool zip64 = c.directory_size == 0xFFFFFFFFu || c.directory_offset == 0xFFFFFFFFu;
        if (!zip64 && std::uint64_t(c.directory_size) + c.directory_offset > c.offset) continue;
        return end_record{c.offset, c.comment_length};
    }
    return std::nullopt;
}

tool::edit set_comment_end(const end_record& record, std::size_t keep_comment, std::string_view trailer) {
    if (keep_comment > record.comment_length) throw tool::failure("archive comment is shorter than what it keeps");
    std::size_t length = keep_comment + trailer.size();
    if (length > max_comment) {
        throw tool::failure("archive comment would be " + std::to_string(length) + " bytes long; at most " +
                            std::to_string(max_comment) + " fit");
    }
    tool::edit change;
    change.keep = record.offset + record_size + keep_comment;
    change.patches.push_back({record.offset + 20, le_bytes(length, 2)});
    change.tail = std::string(trailer);
    return change;
}

}  // namespace tool::zip
