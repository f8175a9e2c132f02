// launcher: print the settings of a trailurl launcher, or write others into
// it.
#include "tool/error.h"
#include "tool/formats/launcher_settings.h"
#include "tool/jobs.h"

namespace tool {

namespace {

// The launcher's bytes, whole.
std::string read_whole(const platform::io::input& file) {
    if (file.size() > launcher_settings::max_launcher_size) {
        throw failure("is " + std::to_string(file.size()) + " bytes long, larger than any trailurl launcher");
    }
    return file.read_at(0, static_cast<std::size_t>(file.size()));
}

std::string describe(const launcher_settings::held& h) {
    std::string out = "purchase host: " + h.purchase_host + "\n";
    if (h.allowed_hosts.empty()) {
        out += "allowed hosts: " + h.opened_hosts + " (the default: the purchase host without a leading www.)\n";
    } else if (h.allowed_hosts == "*") {
        out += "allowed hosts: * (any host)\n";
    } else {
        out += "allowed hosts: " + h.allowed_hosts + "\n";
    }
    return out;
}

}  // namespace

outcome launcher(const config& c) {
    platform::io::input file(c.file);
    const std::string bytes = read_whole(file);

    if (!c.purchase_host) {
        launcher_settings::held h = launcher_settings::read(bytes);
        file.check_unchanged();
        std::vector<std::string> notes;
        if (h.is_signed) notes.push_back("signed: setting it takes --drop-signature, and then your own signature");
        return {0, describe(h), notes};
    }

    // The settings were checked with the command line.
    launcher_settings::wanted settings;
    settings.purchase_host = *c.purchase_host;
    settings.allowed_hosts = c.settings_hosts;
    launcher_settings::written w = launcher_settings::write(bytes, settings, c.drop_signature);
    write_edit(file, w.change, c.output.value_or(c.file));
    std::vector<std::string> notes;
    if (w.signature_dropped) {
        notes.push_back("signature taken off: sign " + c.output.value_or(c.file) +
                        " with your own certificate, as everything you ship");
    }
    return {0, "", notes};
}

std::string launcher_hosts(const std::string& path) {
    try {
        platform::io::input file(path);
        const std::string bytes = read_whole(file);
        launcher_settings::held h = launcher_settings::read(bytes);
        file.check_unchanged();
        return h.opened_hosts;
    } catch (const failure& e) {
        // Named by the launcher's path, not by FILE's.
        throw platform::io::io_error(path, e.what());
    }
}

}  // namespace tool
