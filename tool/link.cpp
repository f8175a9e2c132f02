// link: print the path and query of a signed download link for an edge
// server (tool/formats/signed_link.h), keyed with the secret from its file;
// with --sign-key the link carries the URL's signature, made with the
// vendor's key, which the servers put into the copy.
#include <chrono>

#include "format/secret.h"
#include "platform/tool_crypto.h"
#include "tool/formats/signed_link.h"
#include "tool/jobs.h"

namespace tool {

namespace {

// The most a secret file may hold, as the edge servers read it.
constexpr std::uint64_t max_secret_file_size = 64 * 1024;

// The secret in the file at `path`, by the one rule every reader of a
// secret file follows (format/secret.h). Throws io_error naming the file.
std::string read_secret(const std::string& path) {
    platform::io::input file(path);
    if (file.size() > max_secret_file_size) {
        throw platform::io::io_error(path, "is " + std::to_string(file.size()) +
                                               " bytes long; a secret file holds at most 64 KiB");
    }
    const std::string bytes = file.read_at(0, static_cast<std::size_t>(file.size()));
    file.check_unchanged();
    const format::secret_span span =
        format::find_secret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (span.fault == format::secret_fault::not_printable) {
        throw platform::io::io_error(path, "at byte " + std::to_string(span.position + 1) + ": " +
                                               format::secret_reason(span.fault));
    }
    if (span.fault != format::secret_fault::none) throw platform::io::io_error(path, format::secret_reason(span.fault));
    return bytes.substr(span.start, span.length);
}

}  // namespace

outcome link(const config& c) {
    // The address as stamp checks it, with the same host options: a link
    // is never made that the servers would refuse, nor one for an address
    // the launcher would not open.
    std::vector<std::string> warnings = check_url(c);
    const std::string secret = read_secret(c.secret_file);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::uint64_t expiry = signed_link::expiry(now, c.expires);
    const std::string& name = c.file;
    // A link that has expired when it is made is one a test may want: it is
    // made all the same, with a word.
    if (expiry <= static_cast<std::uint64_t>(now < 0 ? 0 : now)) {
        warnings.push_back("warning: the link has expired already (--expires " + std::to_string(c.expires) +
                           "): the servers refuse it with 403");
    }
    const std::string signature = url_signature(c);
    const std::string mac =
        platform::crypto::hmac_sha256(secret, signed_link::message(name, expiry, c.url, signature));
    return {0, signed_link::path_and_query(name, c.url, expiry, mac, signature) + "\n", warnings};
}

}  // namespace tool
