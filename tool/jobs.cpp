// What the jobs share: reading a host file and writing what an edit makes
// of it.
#include "tool/jobs.h"

namespace tool {

reader reader_of(const platform::io::input& file) {
    return {file.size(), [&file](std::uint64_t offset, std::size_t count) { return file.read_at(offset, count); }};
}

void write_edit(platform::io::input& from, const edit& change, const std::string& target) {
    platform::io::output out(target, from);
    out.copy_from(from, change.keep);
    finish_edit(change, out);
    // The plan and the copy came from one state of the input.
    from.check_unchanged();
    from.close();
    out.commit();
}

}  // namespace tool
