// show: print the URL that extraction mode would take from FILE.
#include "tool/jobs.h"
#include "tool/signing.h"
#include "tool/url_check.h"

namespace tool {

namespace {

// show --strict's exit statuses, one for each kind of warning; with more
// than one, the lowest.
constexpr int status_not_opened = 3;         // the launcher does not open the address
constexpr int status_host_not_opened = 4;    // it does not open the address's host
constexpr int status_outside_signature = 5;  // the trailer follows the signature
constexpr int status_not_signed = 6;         // no signature, or one that the key does not verify

}  // namespace

outcome show(const config& c) {
    // The key that checks a signature: --public-key's, or the one that
    // --launcher's settings block holds; none when neither names one.
    std::optional<signing::public_point> check_key;
    if (c.public_key) check_key = public_key_file(*c.public_key);
    if (c.launcher) check_key = launcher_key(*c.launcher);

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

    // A launcher that holds a key opens only what it signed.
    const bool is_signed = !report.signature.empty();
    bool refused = false;
    if (check_key) {
        const std::string fingerprint = signing::fingerprint(*check_key);
        if (!is_signed) {
            refused = true;
            report.warnings.push_back("warning: not signed: a launcher that holds the key " + fingerprint +
                                      " opens nothing (stamp with --sign-key)");
        } else if (!signing::record_verifies(*check_key, url,
                                             reinterpret_cast<const unsigned char*>(report.signature.data()))) {
            refused = true;
            report.warnings.push_back("warning: the signature does not verify under the key " + fingerprint +
                                      ": a launcher that holds it opens nothing (stamp again with its private key)");
        } else {
            report.warnings.push_back("signature: verifies under the key " + fingerprint);
        }
    } else if (is_signed) {
        report.warnings.push_back(c.launcher ? "signed: the launcher holds no key, which it would check"
                                             : "signed: not checked (give --public-key or --launcher)");
    }
    if (status == 0 && refused) status = status_not_signed;
    return {c.strict ? status : 0, url + "\n", report.warnings};
}

}  // namespace tool
