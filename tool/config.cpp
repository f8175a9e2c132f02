// The command line: one piece per command, each adding its options and
// checking what was given once CLI11 has parsed it, the options that several
// commands share, and the table of commands that names each one's piece and
// job. A new command is a row of `commands`, its piece and its job; a new
// option of a command an edit of its piece.
#include "tool/config.h"

#include <algorithm>
#include <vector>

#include <CLI/CLI.hpp>

#include "format/address.h"
#include "tool/error.h"
#include "tool/formats/launcher_settings.h"
#include "tool/formats/signed_link.h"
#include "tool/hex.h"
#include "tool/jobs.h"
#include "tool/url_check.h"

#ifndef TRAILURL_VERSION
#error "the build sets TRAILURL_VERSION, the project's version"
#endif

namespace tool {

namespace {

// What the pieces fill while the line is parsed: the config, and the values
// that become part of it only once they are checked.
struct parsed_line {
    config c;
    // The hosts of the launcher that will read the file (add_host_options).
    std::optional<std::string> allowed_hosts, purchase_host;
    // launcher: the settings to write into it.
    std::optional<std::string> settings_host, settings_hosts;
    // link: --expires as given.
    std::string expires = "86400";
};

// ---- Options that several commands share ----

const char url_help[] = "The address: http:// or https://, at most 259 bytes of printable ASCII.";
const char host_file_help[] = "The host file: a signed or unsigned PE, a ZIP archive or any file.";
const char keep_file_help[] = "Write the result to OUT and leave FILE as it was.";

CLI::Option* add_output(CLI::App* command, parsed_line& p, const std::string& help) {
    return command->add_option("-o,--output", p.c.output, help)->option_text("OUT");
}

void add_url(CLI::App* command, parsed_line& p) { command->add_option("URL", p.c.url, url_help)->required(); }

// The hosts of the launcher that will read the file: a list, the purchase
// host it derives from, or the launcher itself. `what` is what the command
// does with a URL that those hosts do not open.
void add_host_options(CLI::App* command, parsed_line& p, const std::string& what) {
    CLI::Option* list =
        command
            ->add_option("--allowed-hosts", p.allowed_hosts,
                         what + " a URL that a launcher built with these TRAILURL_ALLOWED_HOSTS would not open: "
                                "host names separated by ';' or ',', each taking the names under it, or '*'.")
            ->option_text("LIST");
    CLI::Option* host =
        command
            ->add_option("--purchase-host", p.purchase_host,
                         "The launcher's TRAILURL_PURCHASE_HOST; without --allowed-hosts, the hosts are this one "
                         "without a leading 'www.', as the launcher's default.")
            ->option_text("HOST");
    command
        ->add_option("--launcher", p.c.launcher,
                     "The launcher that will read the file: the hosts are those its settings allow (see "
                     "'trailurl-tool launcher').")
        ->option_text("LAUNCHER")
        ->excludes(list)
        ->excludes(host);
}

// Checks what add_host_options took and sets the config's allowed hosts.
void check_host_options(parsed_line& p) {
    if (p.purchase_host && !format::is_plain_host(p.purchase_host->data(), p.purchase_host->size())) {
        throw usage_error("--purchase-host must be a plain host name (letters, digits, dots, hyphens), not '" +
                          *p.purchase_host + "'");
    }
    if (p.allowed_hosts) {
        if (!url_check::is_host_list(*p.allowed_hosts)) {
            throw usage_error("--allowed-hosts must be host names separated by ';' or ',', or '*', not '" +
                              *p.allowed_hosts + "'");
        }
        p.c.allowed_hosts = p.allowed_hosts;
    } else if (p.purchase_host) {
        p.c.allowed_hosts = url_check::hosts_for_purchase_host(*p.purchase_host);
    }
}

void nothing_to_check(parsed_line&) {}

void add_sign_key(CLI::App* command, parsed_line& p) {
    command
        ->add_option("--sign-key", p.c.sign_key,
                     "Sign the URL with this private key (a PEM file that 'trailurl-tool key' wrote): a launcher "
                     "that holds its public key opens only addresses signed with it (and --launcher naming one "
                     "needs its key).")
        ->option_text("KEY");
}

// ---- The commands, one piece each ----

void add_stamp(CLI::App* stamp, parsed_line& p) {
    add_output(stamp, p, keep_file_help);
    add_host_options(stamp, p, "Refuse");
    add_sign_key(stamp, p);
    stamp->add_option("FILE", p.c.file, host_file_help)->required();
    add_url(stamp, p);
}

void add_show(CLI::App* show, parsed_line& p) {
    add_host_options(show, p, "Warn of");
    show->add_option("--public-key", p.c.public_key,
                     "Check the trailer's signature with this public key (a PEM file that 'trailurl-tool key' "
                     "wrote), as a launcher that holds it does; --launcher checks with the launcher's own key.")
        ->option_text("PUB")
        ->excludes(show->get_option("--launcher"));
    show->add_flag("--strict", p.c.strict,
                   "Fail on what would otherwise be a warning, each with its own exit status: 3 the launcher does "
                   "not open the address; 4 it does not open its host; 5 the trailer lies outside the signature; "
                   "6 the address's signature is missing or does not verify under the key that checks it. "
                   "With more than one, the lowest.");
    show->add_option("FILE", p.c.file, "The host file.")->required();
}

void add_strip(CLI::App* strip, parsed_line& p) {
    add_output(strip, p, keep_file_help);
    strip->add_option("FILE", p.c.file, "The host file.")->required();
}

void add_template(CLI::App* make_template, parsed_line& p) {
    add_output(make_template, p, "Write the template to OUT and leave FILE as it was.");
    add_host_options(make_template, p, "Refuse");
    add_sign_key(make_template, p);
    make_template->add_option("FILE", p.c.file, host_file_help)->required();
    add_url(make_template, p);
}

void add_tail(CLI::App* tail, parsed_line& p) {
    add_output(tail, p, "Write the bytes to OUT instead of standard output.");
    add_host_options(tail, p, "Refuse");
    tail->add_option("TEMPLATE", p.c.file, "A file that trailurl-tool template made.")->required();
    add_url(tail, p);
}

void add_launcher(CLI::App* launcher, parsed_line& p) {
    add_output(launcher, p, "Write the launcher to OUT and leave LAUNCHER as it was.");
    CLI::Option* set_host =
        launcher
            ->add_option("--purchase-host", p.settings_host,
                         "Set the host that the box names (as TRAILURL_PURCHASE_HOST): a plain host name.")
            ->option_text("HOST");
    launcher
        ->add_option("--allowed-hosts", p.settings_hosts,
                     "Set the hosts whose pages OK opens (as TRAILURL_ALLOWED_HOSTS): host names separated by ';' or "
                     "',', each taking the names under it, or '*'; without it, the purchase host without a leading "
                     "'www.'.")
        ->option_text("LIST")
        ->needs(set_host);
    CLI::Option* texts =
        launcher
            ->add_option("--texts", p.c.texts,
                         "Set the box's caption and text in your languages from the UTF-8 file FILE: a [LANG] "
                         "section (ISO 639-1) per language with caption = and text = (which names the purchase host "
                         "as {host}), and fallback = LANG before them. The other settings stay as they are unless "
                         "given.")
            ->option_text("FILE");
    launcher
        ->add_flag("--no-texts", p.c.no_texts,
                   "Take the texts off: the box shows the built-in German caption and text again.")
        ->excludes(texts);
    launcher
        ->add_flag("--drop-signature", p.c.drop_signature,
                   "Take a signed launcher's signature off (setting it breaks the signature); sign the result with "
                   "your own certificate.");
    launcher
        ->add_option("--public-key", p.c.public_key,
                     "Set the public key (a PEM file that 'trailurl-tool key' wrote) under which redirect mode checks "
                     "an address's signature: the launcher then opens only addresses signed with its private key. "
                     "The other settings stay as they are unless given.")
        ->option_text("PUB");
    launcher->add_option("LAUNCHER", p.c.file, "A trailurl.exe (x86 or x64) or the Linux trailurl.")->required();
}

void check_launcher(parsed_line& p) {
    const bool sets = p.settings_host || p.c.public_key || p.c.texts || p.c.no_texts;
    if (p.c.output && !sets) {
        throw usage_error("-o needs --purchase-host, --public-key, --texts or --no-texts (see trailurl-tool launcher "
                          "--help)");
    }
    if (p.c.drop_signature && !sets) {
        throw usage_error("--drop-signature needs --purchase-host, --public-key, --texts or --no-texts (see "
                          "trailurl-tool launcher --help)");
    }
    if (!p.settings_host) return;
    try {
        p.c.settings_hosts = launcher_settings::check_settings(*p.settings_host, p.settings_hosts.value_or(""));
    } catch (const failure& e) {
        throw usage_error(e.what());
    }
    p.c.purchase_host = p.settings_host;
}

void add_url_file(CLI::App* url_file, parsed_line& p) {
    add_output(url_file, p, "The URL file to write.")->required();
    add_host_options(url_file, p, "Refuse");
    add_sign_key(url_file, p);
    add_url(url_file, p);
}

void check_url_file(parsed_line& p) {
    p.c.file = *p.c.output;
    check_host_options(p);
}

void add_link(CLI::App* link, parsed_line& p) {
    link->add_option("--secret-file", p.c.secret_file,
                     "The file that holds the secret the servers check links with: printable ASCII, without the "
                     "blanks, tabs and line ends around it.")
        ->option_text("FILE")
        ->required();
    link->add_option("--expires", p.expires,
                     "The link is good for SECONDS from now (default 86400; a negative number gives a link that has "
                     "expired already).")
        ->option_text("SECONDS");
    add_host_options(link, p, "Refuse");
    link->add_option("--sign-key", p.c.sign_key,
                     "Sign the URL with this private key (a PEM file that 'trailurl-tool key' wrote) and carry the "
                     "signature in the link (g=), for the copies of templates made with --sign-key: the servers "
                     "then need no key of their own.")
        ->option_text("KEY");
    link->add_option("NAME", p.c.file, "The template's file name at the server.")->required();
    add_url(link, p);
}

// `text` for a one-line message: control bytes as \xHH.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x" + hex::encode(std::string_view(&c, 1), hex::letters::upper);
        } else {
            out += c;
        }
    }
    return out;
}

void check_link(parsed_line& p) {
    if (!signed_link::is_seconds(p.expires)) {
        throw usage_error("--expires takes whole seconds (at most 12 digits), not '" + shown(p.expires) + "'");
    }
    p.c.expires = std::stoll(p.expires);
    if (!signed_link::is_name(p.c.file)) {
        throw usage_error("NAME must be 1 to 255 letters, digits, '.', '-' and '_', not starting with '.', not '" +
                          shown(p.c.file) + "'");
    }
    // An empty list is the servers' empty ALLOWED_HOSTS: the address rule
    // alone.
    if (p.allowed_hosts && p.allowed_hosts->empty()) p.allowed_hosts.reset();
    check_host_options(p);
}

void add_key(CLI::App* key, parsed_line& p) {
    add_output(key, p, "The private key's file to make; it must not exist.")->required();
}

void check_key(parsed_line& p) { p.c.file = *p.c.output; }

// The commands, in the order that --help lists them: each one's name and
// summary, the piece that adds its options, the check once it is parsed,
// its job (jobs.h), and whether the job copies a host file (the driver then
// shows the copy's progress). A new command is a row here, its piece and
// its job.
struct command_row {
    const char* name;
    const char* summary;
    void (*add)(CLI::App* command, parsed_line& p);  // adds the options
    void (*check)(parsed_line& p);                   // once parsed; throws usage_error
    tool::job job;
    bool copies_host_file;
};

const command_row commands[] = {
    {"stamp", "Write URL as FILE's trailer, replacing one it carries.", add_stamp, check_host_options, stamp, true},
    {"show", "Print the URL that extraction mode would take from FILE.", add_show, check_host_options, show, false},
    {"strip", "Remove FILE's trailer.", add_strip, nothing_to_check, strip, true},
    {"template",
     "Write FILE with URL in a slot of fixed size: a template, whose copies for other URLs (stamp, tail) differ "
     "from it only in their last K bytes.",
     add_template, check_host_options, make_template, true},
    {"tail",
     "Write the last K bytes of the copy of TEMPLATE for URL: the copy is TEMPLATE's first N - K bytes "
     "followed by them.",
     add_tail, check_host_options, tail, false},
    {"launcher",
     "Print the settings of the trailurl launcher LAUNCHER: the host that its box names and the hosts whose "
     "pages OK opens; with --purchase-host, write others into it.",
     add_launcher, check_launcher, launcher, false},
    {"urlfile",
     "Write a URL file for URL (its bytes and one NUL, as extraction writes it) to OUT, for an "
     "installer to install as the default.",
     add_url_file, check_url_file, url_file, false},
    {"link",
     "Print the path and query of a download link for the template NAME and the address URL, signed "
     "with the edge servers' secret: /NAME?u=URL&e=EXPIRY&s=SIGNATURE.",
     add_link, check_link, link, false},
    {"key",
     "Make a key pair for signing addresses (ECDSA P-256): the private key in OUT, readable by you alone "
     "and never overwritten, the public key beside it (OUT with .pub for .key); print the public key's "
     "fingerprint.",
     add_key, check_key, key, false},
};

// ---- The program ----

void describe_program(CLI::App& app) {
    app.set_version_flag("--version", "trailurl-tool " TRAILURL_VERSION);
    // Options begin with "-" on every platform: on Windows "/x/setup.exe"
    // is a rooted path, not an option (the subcommands inherit this).
    app.allow_windows_style_options(false);
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 done; 1 show or strip found no trailer (nothing written); 2 a usage error or any "
        "failure (nothing written); 3 to 6 show --strict found a fault (see show --help).\nRun 'trailurl-tool "
        "COMMAND --help' for the options of a command.");
}

// The number of single-byte edits (an insertion, a deletion, a change, or
// two neighbours swapped) that make `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Refuses a first argument that is no option and names no command, with the
// nearest command when one is a slip of the keyboard away (at most two
// edits, and fewer than half its letters).
void check_command_name(int argc, const char* const* argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    const std::string given = argv[1];
    std::string nearest;
    std::size_t best = 3;
    for (const command_row& row : commands) {
        const std::string name = row.name;
        if (name == given) return;
        const std::size_t distance = edit_distance(given, name);
        if (distance < best && 2 * distance < name.size()) {
            best = distance;
            nearest = name;
        }
    }
    std::string message = "unknown command \"" + shown(given) + "\"";
    message += nearest.empty() ? " (see trailurl-tool --help)" : "; did you mean \"" + nearest + "\"?";
    throw usage_error(message);
}

// Parses the line into what the pieces bound; returns the text to print
// instead for --help and --version.
std::optional<std::string> parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return app.help();
    } catch (const CLI::CallForAllHelp&) {
        return app.help("", CLI::AppFormatMode::All);
    } catch (const CLI::CallForVersion&) {
        return app.version() + "\n";
    } catch (const CLI::ParseError& e) {
        throw usage_error(std::string(e.what()) + " (see trailurl-tool --help)");
    }
    return std::nullopt;
}

}  // namespace

command_line parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"Writes, shows and removes the URL trailer that trailurl reads from the end of a file.",
                 "trailurl-tool"};
    describe_program(app);
    parsed_line p;
    std::vector<CLI::App*> added;
    for (const command_row& row : commands) {
        CLI::App* command = app.add_subcommand(row.name, row.summary);
        row.add(command, p);
        added.push_back(command);
    }
    check_command_name(argc, argv);

    if (std::optional<std::string> text = parse(app, argc, argv)) return {std::nullopt, *text};
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (!added[i]->parsed()) continue;
        p.c.job = commands[i].job;
        p.c.copies_host_file = commands[i].copies_host_file;
        commands[i].check(p);
        return {p.c, ""};
    }
    throw usage_error("A subcommand is required (see trailurl-tool --help)");
}

}  // namespace tool
