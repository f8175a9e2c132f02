// show: print the URL that extraction mode would take from FILE.
#include "tool/jobs.h"

namespace tool {

outcome show(const config& c) {
    platform::io::input file(c.file);
    host::report report = host::inspect(reader_of(file));
    if (!report.url) return {1, "", {report.why_none}};
    return {0, *report.url + "\n", report.warnings};
}

}  // namespace tool
