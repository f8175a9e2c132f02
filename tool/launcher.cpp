// launcher: print the settings of a trailurl launcher, or write others into
// it.
#include "tool/error.h"
#include "format/settings.h"
#include "tool/formats/launcher_settings.h"
#include "tool/formats/texts_file.h"
#include "tool/jobs.h"
#include "tool/signing.h"

#include <algorithm>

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
    if (h.texts.empty()) {
        out += "texts: the built-in German ones\n";
    } else {
        // As a texts file (--texts) takes them, indented.
        out += "texts:\n  fallback = " + h.texts[h.fallback].language + "\n";
        for (const launcher_settings::box_texts& t : h.texts) {
            out += "  [" + t.language + "]\n  caption = " + t.caption + "\n  text = " + t.text + "\n";
        }
    }
    if (h.public_key) {
        signing::public_point key;
        std::copy(h.public_key->begin(), h.public_key->end(), key.begin());
        out += "public key: " + signing::fingerprint(key) + " (opens only addresses signed with its private key)\n";
    }
    return out;
}

// The texts of the file at `path`, for a block that holds `settings`'
// hosts. Named by the texts file's path.
texts_file::texts read_texts(const std::string& path, const launcher_settings::wanted& settings) {
    try {
        platform::io::input file(path);
        if (file.size() > texts_file::max_file_size) {
            throw failure("is " + std::to_string(file.size()) + " bytes long, larger than any texts file");
        }
        const std::string bytes = file.read_at(0, static_cast<std::size_t>(file.size()));
        file.check_unchanged();
        return texts_file::parse(bytes, format::settings_room - settings.purchase_host.size() -
                                            settings.allowed_hosts.size());
    } catch (const failure& e) {
        throw platform::io::io_error(path, e.what());
    }
}

}  // namespace

outcome launcher(const config& c) {
    platform::io::input file(c.file);
    const std::string bytes = read_whole(file);

    if (!c.purchase_host && !c.public_key && !c.texts && !c.no_texts) {
        launcher_settings::held h = launcher_settings::read(bytes);
        file.check_unchanged();
        std::vector<std::string> notes;
        if (h.is_signed) notes.push_back("signed: setting it takes --drop-signature, and then your own signature");
        return {0, describe(h), notes};
    }

    // The settings were checked with the command line. What is not given
    // stays as the launcher holds it: above all its key, which setting its
    // hosts again must never take away.
    launcher_settings::wanted settings;
    std::optional<launcher_settings::held> now;
    try {
        now = launcher_settings::read(bytes);
    } catch (const failure&) {
        // A block that does not check is written whole from what is given.
        if (!c.purchase_host) throw;
    }
    if (now) {
        settings.purchase_host = now->purchase_host;
        settings.allowed_hosts = now->allowed_hosts;
        settings.texts = now->texts;
        settings.fallback = now->fallback;
        settings.public_key = now->public_key;
    }
    if (c.purchase_host) {
        settings.purchase_host = *c.purchase_host;
        settings.allowed_hosts = c.settings_hosts;
    }
    if (c.public_key) {
        const std::array<unsigned char, 64> key = public_key_file(*c.public_key);
        settings.public_key = std::string(reinterpret_cast<const char*>(key.data()), key.size());
    }
    if (c.no_texts) {
        settings.texts.clear();
        settings.fallback = 0;
    }
    if (c.texts) {
        // Their room is what the purchase host and the allowed hosts leave.
        texts_file::texts t = read_texts(*c.texts, settings);
        settings.texts = std::move(t.entries);
        settings.fallback = t.fallback;
    }
    launcher_settings::written w = launcher_settings::write(bytes, settings, c.drop_signature);
    write_edit(file, w.change, c.output.value_or(c.file));
    std::vector<std::string> notes;
    if (w.signature_dropped) {
        notes.push_back("signature taken off: sign " + c.output.value_or(c.file) +
                        " with your own certificate, as everything you ship");
    }
    return {0, "", notes};
}

std::optional<std::array<unsigned char, 64>> launcher_key(const std::string& path) {
    try {
        platform::io::input file(path);
        const std::string bytes = read_whole(file);
        launcher_settings::held h = launcher_settings::read(bytes);
        file.check_unchanged();
        if (!h.public_key) return std::nullopt;
        std::array<unsigned char, 64> key;
        std::copy(h.public_key->begin(), h.public_key->end(), key.begin());
        return key;
    } catch (const failure& e) {
        throw platform::io::io_error(path, e.what());
    }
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
