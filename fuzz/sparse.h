// A file in memory that may be far larger than its data: bytes never
// written read as zeros, as in a sparse file on disk. The tool's targets
// build hosts of any 64-bit size from it and apply edits to them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tool/edit.h"
#include "tool/formats/host_file.h"


namespace fuzz {

class sparse_file {
public:
    sparse_file() = default;
    explicit sparse_file(std::string_view bytes) { write(0, bytes); }

    std::uint64_t size() const { return size_; }

    // The `count` bytes at `offset`; offset + count <= size().
    std::string read(std::uint64_t offset, std::size_t count) const;

    // The last min(size(), count) bytes.
    std::string last(std::size_t count) const;

    // Writes `bytes` at `offset`, growing the file when they reach past it.
    void write(std::uint64_t offset, std::string_view bytes);

    // Cuts the file to `size` bytes, or grows it with zeros.
    void resize(std::uint64_t size);

    // The same bytes, however they were written.
    bool operator==(const sparse_file& other) const;
    bool operator!=(const sparse_file& other) const { return !(*this == other); }

    // Its size and where its data lies, for a report.
    std::string describe() const;

private:
    std::map<std::uint64_t, std::string> extents_;  // by offset; none empty, none overlapping
    std::uint64_t size_ = 0;
};

// The tool's reader over the file. A read outside the file is a broken
// property: the reader's contract is that no job asks for one.
tool::reader reader_of(const sparse_file& file);

// What `change` makes of `file`, as trailurl-tool's driver writes it: the
// first `keep` bytes, the patches over them, then the tail. An edit that
// keeps more than the file has, or patches past what it keeps, is a broken
// property.
sparse_file apply(const sparse_file& file, const tool::edit& change);

}  // namespace fuzz
