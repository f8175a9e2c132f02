// template: write FILE with URL in a slot of fixed size, so that a copy for
// any other URL differs from it only in its last bytes.
#include "tool/jobs.h"

namespace tool {

outcome make_template(const config& c) {
    std::vector<std::string> warnings = check_url(c);
    platform::io::input file(c.file);
    host_file::plan plan = host_file::plan_template(reader_of(file), c.url);
    write_edit(file, plan.change, c.output.value_or(c.file));
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    return {0, "", warnings};
}

}  // namespace tool
