// trailurl-tool: writes, shows and strips the URL trailers that trailurl
// reads. The driver parses the command line, runs one job and is the only
// part that prints: each failure is one line, "trailurl-tool: FILE: reason".
#include <chrono>
#include <exception>
#include <string>

#include "platform/tool_os.h"
#include "tool/config.h"
#include "tool/jobs.h"

namespace {

constexpr int status_failure = 2;
const std::string program = "trailurl-tool: ";

// Progress of a long copy, on a terminal only: one line that each report
// rewrites in place ("\r"), shown once a copy has taken a second, at most
// five times a second, and wiped when the copy ends or a message follows.
namespace progress {

using clock = std::chrono::steady_clock;
std::string file;
clock::time_point started, shown_at;
std::size_t shown = 0;  // the length of the line on the terminal; 0 when none is

void wipe() {
    if (shown == 0) return;
    platform::io::print_error("\r" + std::string(shown, ' ') + "\r");
    shown = 0;
}

void report(std::uint64_t done, std::uint64_t total) {
    const clock::time_point now = clock::now();
    if (done == 0) started = now;
    if (done >= total) return wipe();
    if (now - started < std::chrono::seconds(1)) return;
    if (shown != 0 && now - shown_at < std::chrono::milliseconds(200)) return;
    shown_at = now;
    std::string line = program + file + ": copying " + std::to_string(done >> 20) + " of " +
                       std::to_string(total >> 20) + " MiB (" + std::to_string(done * 100 / total) + "%)";
    const std::size_t length = line.size();
    if (line.size() < shown) line += std::string(shown - line.size(), ' ');
    platform::io::print_error("\r" + line);
    shown = length;
}

}  // namespace progress

void say(const std::string& line) {
    progress::wipe();
    platform::io::print_error(program + line + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    tool::command_line line;
    try {
        line = tool::parse_command_line(argc, argv);
    } catch (const std::exception& e) {
        say(e.what());
        return status_failure;
    }

    try {
        if (!line.run) {
            platform::io::print_out(line.text);
            return 0;
        }
        tool::config& c = *line.run;
        // The hosts that --launcher names, from the launcher itself.
        if (c.launcher) c.allowed_hosts = tool::launcher_hosts(*c.launcher);
        if (c.copies_host_file && platform::io::error_is_terminal()) {
            progress::file = c.file;
            platform::io::set_copy_progress(progress::report);
        }
        tool::outcome result = c.job(c);
        for (const std::string& note : result.notes) say(c.file + ": " + note);
        platform::io::print_out(result.out);
        return result.status;
    } catch (const platform::io::io_error& e) {
        say(e.path + ": " + e.what());
    } catch (const std::exception& e) {
        say(line.run ? line.run->file + ": " + e.what() : std::string(e.what()));
    }
    return status_failure;
}
