// What one run of trailurl-tool is asked to do, taken from the command line
// before anything else happens.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tool {

struct config;
struct outcome;

// What a command does with its config (jobs.h).
using job = outcome (*)(const config& c);

struct config {
    // The command's job, and whether the job copies a host file, whose
    // progress the driver then shows.
    tool::job job = nullptr;
    bool copies_host_file = false;

    std::string file;                   // link: the template's name
    std::string url;                    // stamp, template, tail, urlfile, link
    std::optional<std::string> output;  // stamp, strip, template, launcher: -o OUT instead of replacing FILE;
                                        // tail: -o OUT instead of standard output

    // stamp, template, tail, show, urlfile: the hosts of the launcher that
    // will read the file, given as a list or as the purchase host it derives
    // from; nothing when neither (or when `launcher` gives them).
    std::optional<std::string> allowed_hosts;

    // stamp, template, tail, show, urlfile: a launcher whose settings block
    // gives the hosts (the driver reads it into allowed_hosts).
    std::optional<std::string> launcher;

    // launcher: the settings to write into FILE, checked as configure checks
    // them, the list in the block's form ("," between hosts, empty for the
    // default); no purchase host: print what FILE holds.
    std::optional<std::string> purchase_host;
    std::string settings_hosts;
    bool drop_signature = false;
    // launcher: the texts file whose texts the box shows (texts_file.h),
    // or no_texts: the built-in German texts again; neither: the texts stay.
    std::optional<std::string> texts;
    bool no_texts = false;

    // show: a warning fails the run, each with its own exit status.
    bool strict = false;

    // link: the file that holds the servers' secret, and how many seconds
    // from now the link is good for (negative: it has expired already).
    std::string secret_file;
    std::int64_t expires = 86400;

    // stamp, urlfile, template: the vendor's private key (a PEM file, as key
    // writes it), which signs the URL.
    std::optional<std::string> sign_key;

    // show: a public key (a PEM file) that checks the trailer's signature.
    std::optional<std::string> public_key;
};

// A command line the tool cannot run; what() says why, in one line.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Either a job to run with its config, or a text to print and end with
// status 0 (--help, --version).
struct command_line {
    std::optional<config> run;
    std::string text;
};

// Parses the arguments (argv[0] is the program). Throws usage_error.
command_line parse_command_line(int argc, const char* const* argv);

}  // namespace tool
