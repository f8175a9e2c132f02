// What a job does to a host file, as data: the output is the input's first
// `keep` bytes with `patches` written over some of them, followed by `tail`.
// The units that know a kind of host (authenticode, zip, plain files) give an
// edit; only the driver touches files.
#pragma once

#include <cstdint>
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

}  // namespace tool
