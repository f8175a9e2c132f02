// What trailurl-tool knows of ZIP archives: where the end-of-central-
// directory record is, and how its comment carries a trailer.
//
// A trailer at the end of an archive's comment is still the file's last
// bytes, and the archive stays one that every reader takes without a
// warning, because the comment's length counts it. A self-extracting
// archive (a program with an archive at its end) is one too.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tool/edit.h"

namespace tool::zip {

// The record's fixed part, and the longest comment it can count.
constexpr std::size_t record_size = 22;
constexpr std::size_t max_comment = 0xFFFF;

// Bytes from the end of the file that find_record needs at most.
constexpr std::size_t tail_bytes = record_size + max_comment;

struct end_record {
    std::uint64_t offset;          // of the record in the file
    std::uint16_t comment_length;  // the comment runs from offset + 22 to the end of the file
};

// The end-of-central-directory record whose comment ends exactly at the end
// of the file, or nothing when the file is no such archive. `tail` is the
// file's last min(file_size, tail_bytes) bytes.
std::optional<end_record> find_record(std::string_view tail, std::uint64_t file_size);

// The edit that makes the comment's last `trailer_at` bytes (counted from
// the comment's start) followed by `trailer`: the comment keeps its first
// `keep_comment` bytes and the record's length field counts the rest.
// Throws when the comment would grow past 65,535 bytes.
tool::edit set_comment_end(const end_record& record, std::size_t keep_comment, std::string_view trailer);

}  // namespace tool::zip
