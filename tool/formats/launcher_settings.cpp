#include "tool/formats/launcher_settings.h"

#include "format/address.h"
#include "format/settings.h"
#include "tool/error.h"
#include "tool/formats/le_fields.h"
#include "tool/formats/pe.h"

namespace tool::launcher_settings {

namespace {

const std::string_view mark_text(format::settings_mark_text, format::settings_mark_text_size);

std::string describe(format::settings_fault fault) {
    switch (fault) {
        case format::settings_fault::none:
            break;
        case format::settings_fault::no_mark:
            return "its mark is damaged";
        case format::settings_fault::version:
            return "its version is neither 1 nor 2";
        case format::settings_fault::host_length:
            return "its purchase host's length is not 1 to 253";
        case format::settings_fault::lists_length:
            return "its purchase host and allowed hosts are longer than the block's 492 bytes";
        case format::settings_fault::purchase_host:
            return "its purchase host is not a plain host name";
        case format::settings_fault::allowed_hosts:
            return "its allowed hosts are neither '*' nor host names separated by commas";
        case format::settings_fault::padding:
            return "a byte after its allowed hosts and texts is not 0x00";
        case format::settings_fault::key_kind:
            return "its key kind is neither 0 nor 1";
        case format::settings_fault::key:
            return "it holds key bytes but no key kind";
        case format::settings_fault::reserved:
            return "its byte 23 is not 0x00";
        case format::settings_fault::fallback:
            return "its fallback names no entry";
        case format::settings_fault::entries_length:
            return "its texts run past the block's end";
        case format::settings_fault::language:
            return "an entry's language is not an ISO 639-1 code";
        case format::settings_fault::same_language:
            return "two entries have the same language";
        case format::settings_fault::caption:
            return "an entry's caption does not check";
        case format::settings_fault::text:
            return "an entry's text does not check";
    }
    return "";
}

}  // namespace

std::uint64_t find(std::string_view file) {
    std::uint64_t found = 0;
    int count = 0;
    for (std::size_t at = file.find(mark_text); at != std::string_view::npos; at = file.find(mark_text, at + 1)) {
        const std::size_t version = at + mark_text.size();
        // The mark's text followed by its NUL is the launcher's own copy of
        // it, a C string, not a block.
        if (version >= file.size() || file[version] == '\0') continue;
        if (format::settings_block_size(static_cast<unsigned char>(file[version])) == 0) {
            throw failure("settings block of version " +
                          std::to_string(static_cast<unsigned char>(file[version])) +
                          "; this trailurl-tool knows versions 1 and 2 (a newer trailurl-tool sets it)");
        }
        found = at;
        ++count;
    }
    if (count == 0) throw failure("no settings block: not a trailurl launcher, or one older than its settings block");
    if (count > 1) throw failure("more than one settings block: not a trailurl launcher");
    const auto version = static_cast<unsigned char>(file[found + mark_text.size()]);
    if (found + format::settings_block_size(version) > file.size()) {
        throw failure("settings block is cut short by the end of the file");
    }
    return found;
}

held read(std::string_view file) {
    held h;
    h.offset = find(file);
    const auto* block = reinterpret_cast<const unsigned char*>(file.data() + h.offset);
    format::settings s{};
    const format::settings_fault fault = format::read_settings(block, s);
    if (fault != format::settings_fault::none) {
        throw failure("settings block does not check (" + describe(fault) +
                      "): the launcher shows no box; set it again with --purchase-host");
    }
    h.version = s.version;
    h.purchase_host.assign(s.purchase_host, s.purchase_host_length);
    for (std::size_t i = 0; i < s.texts_count; ++i) {
        const format::settings_texts t = format::texts_entry(s, i);
        h.texts.push_back({std::string(t.language, 2), std::string(t.caption, t.caption_length),
                           std::string(t.text, t.text_length)});
    }
    h.fallback = s.fallback;
    if (s.public_key != nullptr) {
        h.public_key = std::string(reinterpret_cast<const char*>(s.public_key), format::public_key_size);
    }
    h.allowed_hosts.assign(s.allowed_hosts, s.allowed_hosts_length);
    h.opened_hosts = h.allowed_hosts.empty()
                         ? h.purchase_host.substr(format::default_hosts_start(s.purchase_host, s.purchase_host_length))
                         : h.allowed_hosts;
    const pe::pe_layout layout = pe::read_pe(file.substr(0, pe::header_bytes), file.size());
    h.is_pe = layout.is_pe;
    h.is_signed = layout.is_signed();
    return h;
}

std::string check_settings(const std::string& purchase_host, const std::string& allowed_hosts) {
    // As configure words it for TRAILURL_PURCHASE_HOST and
    // TRAILURL_ALLOWED_HOSTS.
    if (!format::is_plain_host(purchase_host.data(), purchase_host.size()) ||
        purchase_host.size() > format::max_purchase_host_length) {
        throw failure("--purchase-host must be a plain host name (letters, digits and hyphens in labels that single "
                      "dots separate, at most 253 bytes), not '" +
                      purchase_host + "'");
    }
    std::string list = allowed_hosts;
    for (char& c : list) {
        if (c == ';') c = ',';
    }
    if (!format::is_settings_host_list(list.data(), list.size())) {
        throw failure("--allowed-hosts must be plain host names (letters, digits, dots, hyphens) separated by ';' or "
                      "',', or *, not '" +
                      allowed_hosts + "'");
    }
    if (purchase_host.size() + list.size() > format::settings_hosts_room) {
        throw failure("--purchase-host and --allowed-hosts take " +
                      std::to_string(purchase_host.size() + list.size()) +
                      " bytes together; the launcher's settings block holds at most 492");
    }
    return list;
}

namespace {

// The block for `settings` in `version`.
std::string encode(const wanted& settings, unsigned version) {
    const std::string& host = settings.purchase_host;
    const std::string& list = settings.allowed_hosts;
    if (version == format::settings_version_1) {
        if (!settings.texts.empty()) {
            throw failure("launcher is older than its texts: its settings block (version 1) holds hosts "
                          "alone; --texts needs a launcher of this release");
        }
        if (settings.public_key) {
            throw failure("launcher is older than signed addresses: its settings block (version 1) holds hosts "
                          "alone; --public-key needs a launcher of this release");
        }
        const format::settings_block block = format::encode_settings(host.data(), host.size(), list.data(), list.size(),
                                                                    format::settings_version_1);
        return std::string(reinterpret_cast<const char*>(block.bytes), format::settings_v1_size);
    }
    format::settings_block block = format::encode_settings(host.data(), host.size(), list.data(), list.size());
    std::vector<format::settings_texts> entries;
    for (const box_texts& t : settings.texts) {
        entries.push_back({t.language.data(), t.caption.data(), t.caption.size(), t.text.data(), t.text.size()});
    }
    if (!format::add_texts(block, entries.data(), entries.size(), settings.fallback)) {
        throw failure("the texts do not fit the launcher's settings block");
    }
    if (settings.public_key) {
        if (settings.public_key->size() != format::public_key_size) throw failure("internal error: a key of another size");
        format::set_public_key(block, reinterpret_cast<const unsigned char*>(settings.public_key->data()));
    }
    return std::string(reinterpret_cast<const char*>(block.bytes), format::settings_size);
}

}  // namespace

written write(std::string_view file, const wanted& settings, bool drop_signature) {
    const std::uint64_t at = find(file);
    const std::string block = encode(settings, static_cast<unsigned char>(file[at + mark_text.size()]));
    const pe::pe_layout layout = pe::read_pe(file.substr(0, pe::header_bytes), file.size());

    written result;
    tool::edit& change = result.change;
    change.keep = file.size();
    if (layout.is_signed()) {
        if (!drop_signature) {
            throw failure("launcher is signed: setting it breaks the signature; give --drop-signature to take the "
                          "signature off, then sign the result with your own certificate");
        }
        pe::check_table_at_end(layout, file.size());
        if (at + block.size() > layout.table_offset) {
            throw failure("settings block lies in the certificate table: not a trailurl launcher");
        }
        change.keep = layout.table_offset;
        change.patches.push_back({layout.security_entry_offset, std::string(8, '\0')});
        result.signature_dropped = true;
    }

    change.patches.push_back({at, block});

    if (layout.is_pe && layout.checksum != 0) {
        // The CheckSum of the result, counted over the result itself: a
        // launcher is a few KiB.
        std::string bytes(file.substr(0, change.keep));
        for (const patch& p : change.patches) bytes.replace(p.offset, p.bytes.size(), p.bytes);
        change.patches.push_back({layout.checksum_offset, le_bytes(pe::checksum(bytes, layout.checksum_offset), 4)});
    }
    return result;
}

}  // namespace tool::launcher_settings
