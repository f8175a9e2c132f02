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
#include <string>
#include <string_view>
#include <vector>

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

// The same search over bytes fed to it piece by piece, from the end of a
// file backwards, each byte once, for the records whose comments end at
// more than one place (the file's end, or the start of a trailer appended
// after an archive's comment) in one pass.
class record_scan {
public:
    // Searches `bytes`, which lie at file offset `start`, right before those
    // fed last.
    void feed(std::string_view bytes, std::uint64_t start);

    // What find_record finds for a file that ends at `end`, among the bytes
    // fed, which must hold the last min(end, tail_bytes) of them.
    std::optional<end_record> ending_at(std::uint64_t end) const;

private:
    struct candidate {
        std::uint64_t offset;
        std::uint16_t comment_length;
        std::uint32_t directory_size, directory_offset;
    };
    // Adds the records that begin at `bytes`' positions [first, last), each
    // with its 22 bytes inside `bytes` (at file offset `start`), the
    // nearest the end first.
    void search(std::string_view bytes, std::size_t first, std::size_t last, std::uint64_t start);

    std::vector<candidate> found_;  // the nearest the end first
    std::string following_;         // the first bytes of those fed last, for a record that runs on into them
};

// The edit that makes the comment's last `trailer_at` bytes (counted from
// the comment's start) followed by `trailer`: the comment keeps its first
// `keep_comment` bytes and the record's length field counts the rest.
// Throws when the comment would grow past 65,535 bytes.
tool::edit set_comment_end(const end_record& record, std::size_t keep_comment, std::string_view trailer);

}  // namespace tool::zip
