#include "tool/formats/zip.h"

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
    std::uint64_t tail_start = file_size - tail.size();
    // From the end backwards: the record nearest the end whose comment
    // length reaches exactly to the end is the archive's own.
    for (std::size_t at = tail.size() - record_size + 1; at-- > 0;) {
        if (std::memcmp(tail.data() + at, signature, 4) != 0) continue;
        std::uint16_t comment = le16(tail, at + 20);
        if (at + record_size + comment != tail.size()) continue;
        // The central directory lies before the record (its offset counts
        // from the archive's start, which in a self-extracting archive is
        // later than the file's). ZIP64 archives mark these fields as
        // 0xFFFFFFFF and keep the real values elsewhere.
        std::uint32_t directory_size = le32(tail, at + 12), directory_offset = le32(tail, at + 16);
        std::uint64_t offset = tail_start + at;
        bool zip64 = directory_size == 0xFFFFFFFFu || directory_offset == 0xFFFFFFFFu;
        if (!zip64 && std::uint64_t(directory_size) + directory_offset > offset) continue;
        return end_record{offset, comment};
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
