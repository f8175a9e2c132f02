// Fuzz target: from a command line to the one mode a run performs
// (launcher::argument_text, launcher::entry) over the in-memory platform
// layer, with failing calls.
//
// Input:
//   byte  bit 0: a file is at the path the text names (the source, or the
//         URL file); bit 1: an old URL file is at the target; bit 2: the box
//         answers OK
//   byte  the call that fails (see fault_calls), byte: on which use, byte:
//         how many bytes a failing read or write comes short (1 more)
//   text  the command line, up to its first 0x00
//   rest  the file's content
//
// At most one mode runs; the text is split at its first slash, in place,
// and nothing else of it changes; no file is left open and the platform
// layer is used as its contract says; the target stays as it was or becomes
// the URL file that the source's trailer holds, and no temporary file
// remains; only an address that passes the rules reaches the box and the
// browser.
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "launcher/launcher.h"
#include "tests/support/reference.h"
#include "tests/unit/fake_platform.h"
#include "tests/unit/program_settings.h"
#include "launcher/modes.h"

namespace {

const char* const fault_calls[] = {
    "",       "open_source", "seek_from_end", "read_bytes", "seek_from_start", "create_beside", "write_bytes",
    "commit", "replace"};
const std::string old_link = std::string("http://old.example/link\0", 24);

template <std::size_t n>
const char* pick(const char* const (&names)[n], std::uint8_t byte) {
    return names[byte % n];
}

bool fired(const std::string& call) {
    for (const std::string& name : fake::fired) {
        if (name == call) return true;
    }
    return false;
}

bool called(const std::string& prefix) {
    for (const std::string& call : fake::calls) {
        if (call.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    fake::reset();
    fuzz::context = fuzz::platform_calls;
    std::uint8_t flags = in.byte();
    fake::fail_call = pick(fault_calls, in.byte());
    fake::fail_nth = 1 + in.byte() % 4;
    fake::short_by = 1 + in.byte();
    std::string line = in.text();
    line = line.substr(0, line.find('\0'));
    std::string content = in.rest();
    fake::box_answer = (flags & 4) != 0;

    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    char* text = launcher::argument_text(buffer.data());
    std::size_t offset = reference::argument_text_offset(line);
    FUZZ_CHECK(text == buffer.data() + offset, "the argument text of " + fuzz::show(line) + " starts at " +
                                                   std::to_string(text - buffer.data()) + ", not " +
                                                   std::to_string(offset));
    const std::string argument = text;

    // The files the text names: what the mode finds there.
    std::size_t slash = argument.find('/');
    bool extraction = slash != std::string::npos;
    std::string source = extraction ? argument.substr(0, slash) : argument;
    std::string target = extraction ? argument.substr(slash + 1) : "";
    if (extraction && (flags & 2) != 0) fake::disk[target] = old_link;
    if ((flags & 1) != 0) fake::disk[source] = content;
    const std::map<std::string, std::string> before = fake::disk;

    int status = launcher::entry(buffer.data());
    FUZZ_CHECK(status == 0, "the entry function gave " + std::to_string(status));

    // The command line, split in place at the first slash and nowhere else.
    std::string split = line;
    if (extraction) split[offset + slash] = '\0';
    FUZZ_CHECK(std::string(buffer.data(), line.size()) == split && buffer[line.size()] == '\0',
               "the command line became " + fuzz::show(std::string(buffer.data(), line.size())));

    if (argument.empty()) {
        FUZZ_CHECK(fake::calls.empty(), "an empty argument text ran a mode");
        return 0;
    }
    FUZZ_CHECK(!fake::calls.empty() && fake::calls.front() == "open_source " + source,
               "the mode did not start by opening " + fuzz::show(source));

    FUZZ_CHECK(fake::misuse.empty(), "the platform layer was misused: " + fake::misuse.front());
    FUZZ_CHECK(fake::open_files() == 0, "a file was left open");
    bool failed = !fake::fired.empty();

    if (extraction) {
        FUZZ_CHECK(!called("confirm") && !called("open_url"), "extraction showed the box or opened an address");
        std::optional<std::string> url;
        if (before.count(source)) url = reference::trailer_url(before.at(source).size(), before.at(source));
        std::optional<std::string> was;
        if (before.count(target)) was = before.at(target);
        std::optional<std::string> is;
        if (fake::disk.count(target)) is = fake::disk.at(target);
        std::optional<std::string> made;
        if (url) made = *url + '\0';
        // A target that names no file in a folder ("", "C:/Temp/") cannot
        // be written; the platform layer refuses it.
        bool names_a_file = target.substr(target.rfind('/') + 1) != "";
        if (url && !failed && names_a_file) {
            FUZZ_CHECK(is == made, "the target is not the URL file for " + fuzz::show(*url));
        } else {
            FUZZ_CHECK(is == was, "the target changed");
        }
        for (const auto& file : fake::disk) {
            FUZZ_CHECK(before.count(file.first) || file.first == target, "left behind: " + file.first);
        }
        return 0;
    }

    // Redirect: the box only for a plain web address in the URL file's first
    // 260 bytes, as the read gave them, and the browser only after OK.
    FUZZ_CHECK(!called("create_beside") && !called("replace") && !called("write_bytes"), "redirect wrote a file");
    std::optional<std::string> address;
    if (before.count(source) && !fired("open_source")) {
        const std::string& file = before.at(source);
        int count = int(file.size() < 260 ? file.size() : 260);
        if (fired("read_bytes")) count -= fake::short_by;
        if (count >= 0)
            address = reference::address_in_url_file(file.substr(0, std::size_t(count)), program_settings::allowed_hosts());
    }
    bool boxed = called("confirm");
    FUZZ_CHECK(boxed == address.has_value(), "the box was shown: " + std::to_string(boxed));
    if (boxed) FUZZ_CHECK(fake::box_caption == "Vollversion erwerben", "the box's caption");
    for (const std::string& call : fake::calls) {
        if (call.compare(0, 9, "open_url ") != 0) continue;
        std::string opened = call.substr(9);
        FUZZ_CHECK(reference::web_address(opened).kind == reference::fault::none &&
                       reference::host(opened, program_settings::allowed_hosts()).kind == reference::host_fault::none,
                   "opened " + fuzz::show(opened) + ", which is no plain web address on an allowed host");
        FUZZ_CHECK(boxed && fake::box_answer && address == opened, "opened " + fuzz::show(opened) + " unasked");
    }
    if (boxed && fake::box_answer) FUZZ_CHECK(called("open_url "), "OK opened nothing");
    return 0;
}
