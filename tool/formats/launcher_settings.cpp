/*
 * Locates the single settings block in a launcher's bytes, decodes it, and builds the edit that
 * replaces it. Reading and writing both start with find(), so both refuse a file with no block,
 * several blocks or one cut short. read() also insists that the block decodes, while write()
 * overwrites whatever follows the mark and version. check_settings() turns the user's text into
 * the list form that write() encodes, so it has to run first: write() does not test the two
 * strings itself.
 */
#include "tool/formats/launcher_settings.h"

#include "format/address.h"
#include "format/settings.h"
#include "tool/error.h"
#include "tool/formats/le_fields.h"
#include "tool/formats/pe.h"

namespace tool::launcher_settings {

namespace {

const std::string_view mark_text(format::settings_mark_text, format::settings_mark_text_size);

// Completes the sentence that read() throws. The none case leaves the switch and gives an empty
// string, but read() asks only about real faults.
std::string describe(format::settings_fault fault) {
    switch (fault) {
        case format::settings_fault::none:
            break;
        case format::settings_fault::no_mark:
            return "its mark is damaged";
        case format::settings_fault::version:
            return "its version is not 1";
        case format::settings_fault::host_length:
            return "its purchase host's length is not 1 to 253";
        case format::settings_fault::lists_length:
            return "its purchase host and allowed hosts are longer than the block's 492 bytes";
        case format::settings_fault::purchase_host:
            return "its purchase host is not a plain host name";
        case format::settings_fault::allowed_hosts:
            return "its allowed hosts are neither '*' nor host names separated by commas";
        case format::settings_fault::padding:
            return "a byte after its allowed hosts is not 0x00";
    }
    return "";
}

}  // namespace

std::uint64_t find(std::string_view file) {
    std::uint64_t found = 0;
    int count = 0;
    // Stepping on by one byte, not by the mark's length, also visits marks that overlap. The scan
    // goes through the whole file because a second block has to be noticed.
    for (std::size_t at = file.find(mark_text); at != std::string_view::npos; at = file.find(mark_text, at + 1)) {
        const std::size_t version = at + mark_text.size();
        // The mark's text followed by its NUL is the launcher's own copy of
        // it, a C string, not a block.
        if (version >= file.size() || file[version] == '\0') continue;
        // An unknown version throws at once, whether or not another block in the file has a known
        // one. The cast keeps bytes from 0x80 up from turning negative in the comparison and the
        // message.
        if (static_cast<unsigned char>(file[version]) != format::settings_version) {
            throw failure("settings block of version " +
                          std::to_string(static_cast<unsigned char>(file[version])) +
                          "; this trailurl-tool knows version 1 (a newer trailurl-tool sets it)");
        }
        found = at;
        ++count;
    }
    if (count == 0) throw failure("no settings block: not a trailurl launcher, or one older than its settings block");
    if (count > 1) throw failure("more than one settings block: not a trailurl launcher");
    // The loop only proved that the mark and version byte are there. This check lets read() hand
    // the block to the decoder without a bounds check of its own.
    if (found + format::settings_size > file.size()) throw failure("settings block is cut short by the end of the file");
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
    h.purchase_host.assign(s.purchase_host, s.purchase_host_length);
    h.allowed_hosts.assign(s.allowed_hosts, s.allowed_hosts_length);
    // An empty list stands for the default, which is the tail of the purchase host from
    // default_hosts_start on. allowed_hosts itself stays empty, so the caller can still tell a
    // default from a list that was set.
    h.opened_hosts = h.allowed_hosts.empty()
                         ? h.purchase_host.substr(format::default_hosts_start(s.purchase_host, s.purchase_host_length))
                         : h.allowed_hosts;
    // substr shortens the range for a file smaller than header_bytes. The full size goes along so
    // that read_pe can tell a truncated file from headers beyond the window.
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
    // The separators change in a copy, so the error below can quote the list as it was typed. One
    // byte replaces one byte: "a;b" becomes "a,b", and the length tested below is the length
    // stored.
    std::string list = allowed_hosts;
    for (char& c : list) {
        if (c == ';') c = ',';
    }
    if (!format::is_settings_host_list(list.data(), list.size())) {
        throw failure("--allowed-hosts must be plain host names (letters, digits, dots, hyphens) separated by ';' or "
                      "',', or *, not '" +
                      allowed_hosts + "'");
    }
    // Both texts share one room: a host of 253 bytes leaves 239 for the list.
    if (purchase_host.size() + list.size() > format::settings_text_room) {
        throw failure("--purchase-host and --allowed-hosts take " +
                      std::to_string(purchase_host.size() + list.size()) +
                      " bytes together; the launcher's settings block holds at most 492");
    }
    return list;
}

written write(std::string_view file, const std::string& purchase_host, const std::string& allowed_hosts,
              bool drop_signature) {
    const std::uint64_t at = find(file);
    const pe::pe_layout layout = pe::read_pe(file.substr(0, pe::header_bytes), file.size());

    written result;
    tool::edit& change = result.change;
    change.keep = file.size();
    if (layout.is_signed()) {
        if (!drop_signature) {
            throw failure("launcher is signed: setting it breaks the signature; give --drop-signature to take the "
                          "signature off, then sign the result with your own certificate");
        }
        // Lowering keep to the table's offset drops everything from there on, so bytes after the
        // table would be lost with it.
        pe::check_table_at_end(layout, file.size());
        if (at + format::settings_size > layout.table_offset) {
            throw failure("settings block lies in the certificate table: not a trailurl launcher");
        }
        change.keep = layout.table_offset;
        // Zeroes both halves of the Security entry, offset and size. read_pe takes a size of 0 as
        // unsigned.
        change.patches.push_back({layout.security_entry_offset, std::string(8, '\0')});
        result.signature_dropped = true;
    }

    const format::settings_block block = format::encode_settings(purchase_host.data(), purchase_host.size(),
                                                                 allowed_hosts.data(), allowed_hosts.size());
    change.patches.push_back({at, std::string(reinterpret_cast<const char*>(block.bytes), format::settings_size)});

    // A CheckSum of 0 stays 0. Otherwise this step comes last, since the sum has to cover the
    // patches already listed and the shortened length.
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
