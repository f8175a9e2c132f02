// urlfile: write a URL file, as extraction writes it, for an installer to
// install as the default.
#include "format/signed_url.h"
#include "tool/jobs.h"

namespace tool {

outcome url_file(const config& c) {
    // The same checks as stamp's: a URL file the launcher would not open
    // is refused before anything is written.
    std::vector<std::string> warnings = check_url(c);
    // Signed: the record follows the URL's NUL, as extraction writes it.
    std::string record;
    if (const std::string signature = url_signature(c); !signature.empty()) {
        unsigned char bytes[format::signature_record_size];
        format::encode_signature_record(reinterpret_cast<const unsigned char*>(signature.data()), bytes);
        record.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    platform::io::output out(*c.output);
    out.write_at(0, c.url + std::string(1, '\0') + record);
    out.commit();
    return {0, "", warnings};
}

}  // namespace tool
