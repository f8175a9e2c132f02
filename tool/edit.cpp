/*
 * Computes any window of an edited file on demand, so a job can read back its result without
 * building it whole.
 */
#include "tool/edit.h"

#include <algorithm>

namespace tool {

std::string edited_bytes(const edit& change, const read_input& read, std::uint64_t start, std::size_t count) {
    std::uint64_t end = start + count;
    std::string bytes = start < change.keep ? read(start, std::size_t(std::min(end, change.keep) - start)) : "";
    // Patches apply in order, so the later of two overlapping ones wins; cfb's stamp relies on
    // this when appending to strip's patches.
    for (const patch& p : change.patches) {
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            std::uint64_t at = p.offset + i;
            if (at >= start && at < start + bytes.size()) bytes[std::size_t(at - start)] = p.bytes[i];
        }
    }
    if (end > change.keep) {
        // With keep 100, start 90 and count 20, ten input bytes precede tail bytes 0 to 9.
        std::uint64_t from = start > change.keep ? start - change.keep : 0;
        bytes += change.tail.substr(std::size_t(from), std::size_t(end - change.keep - from));
    }
    return bytes;
}

reader edited(const reader& file, const edit& change) {
    return {change.keep + change.tail.size(), [&file, &change](std::uint64_t start, std::size_t count) {
                return edited_bytes(change, file.read, start, count);
            }};
}

}  // namespace tool
