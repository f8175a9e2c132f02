// stamp: write URL as FILE's trailer.
#include "tool/jobs.h"

namespace tool {

outcome stamp(const config& c) {
    // What the launcher would not carry to the browser is refused before
    // the file is even opened.
    std::vector<std::string> warnings = check_url(c);

    const std::string signature = url_signature(c);

    platform::io::input file(c.file);
    host_file::plan plan = host_file::plan_stamp(reader_of(file), c.url, signature);
    write_edit(file, plan.change, c.output.value_or(c.file));
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    return {0, "", warnings};
}

}  // namespace tool
