#include "tool/config.h"

#include <CLI/CLI.hpp>

#include "format/address.h"
#include "tool/error.h"
#include "tool/formats/launcher_settings.h"
#include "tool/url_check.h"

#ifndef TRAILURL_VERSION
#error "the build sets TRAILURL_VERSION, the project's version"
#endif

namespace tool {

command_line parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"Writes, shows and removes the URL trailer that trailurl reads from the end of a file.",
                 "trailurl-tool"};
    app.set_version_flag("--version", "trailurl-tool " TRAILURL_VERSION);
    // Options begin with "-" on every platform: on Windows "/x/setup.exe"
    // is a rooted path, not an option (the subcommands inherit this).
    app.allow_windows_style_options(false);
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 done; 1 show or strip found no trailer (nothing written); 2 a usage error or any "
        "failure (nothing written); 3 to 5 show --strict found a fault (see show --help).\nRun 'trailurl-tool COMMAND --help' for the options of a command.");

    config c;
    std::optional<std::string> allowed_hosts, purchase_host;
    const auto host_options = [&](CLI::App* command, const std::string& what = "Refuse") {
        CLI::Option* list =
            command
                ->add_option("--allowed-hosts", allowed_hosts,
                             what + " a URL that a launcher built with these TRAILURL_ALLOWED_HOSTS would not open: "
                                    "host names separated by ';' or ',', each taking the names under it, or '*'.")
                ->option_text("LIST");
        CLI::Option* host =
            command
                ->add_option("--purchase-host", purchase_host,
                             "The launcher's TRAILURL_PURCHASE_HOST; without --allowed-hosts, the hosts are this one "
                             "without a leading 'www.', as the launcher's default.")
                ->option_text("HOST");
        command
            ->add_option("--launcher", c.launcher,
                         "The launcher that will read the file: the hosts are those its settings allow (see "
                         "'trailurl-tool launcher').")
            ->option_text("LAUNCHER")
            ->excludes(list)
            ->excludes(host);
    };
    const char url_help[] = "The address: http:// or https://, at most 259 bytes of printable ASCII.";

    CLI::App* stamp = app.add_subcommand("stamp", "Write URL as FILE's trailer, replacing one it carries.");
    stamp->add_option("-o,--output", c.output, "Write the result to OUT and leave FILE as it was.")->option_text("OUT");
    host_options(stamp);
    stamp->add_option("FILE", c.file, "The host file: a signed or unsigned PE, a ZIP archive or any file.")->required();
    stamp->add_option("URL", c.url, url_help)->required();

    CLI::App* show = app.add_subcommand("show", "Print the URL that extraction mode would take from FILE.");
    host_options(show, "Warn of");
    show->add_flag("--strict", c.strict,
                   "Fail on what would otherwise be a warning, each with its own exit status: 3 the launcher does "
                   "not open the address; 4 it does not open its host; 5 the trailer lies outside the signature. "
                   "With more than one, the lowest.");
    show->add_option("FILE", c.file, "The host file.")->required();

    CLI::App* strip = app.add_subcommand("strip", "Remove FILE's trailer.");
    strip->add_option("-o,--output", c.output, "Write the result to OUT and leave FILE as it was.")->option_text("OUT");
    strip->add_option("FILE", c.file, "The host file.")->required();

    CLI::App* make_template = app.add_subcommand(
        "template",
        "Write FILE with URL in a slot of fixed size: a template, whose copies for other URLs (stamp, tail) differ "
        "from it only in their last K bytes.");
    make_template->add_option("-o,--output", c.output, "Write the template to OUT and leave FILE as it was.")
        ->option_text("OUT");
    host_options(make_template);
    make_template->add_option("FILE", c.file, "The host file: a signed or unsigned PE, a ZIP archive or any file.")
        ->required();
    make_template->add_option("URL", c.url, url_help)->required();

    CLI::App* tail = app.add_subcommand(
        "tail", "Write the last K bytes of the copy of TEMPLATE for URL: the copy is TEMPLATE's first N - K bytes "
                "followed by them.");
    tail->add_option("-o,--output", c.output, "Write the bytes to OUT instead of standard output.")->option_text("OUT");
    host_options(tail);
    tail->add_option("TEMPLATE", c.file, "A file that trailurl-tool template made.")->required();
    tail->add_option("URL", c.url, url_help)->required();

    CLI::App* launcher = app.add_subcommand(
        "launcher",
        "Print the settings of the trailurl launcher LAUNCHER: the host that its box names and the hosts whose "
        "pages OK opens; with --purchase-host, write others into it.");
    launcher->add_option("-o,--output", c.output, "Write the launcher to OUT and leave LAUNCHER as it was.")
        ->option_text("OUT");
    std::optional<std::string> launcher_host, launcher_hosts;
    CLI::Option* set_host =
        launcher
            ->add_option("--purchase-host", launcher_host,
                         "Set the host that the box names (as TRAILURL_PURCHASE_HOST): a plain host name.")
            ->option_text("HOST");
    launcher
        ->add_option("--allowed-hosts", launcher_hosts,
                     "Set the hosts whose pages OK opens (as TRAILURL_ALLOWED_HOSTS): host names separated by ';' or "
                     "',', each taking the names under it, or '*'; without it, the purchase host without a leading "
                     "'www.'.")
        ->option_text("LIST")
        ->needs(set_host);
    launcher
        ->add_flag("--drop-signature", c.drop_signature,
                   "Take a signed launcher's signature off (setting it breaks the signature); sign the result with "
                   "your own certificate.")
        ->needs(set_host);
    launcher->add_option("LAUNCHER", c.file, "A trailurl.exe (x86 or x64) or the Linux trailurl.")->required();

    CLI::App* url_file = app.add_subcommand(
        "urlfile", "Write a URL file for URL (its bytes and one NUL, as extraction writes it) to OUT, for an "
                   "installer to install as the default.");
    url_file->add_option("-o,--output", c.output, "The URL file to write.")->option_text("OUT")->required();
    host_options(url_file);
    url_file->add_option("URL", c.url, url_help)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, app.help()};
    } catch (const CLI::CallForAllHelp&) {
        return {std::nullopt, app.help("", CLI::AppFormatMode::All)};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, app.version() + "\n"};
    } catch (const CLI::ParseError& e) {
        throw usage_error(std::string(e.what()) + " (see trailurl-tool --help)");
    }

    c.command = stamp->parsed()           ? command::stamp
            : show->parsed()          ? command::show
            : make_template->parsed() ? command::make_template
            : tail->parsed()          ? command::tail
            : launcher->parsed()      ? command::launcher
            : url_file->parsed()      ? command::url_file
                                      : command::strip;
    if (c.command == command::url_file) c.file = *c.output;
    if (c.command == command::launcher) {
        if (c.output && !launcher_host) throw usage_error("-o needs --purchase-host (see trailurl-tool launcher --help)");
        if (launcher_host) {
            try {
                c.settings_hosts = launcher_settings::check_settings(*launcher_host, launcher_hosts.value_or(""));
            } catch (const failure& e) {
                throw usage_error(e.what());
            }
            c.purchase_host = launcher_host;
        }
        return {c, ""};
    }
    if (purchase_host && !format::is_plain_host(purchase_host->data(), purchase_host->size())) {
        throw usage_error("--purchase-host must be a plain host name (letters, digits, dots, hyphens), not '" +
                          *purchase_host + "'");
    }
    if (allowed_hosts) {
        if (!url_check::is_host_list(*allowed_hosts)) {
            throw usage_error("--allowed-hosts must be host names separated by ';' or ',', or '*', not '" +
                              *allowed_hosts + "'");
        }
        c.allowed_hosts = allowed_hosts;
    } else if (purchase_host) {
        c.allowed_hosts = url_check::hosts_for_purchase_host(*purchase_host);
    }
    return {c, ""};
}

}  // namespace tool
