// show: print the URL that extraction mode would take from FILE.
#include "tool/jobs.h"
#include "tool/url_check.h"

namespace tool {

namespace {

// show --strict's exit statuses, one for each kind of warning; with more
// than one, the lowest.
constexpr int status_not_opened = 3;         // the launcher does not open the address
constexpr int status_host_not_opened = 4;    // it does not open the address's host
constexpr int status_outside_signature = 5;  // the trailer follows the signature

}  // namespace

outcome show(const config& c) {
    platform::io::input file(c.file);
    host_file::report report = host_file::inspect(reader_of(file));
    // What was read is one state of the file, not pieces of two.
    file.check_unchanged();
    if (!report.url) return {1, "", {report.why_none}};
    if (report.template_tail != 0) {
        report.warnings.insert(report.warnings.begin(),
                               "template: a copy for another URL differs from it in the last " +
                                   std::to_string(report.template_tail) + " bytes (K = " +
                                   std::to_string(report.template_tail) + ")");
    }

    // The hosts decide only once the address itself would be opened (the
    // report already says when it would not).
    const std::string& url = *report.url;
    int status = 0;
    if (!url_check::why_not_opened(url).empty()) {
        status = status_not_opened;
    } else {
        std::string why = c.allowed_hosts ? url_check::why_host_not_opened(url, *c.allowed_hosts) : url_check::host_warning(url);
        if (!why.empty()) {
            report.warnings.insert(report.warnings.begin(), c.allowed_hosts ? "warning: " + why : why);
            status = status_host_not_opened;
        }
    }
    if (status == 0 && report.outside_signature) status = status_outside_signature;
    return {c.strict ? status : 0, url + "\n", report.warnings};
}

}  // namespace tool
