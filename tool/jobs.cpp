// What the jobs share: the checks of the URL, reading a host file and
// writing what an edit makes of it.
#include "tool/jobs.h"

#include "tool/error.h"
#include "tool/url_check.h"

namespace tool {

std::vector<std::string> check_url(const config& c) {
    url_check::require_openable(c.url);
    std::vector<std::string> warnings;
    if (c.allowed_hosts) {
        std::string why = url_check::why_host_not_opened(c.url, *c.allowed_hosts);
        if (!why.empty()) throw failure(why);
    } else if (std::string warning = url_check::host_warning(c.url); !warning.empty()) {
        warnings.push_back(warning);
    }
    return warnings;
}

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
