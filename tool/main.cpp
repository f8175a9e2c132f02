// trailurl-tool: writes, shows and strips the URL trailers that trailurl
// reads. The driver parses the command line, runs one job and is the only
// part that prints: each failure is one line, "trailurl-tool: FILE: reason".
#include <exception>
#include <string>

#include "platform/tool_os.h"
#include "tool/config.h"
#include "tool/jobs.h"

namespace {

constexpr int status_failure = 2;
const std::string program = "trailurl-tool: ";

void say(const std::string& line) { platform::io::print_error(program + line + "\n"); }

tool::outcome run(const tool::config& c) {
    switch (c.command) {
        case tool::command::stamp:
            return tool::stamp(c);
        case tool::command::show:
            return tool::show(c);
        case tool::command::strip:
            return tool::strip(c);
        case tool::command::make_template:
            return tool::make_template(c);
        case tool::command::tail:
            return tool::tail(c);
        case tool::command::launcher:
            return tool::launcher(c);
        case tool::command::url_file:
            return tool::url_file(c);
    }
    return {status_failure, "", {"unknown command"}};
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
        tool::outcome result = run(c);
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
