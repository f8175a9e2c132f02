// Fuzz target: the answer to Range and If-Range (format::answer_range) over
// arbitrary fields, sizes and ETags, held against the rule of reference.cpp
// (a regular expression and decimals compared as text): whole, part or
// unsatisfiable, and for a part its first and last byte, which lie within
// the copy.
//
// Input: flags (bits 0-1: how many Range fields, 3 as 2; bits 2-3: how many
// If-Range fields; 16: the If-Range value is the ETag with the If-Range
// text's blanks and tabs around it; 32: a weak ETag, W/ before it; 64: no
// ETag; 128: the size below 4096), u64 size, text Range, text If-Range, text
// ETag. Each text is cut to 256 bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "format/download.h"
#include "fuzz.h"
#include "tests/support/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t flags = in.byte();
    std::uint64_t copy_size = in.u64();
    if ((flags & 128) != 0) copy_size %= 4096;
    const std::string range = in.text().substr(0, 256);
    std::string if_range = in.text().substr(0, 256);
    std::string etag = in.text().substr(0, 256);
    if ((flags & 32) != 0) etag = "W/" + etag;
    if ((flags & 64) != 0) etag.clear();
    if ((flags & 16) != 0) {
        std::string before, after;
        for (char c : if_range) (c == ' ' || c == '\t' ? before : after) += c;
        if_range = before + etag + std::string(before.rbegin(), before.rend());
    }
    const std::size_t range_count = std::min(2, flags & 3), if_range_count = std::min(2, flags >> 2 & 3);
    const std::vector<std::string> ranges(range_count, range), if_ranges(if_range_count, if_range);

    // Copies of exactly their length, so that a read past one is one that
    // the sanitizers see.
    const std::vector<char> range_bytes(range.begin(), range.end()), if_range_bytes(if_range.begin(), if_range.end()),
        etag_bytes(etag.begin(), etag.end());
    const format::range_answer got = format::answer_range({range_count, range_bytes.data(), range_bytes.size()},
                                                          {if_range_count, if_range_bytes.data(), if_range_bytes.size()},
                                                          copy_size, etag_bytes.data(), etag_bytes.size());
    std::string shown = got.kind == format::range_kind::whole           ? "whole"
                        : got.kind == format::range_kind::unsatisfiable ? "unsatisfiable"
                                                                        : std::to_string(got.first) + "-" +
                                                                              std::to_string(got.last);
    const std::string expected = reference::range_answer(ranges, if_ranges, copy_size, etag);
    FUZZ_CHECK(shown == expected, "answer_range gave " + shown + " where the rule gives " + expected + " for Range " +
                                      fuzz::show(range) + " x" + std::to_string(range_count) + ", If-Range " +
                                      fuzz::show(if_range) + " x" + std::to_string(if_range_count) + ", ETag " +
                                      fuzz::show(etag) + ", size " + std::to_string(copy_size));
    if (got.kind == format::range_kind::part) {
        FUZZ_CHECK(got.first <= got.last && got.last < copy_size, "the part lies outside the copy: " + shown);
    }
    return 0;
}
