// urlfile: write a URL file, as extraction writes it, for an installer to
// install as the default.
#include "tool/jobs.h"

namespace tool {

outcome url_file(const config& c) {
    // The same checks as stamp's: a URL file the launcher would not open
    // is refused before anything is written.
    std::vector<std::string> warnings = check_url(c);
    platform::io::output out(*c.output);
    out.write_at(0, c.url + std::string(1, '\0'));
    out.commit();
    return {0, "", warnings};
}

}  // namespace tool
