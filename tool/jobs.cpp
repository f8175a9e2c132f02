// What the jobs share: the checks of the URL, reading a host file and
// writing what an edit makes of it.
#include "tool/jobs.h"

#include "tool/error.h"
#include "tool/signing.h"
#include "tool/url_check.h"

namespace tool {

std::vector<std::string> check_url(const config& c) {
    url_check::require_openable(c.url);
    std::vector<std::string> warnings;
    if (c.allowed_hosts) {
        std::string why = url_check::why_host_not_opened(c.url, *c.allowed_hosts);
        if (!why.empty()) throw failure(why);
    } else if (std::string warning = url_check::host_warning(c.url); !warning.empty()) {
        warnings.push_back(warning);
    }
    return warnings;
}

namespace {

// The few kilobytes of a key file, whole.
std::string read_key_file(const std::string& path) {
    platform::io::input file(path);
    constexpr std::uint64_t most = 64 * 1024;
    if (file.size() > most) throw platform::io::io_error(path, "is larger than any key file");
    std::string text = file.read_at(0, std::size_t(file.size()));
    file.check_unchanged();
    return text;
}

}  // namespace

std::string url_signature(const config& c) {
    const std::optional<signing::public_point> held = c.launcher ? launcher_key(*c.launcher) : std::nullopt;
    if (!c.sign_key) {
        if (held) {
            throw platform::io::io_error(*c.launcher, "holds the public key " + signing::fingerprint(*held) +
                                                          " and opens only addresses signed with its private key "
                                                          "(give --sign-key)");
        }
        return {};
    }
    const std::string pem = read_key_file(*c.sign_key);
    signing::signed_result result;
    try {
        result = signing::sign_url(pem, c.url);
    } catch (const failure& e) {
        throw platform::io::io_error(*c.sign_key, e.what());
    }
    if (held && *held != result.point) {
        throw platform::io::io_error(*c.launcher, "holds the public key " + signing::fingerprint(*held) + ", not " +
                                                      *c.sign_key + "'s (" + signing::fingerprint(result.point) +
                                                      "), and opens only addresses signed with its private key");
    }
    return std::string(reinterpret_cast<const char*>(result.signature.data()), result.signature.size());
}

std::array<unsigned char, 64> public_key_file(const std::string& path) {
    const std::string pem = read_key_file(path);
    try {
        return signing::read_public_key(pem);
    } catch (const failure& e) {
        throw platform::io::io_error(path, e.what());
    }
}

reader reader_of(const platform::io::input& file) {
    return {file.size(), [&file](std::uint64_t offset, std::size_t count) { return file.read_at(offset, count); }};
}

void write_edit(platform::io::input& from, const edit& change, const std::string& target) {
    platform::io::output out(target, from);
    out.copy_from(from, change.keep);
    finish_edit(change, out);
    // The plan and the copy came from one state of the input.
    from.check_unchanged();
    from.close();
    out.commit();
}

}  // namespace tool
