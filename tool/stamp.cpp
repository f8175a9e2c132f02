// stamp: write URL as FILE's trailer.
#include "tool/error.h"
#include "tool/jobs.h"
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

outcome stamp(const config& c) {
    // What the launcher would not carry to the browser is refused before
    // the file is even opened.
    std::vector<std::string> warnings = check_url(c);

    platform::io::input file(c.file);
    host_file::plan plan = host_file::plan_stamp(reader_of(file), c.url);
    write_edit(file, plan.change, c.output.value_or(c.file));
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    return {0, "", warnings};
}

}  // namespace tool
