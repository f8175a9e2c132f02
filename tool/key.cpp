// key: make the vendor's key pair for signing addresses.
#include "tool/jobs.h"
#include "tool/signing.h"

namespace tool {

std::string public_key_path(const std::string& private_key_path) {
    const std::string suffix = ".key";
    if (private_key_path.size() > suffix.size() &&
        private_key_path.compare(private_key_path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return private_key_path.substr(0, private_key_path.size() - suffix.size()) + ".pub";
    }
    return private_key_path + ".pub";
}

outcome key(const config& c) {
    const std::string& private_path = c.file;
    const std::string public_path = public_key_path(private_path);
    // Neither file may be there: a key is never overwritten, and a public
    // key left from another pair would not match the new one.
    for (const std::string& path : {private_path, public_path}) {
        if (platform::io::exists(path)) throw platform::io::io_error(path, "exists already; nothing was written");
    }
    const signing::key_pair pair = signing::generate();

    // Each file in place only when whole; the public key first, so that a
    // private key never lies there without its public half.
    platform::io::output public_file(public_path, platform::io::output::never_replace{false});
    public_file.write_at(0, pair.public_pem);
    platform::io::output private_file(private_path, platform::io::output::never_replace{true});
    private_file.write_at(0, pair.private_pem);
    public_file.commit();
    private_file.commit();
    return {0, "public key fingerprint: " + signing::fingerprint(pair.point) + "\n",
            {"private key written: keep it secret, back it up, and never ship it",
             "public key written to " + public_path + ": trailurl-tool launcher --public-key puts it into a launcher"}};
}

}  // namespace tool
