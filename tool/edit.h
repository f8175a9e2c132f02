// What a job does to a host file, as data: the output is the input's first
// `keep` bytes with `patches` written over some of them, followed by `tail`.
// The units that know a kind of host (pe, cfb, zip, plain files) return an
// edit; only the driver touches files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tool {

struct patch {
    std::uint64_t offset;  // where in the kept bytes; offset + bytes.size() <= keep
    std::string bytes;     // what goes there instead
};

struct edit {
    std::uint64_t keep = 0;
    std::vector<patch> patches;
    std::string tail;
};

// The input as an edit reads it: exactly `count` bytes from `offset`.
using read_input = std::function<std::string(std::uint64_t offset, std::size_t count)>;

// A file as the jobs and the units read it: its size, and exactly `count`
// bytes from `offset` (offset + count <= size).
struct reader {
    std::uint64_t size;
    read_input read;
};

// The `count` bytes at `start` (start + count <= keep + tail.size()) of what
// `change` makes of the input, without making the rest.
std::string edited_bytes(const edit& change, const read_input& read, std::uint64_t start, std::size_t count);

// The reader of what `change` makes of `file`, through edited_bytes. It
// refers to both, which must outlive it.
reader edited(const reader& file, const edit& change);

// Makes `out`, which holds the input's first `change.keep` bytes, into what
// `change` makes of the input: the patches over them, the tail after them,
// and nothing beyond. `out` has write_at(offset, bytes) and resize(size).
template <class Output>
void finish_edit(const edit& change, Output& out) {
    for (const patch& p : change.patches) out.write_at(p.offset, p.bytes);
    out.write_at(change.keep, change.tail);
    out.resize(change.keep + change.tail.size());
}

}  // namespace tool
