// tail: the last K bytes of the copy of TEMPLATE for URL, which is the
// template's first N - K bytes followed by them.
#include "format/slot.h"
#include "tool/error.h"
#include "tool/jobs.h"

namespace tool {

outcome tail(const config& c) {
    // The URL checks of stamp, in its words; the tail function makes them
    // again and must agree.
    std::vector<std::string> warnings = check_url(c);

    platform::io::input file(c.file);
    std::string end = host_file::read_template_end(reader_of(file));
    unsigned char bytes[format::max_tail_size];
    int k = format::tail(reinterpret_cast<const unsigned char*>(end.data()), end.size(), c.url.data(), c.url.size(),
                         c.allowed_hosts.value_or("").c_str(), bytes);
    switch (k) {
        case format::not_a_template:
        case format::too_few_bytes:
            throw failure("not a template: its last bytes hold no slot mark (make one with trailurl-tool template)");
        case format::signature_missing:
            throw failure("the template is signed: its copies need the vendor's key (stamp -o --sign-key)");
        case format::address_refused:
        case format::host_not_allowed:
            throw failure("internal error: the tail function refuses a URL that stamp takes");
        default:
            if (k <= 0) throw failure("internal error: the tail function gave " + std::to_string(k));
    }
    std::string result(reinterpret_cast<const char*>(bytes), std::size_t(k));
    if (!c.output) return {0, result, warnings};

    platform::io::output out(*c.output, file);
    out.write_at(0, result);
    out.resize(result.size());
    file.close();
    out.commit();
    return {0, "", warnings};
}

}  // namespace tool
