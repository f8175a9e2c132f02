// show: print the URL that extraction mode would take from FILE.
#include "tool/jobs.h"

namespace tool {

outcome show(const config& c) {
    platform::io::input file(c.file);
    host::report report = host::inspect(reader_of(file));
    if (!report.url) return {1, "", {report.why_none}};
    if (report.template_tail != 0) {
        report.warnings.insert(report.warnings.begin(),
                               "template: a copy for another URL differs from it in the last " +
                                   std::to_string(report.template_tail) + " bytes (K = " +
                                   std::to_string(report.template_tail) + ")");
    }
    return {0, *report.url + "\n", report.warnings};
}

}  // namespace tool
