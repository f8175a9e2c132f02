// Fuzz target: trailurl-tool's ZIP reader (zip::find_record) and the edit
// that sets the end of an archive's comment (zip::set_comment_end), over
// files of any 64-bit size.
//
// Input:
//   byte  shift, u64 raw: (raw >> shift) zero bytes, below 2^62, come
//         before the data, as in a sparse file
//   u16   how many bytes of the comment the edit keeps: this % (comment + 2)
//   text  the bytes the comment is to end with
//   rest  the file's data, after the zeros
//
// find_record finds the end-of-central-directory record nearest the end
// whose comment reaches exactly to the end and whose central directory lies
// before it (unless ZIP64 marks hide where); set_comment_end refuses only a
// comment that would grow past 65,535 bytes, and otherwise leaves an archive
// whose record counts the new comment: the kept bytes and the new end.
#include <optional>
#include <string>

#include "fuzz.h"
#include "sparse.h"
#include "tool/error.h"
#include "tool/formats/zip.h"

namespace zip = tool::zip;

namespace {

std::uint32_t le(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return value;
}

// The record as APPNOTE 4.3.16 lays it out, found the long way: every place
// in the tail that could hold one, the last that does.
std::optional<zip::end_record> expected_record(const std::string& tail, std::uint64_t size) {
    std::optional<zip::end_record> found;
    for (std::size_t at = tail.find("PK\x05\x06"); at != std::string::npos && at + 22 <= tail.size();
         at = tail.find("PK\x05\x06", at + 1)) {
        std::uint32_t comment = le(tail, at + 20, 2);
        if (at + 22 + comment != tail.size()) continue;
        std::uint64_t offset = size - tail.size() + at;
        std::uint32_t directory_size = le(tail, at + 12, 4), directory_offset = le(tail, at + 16, 4);
        bool zip64 = directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF;
        if (!zip64 && std::uint64_t(directory_size) + directory_offset > offset) continue;
        found = zip::end_record{offset, std::uint16_t(comment)};
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    std::uint8_t shift = in.byte();
    std::uint64_t hole = (in.u64() >> (shift % 64)) & ((std::uint64_t(1) << 62) - 1);
    std::uint16_t keep_choice = in.u16();
    std::string trailer = in.text();
    fuzz::sparse_file file;
    file.resize(hole);
    file.write(hole, in.rest());

    std::string tail = file.last(zip::tail_bytes);
    std::optional<zip::end_record> record = zip::find_record(tail, file.size());
    std::optional<zip::end_record> want = expected_record(tail, file.size());
    FUZZ_CHECK(record.has_value() == want.has_value(),
               "find_record found " + std::string(record ? "a" : "no") + " record in " + file.describe());
    if (!record) return 0;
    FUZZ_CHECK(
        record->offset == want->offset && record->comment_length == want->comment_length,
        "find_record found the record at " + std::to_string(record->offset) + ", not " + std::to_string(want->offset));

    std::size_t keep = keep_choice % (record->comment_length + 2u);
    tool::edit change;
    try {
        change = zip::set_comment_end(*record, keep, trailer);
    } catch (const tool::failure&) {
        FUZZ_CHECK(keep > record->comment_length || keep + trailer.size() > zip::max_comment,
                   "set_comment_end refused a comment of " + std::to_string(keep + trailer.size()) + " bytes");
        return 0;
    }
    FUZZ_CHECK(keep <= record->comment_length && keep + trailer.size() <= zip::max_comment,
               "set_comment_end took a comment it cannot keep");

    fuzz::sparse_file out = fuzz::apply(file, change);
    std::uint64_t comment_at = record->offset + zip::record_size;
    std::string record_bytes = out.read(record->offset, zip::record_size);
    FUZZ_CHECK(out.size() == comment_at + keep + trailer.size(), "the archive's new size");
    FUZZ_CHECK(le(record_bytes, 20, 2) == keep + trailer.size(), "the record does not count the new comment");
    FUZZ_CHECK(record_bytes.compare(0, 20, file.read(record->offset, 20)) == 0, "the record changed before its end");
    FUZZ_CHECK(out.read(comment_at, keep) == file.read(comment_at, keep) &&
                   out.read(comment_at + keep, trailer.size()) == trailer,
               "the comment is not its kept bytes and the new end");
    fuzz::sparse_file before = out;
    before.resize(record->offset);
    fuzz::sparse_file original = file;
    original.resize(record->offset);
    FUZZ_CHECK(before == original, "bytes before the record changed");
    return 0;
}
