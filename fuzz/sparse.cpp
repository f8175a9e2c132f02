#include "sparse.h"

#include <algorithm>

#include "fuzz.h"

namespace host_file = tool::host_file;

namespace fuzz {

std::string sparse_file::read(std::uint64_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    std::uint64_t end = offset + count;
    auto it = extents_.upper_bound(offset);
    if (it != extents_.begin()) --it;
    for (; it != extents_.end() && it->first < end; ++it) {
        std::uint64_t from = std::max(offset, it->first), to = std::min(end, it->first + it->second.size());
        if (from < to) bytes.replace(from - offset, to - from, it->second, from - it->first, to - from);
    }
    return bytes;
}

std::string sparse_file::last(std::size_t count) const {
    std::uint64_t n = std::min<std::uint64_t>(size_, count);
    return read(size_ - n, std::size_t(n));
}

void sparse_file::write(std::uint64_t offset, std::string_view bytes) {
    if (bytes.empty()) {
        size_ = std::max(size_, offset);
        return;
    }
    std::uint64_t end = offset + bytes.size();
    // What the new bytes cover of the extents around them goes; the parts of
    // them outside stay.
    std::string merged(bytes);
    std::uint64_t start = offset;
    auto it = extents_.upper_bound(offset);
    if (it != extents_.begin()) --it;
    while (it != extents_.end() && it->first <= end) {
        std::uint64_t e_start = it->first, e_end = it->first + it->second.size();
        if (e_end < offset) {
            ++it;
            continue;
        }
        if (e_start < start) {
            merged.insert(0, it->second, 0, std::size_t(start - e_start));
            start = e_start;
        }
        if (e_end > end) merged.append(it->second, std::size_t(end - e_start), std::string::npos);
        it = extents_.erase(it);
    }
    extents_[start] = std::move(merged);
    size_ = std::max(size_, end);
}

void sparse_file::resize(std::uint64_t size) {
    if (size < size_) {
        auto it = extents_.lower_bound(size);
        extents_.erase(it, extents_.end());
        if (!extents_.empty()) {
            auto back = std::prev(extents_.end());
            if (back->first + back->second.size() > size) back->second.resize(std::size_t(size - back->first));
            if (back->second.empty()) extents_.erase(back);
        }
    }
    size_ = size;
}

bool sparse_file::operator==(const sparse_file& other) const {
    if (size_ != other.size_) return false;
    // Outside the data of both, both are zeros.
    for (const sparse_file* file : {this, &other}) {
        for (const auto& extent : file->extents_) {
            if (read(extent.first, extent.second.size()) != other.read(extent.first, extent.second.size())) {
                return false;
            }
        }
    }
    return true;
}

std::string sparse_file::describe() const {
    std::string text = std::to_string(size_) + " bytes";
    for (const auto& extent : extents_) {
        text += ", " + std::to_string(extent.second.size()) + " at " + std::to_string(extent.first);
    }
    return text;
}

tool::reader reader_of(const sparse_file& file) {
    return {file.size(), [&file](std::uint64_t offset, std::size_t count) {
                FUZZ_CHECK(offset <= file.size() && count <= file.size() - offset,
                           "a read of " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                               " from a file of " + std::to_string(file.size()));
                return file.read(offset, count);
            }};
}

sparse_file apply(const sparse_file& file, const tool::edit& change) {
    FUZZ_CHECK(change.keep <= file.size(),
               "an edit keeps " + std::to_string(change.keep) + " of " + std::to_string(file.size()) + " bytes");
    sparse_file out = file;
    out.resize(change.keep);
    for (const tool::patch& p : change.patches) {
        FUZZ_CHECK(p.offset <= change.keep && p.bytes.size() <= change.keep - p.offset,
                   "a patch at " + std::to_string(p.offset) + " past the kept " + std::to_string(change.keep));
        out.write(p.offset, p.bytes);
    }
    out.write(change.keep, change.tail);
    return out;
}

}  // namespace fuzz
