// template: write FILE with URL in a slot of fixed size, so that a copy for
// any other URL differs from it only in its last bytes (and, signed, in the
// URL's signature before them).
#include "tool/jobs.h"

namespace tool {

outcome make_template(const config& c) {
    std::vector<std::string> warnings = check_url(c);
    // With a key, a signed template: its slot holds the URL's signature,
    // and each copy's the signature of its own.
    const std::string signature = url_signature(c);
    platform::io::input file(c.file);
    host_file::plan plan = host_file::plan_template(reader_of(file), c.url, signature);
    write_edit(file, plan.change, c.output.value_or(c.file));
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    return {0, "", warnings};
}

}  // namespace tool
