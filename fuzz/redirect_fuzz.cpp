// Fuzz target: the rule for web addresses (format::check_web_address,
// format::is_web_address, and the vendor tool's wording of it,
// url_check::why_not_opened) and redirect mode (launcher::redirect) over the in-memory
// platform layer.
//
// Input:
//   byte  bit 0: the URL file exists; bit 1: the box answers OK
//   byte  the call that fails (0 none, 1 open_source, 2 read_bytes), byte:
//         how many bytes a failing read comes short (1 more)
//   u16   how many of the bytes is_web_address is given: this % (size + 2), less 1
//   text  a list of allowed hosts for the host rule (not the build's)
//   rest  the bytes: the text for the rules and the URL file's content
//
// The rules give the fault and its position as the README and
// format/address.h word them; the box is shown only when the bytes that the
// read gave hold a plain web address before their first 0x00, on a host
// that the build allows; only that address reaches the browser, and only
// after OK.
#include <optional>
#include <string>
#include <vector>

#include "format/address.h"
#include "fuzz.h"
#include "launcher/modes.h"
#include "tests/support/reference.h"
#include "tests/unit/fake_platform.h"
#include "tests/unit/program_settings.h"
#include "tool/url_check.h"

namespace url_check = tool::url_check;

namespace {

reference::fault kind_of(format::address_fault fault) {
    switch (fault) {
        case format::address_fault::none:
            return reference::fault::none;
        case format::address_fault::no_scheme:
            return reference::fault::no_scheme;
        case format::address_fault::nothing_after_scheme:
            return reference::fault::nothing_after_scheme;
        case format::address_fault::bad_byte:
            return reference::fault::bad_byte;
    }
    fuzz::broken(__FILE__, __LINE__, "an address fault that is none of the four");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    fake::reset();
    fuzz::context = fuzz::platform_calls;
    std::uint8_t flags = in.byte();
    const char* const faults[] = {"", "open_source", "read_bytes"};
    fake::fail_call = faults[in.byte() % 3];
    fake::short_by = 1 + in.byte();
    std::uint16_t given = in.u16();
    std::string list = in.text();
    list = list.substr(0, list.find('\0'));
    const std::string bytes = in.rest();

    // The rule itself, over all the bytes.
    reference::verdict want = reference::web_address(bytes);
    format::address_check got = format::check_web_address(bytes.data(), bytes.size());
    FUZZ_CHECK(kind_of(got.fault) == want.kind, "the rule's verdict on " + fuzz::show(bytes));
    FUZZ_CHECK(got.position == want.position, "the rule places the fault in " + fuzz::show(bytes) + " at " +
                                                  std::to_string(got.position) + ", not " +
                                                  std::to_string(want.position));

    int count = int(given % (bytes.size() + 2)) - 1;
    bool web = format::is_web_address(bytes.data(), count);
    FUZZ_CHECK(web == (count > 0 && reference::address_in_url_file(bytes.substr(0, std::size_t(count)), "*")),
               "is_web_address of " + std::to_string(count) + " bytes gave " + std::to_string(web));

    // The host rule, for a plain web address: its form alone, and against
    // the list. The form's verdict is the list's for a list that takes every
    // well-formed host.
    if (want.kind == reference::fault::none) {
        reference::host_verdict host = reference::host(bytes, list);
        format::host_check checked = format::check_allowed_host(bytes.data(), bytes.size(), list.c_str());
        FUZZ_CHECK(int(checked.fault) == int(host.kind) && checked.position == host.position,
                   "the host rule on " + fuzz::show(bytes) + " against " + fuzz::show(list) + " gives " +
                       std::to_string(int(checked.fault)) + " at " + std::to_string(checked.position));
        reference::host_verdict form = reference::host(bytes, "");
        format::host_check formed = format::check_host_form(bytes.data(), bytes.size());
        bool well_formed = form.kind == reference::host_fault::not_allowed;
        FUZZ_CHECK(well_formed ? formed.fault == format::host_fault::none
                               : int(formed.fault) == int(form.kind) && formed.position == form.position,
                   "the host's form in " + fuzz::show(bytes) + " gives " + std::to_string(int(formed.fault)) + " at " +
                       std::to_string(formed.position));
        if (bytes.size() <= 259) {
            FUZZ_CHECK(url_check::why_host_not_opened(bytes, list).empty() == (host.kind == reference::host_fault::none),
                       "the tool's host verdict on " + fuzz::show(bytes) + " against " + fuzz::show(list));
        }
    }

    // The tool refuses exactly what the launcher would not open, and names
    // the byte at fault, counted from 1.
    std::string why = url_check::why_not_opened(bytes);
    FUZZ_CHECK(why.empty() == (bytes.size() <= 259 && want.kind == reference::fault::none),
               "the tool's verdict on " + fuzz::show(bytes) + ": " + fuzz::show(why));
    if (bytes.size() <= 259 && (want.kind == reference::fault::bad_byte ||
                                (want.kind == reference::fault::no_scheme && want.position < bytes.size()))) {
        FUZZ_CHECK(why.find("byte " + std::to_string(want.position + 1) + " is") != std::string::npos,
                   "the tool names the wrong byte: " + fuzz::show(why));
    }

    // Redirect mode over a URL file that holds the bytes.
    const std::string path = "Link.dat";
    if ((flags & 1) != 0) fake::disk[path] = bytes;
    fake::box_answer = (flags & 2) != 0;
    launcher::redirect(path.c_str());

    FUZZ_CHECK(fake::misuse.empty(), "the platform layer was misused: " + fake::misuse.front());
    FUZZ_CHECK(fake::open_files() == 0, "a file was left open");
    std::optional<std::string> address;
    bool opened = (flags & 1) != 0 && (fake::fired.empty() || fake::fired.front() != "open_source");
    if (opened) {
        int read = int(bytes.size() < 260 ? bytes.size() : 260);
        if (!fake::fired.empty()) read -= fake::short_by;
        if (read >= 0) address = reference::address_in_url_file(bytes.substr(0, std::size_t(read)), program_settings::allowed_hosts());
    }

    std::vector<std::string> calls = {"open_source " + path};
    if (opened) calls.insert(calls.end(), {"read_bytes 260", "close_file"});
    if (address) calls.push_back("confirm left_to_right");
    if (address && fake::box_answer) calls.push_back("open_url " + *address);
    std::string listed;
    for (const std::string& call : calls) listed += "\n  " + fuzz::show(call);
    FUZZ_CHECK(fake::calls == calls, "redirect did not make just these calls:" + listed);
    if (address) {
        FUZZ_CHECK(fake::box_caption == launcher::confirm_caption && fake::box_text == program_settings::confirm_text(),
                   "the box's caption or text");
    }
    return 0;
}
