// strip: remove FILE's trailer.
#include "tool/jobs.h"

namespace tool {

outcome strip(const config& c) {
    platform::io::input file(c.file);
    std::optional<host_file::plan> plan = host_file::plan_strip(reader_of(file));
    if (!plan) return {1, "", {"no trailer"}};
    write_edit(file, plan->change, c.output.value_or(c.file));
    return {0, "", plan->warnings};
}

}  // namespace tool
