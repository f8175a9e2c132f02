#include "tool/config.h"

#include <CLI/CLI.hpp>

#ifndef TRAILURL_VERSION
#error "the build sets TRAILURL_VERSION, the project's version"
#endif

namespace tool {

command_line parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"Writes, shows and removes the URL trailer that trailurl reads from the end of a file.",
                 "trailurl-tool"};
    app.set_version_flag("--version", "trailurl-tool " TRAILURL_VERSION);
    app.require_subcommand(1, 1);
    app.footer(
        "Exit status: 0 done; 1 show or strip found no trailer (nothing written); 2 a usage error or any "
        "failure (nothing written).\nRun 'trailurl-tool COMMAND --help' for the options of a command.");

    config c;
    CLI::App* stamp = app.add_subcommand("stamp", "Write URL as FILE's trailer, replacing one it carries.");
    stamp->add_option("-o,--output", c.output, "Write the result to OUT and leave FILE as it was.")->option_text("OUT");
    stamp->add_option("FILE", c.file, "The host file: a signed or unsigned PE, a ZIP archive or any file.")
        ->required();
    stamp->add_option("URL", c.url, "The address: http:// or https://, at most 259 bytes of printable ASCII.")
        ->required();

    CLI::App* show = app.add_subcommand("show", "Print the URL that extraction mode would take from FILE.");
    show->add_option("FILE", c.file, "The host file.")->required();

    CLI::App* strip = app.add_subcommand("strip", "Remove FILE's trailer.");
    strip->add_option("-o,--output", c.output, "Write the result to OUT and leave FILE as it was.")->option_text("OUT");
    strip->add_option("FILE", c.file, "The host file.")->required();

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

    c.job = stamp->parsed() ? command::stamp : show->parsed() ? command::show : command::strip;
    return {c, ""};
}

}  // namespace tool
