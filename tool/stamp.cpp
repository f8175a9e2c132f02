// stamp: write URL as FILE's trailer.
#include "tool/address.h"
#include "tool/jobs.h"

namespace tool {

outcome stamp(const config& c) {
    // What the launcher would not carry to the browser is refused before
    // the file is even opened.
    address::require_openable(c.url);

    platform::io::input file(c.file);
    host::plan plan = host::plan_stamp(reader_of(file), c.url);
    write_edit(file, plan.change, c.output.value_or(c.file));
    return {0, "", plan.warnings};
}

}  // namespace tool
