// Fuzz target: the rule for web addresses (format::check_web_address,
// format::is_web_address, and the vendor tool's wording of it,
// address::fault) and redirect mode (url::redirect) over the in-memory
// platform layer.
//
// Input:
//   byte  bit 0: the URL file exists; bit 1: the box answers OK
//   byte  the call that fails (0 none, 1 open_source, 2 read_bytes), byte:
//         how many bytes a failing read comes short (1 more)
//   u16   how many of the bytes is_web_address is given: this % (size + 2), less 1
//   rest  the bytes: the text for the rule and the URL file's content
//
// The rule gives the fault and its position as the README words it; the box
// is shown only when the bytes that the read gave hold a plain web address
// before their first 0x00; only that address reaches the browser, and only
// after OK.
#include <optional>
#include <string>
#include <vector>

#include "format/trailer.h"
#include "fuzz.h"
#include "reference.h"
#include "tests/unit/fake_platform.h"
#include "tool/address.h"
#include "url/url.h"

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
    FUZZ_CHECK(web == (count > 0 && reference::address_in_url_file(bytes.substr(0, std::size_t(count)))),
               "is_web_address of " + std::to_string(count) + " bytes gave " + std::to_string(web));

    // The tool refuses exactly what the launcher would not open, and names
    // the byte at fault, counted from 1.
    std::string why = address::fault(bytes);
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
    url::redirect(path.c_str());

    FUZZ_CHECK(fake::misuse.empty(), "the platform layer was misused: " + fake::misuse.front());
    FUZZ_CHECK(fake::open_files() == 0, "a file was left open");
    std::optional<std::string> address;
    bool opened = (flags & 1) != 0 && (fake::fired.empty() || fake::fired.front() != "open_source");
    if (opened) {
        int read = int(bytes.size() < 260 ? bytes.size() : 260);
        if (!fake::fired.empty()) read -= fake::short_by;
        if (read >= 0) address = reference::address_in_url_file(bytes.substr(0, std::size_t(read)));
    }

    std::vector<std::string> calls = {"open_source " + path};
    if (opened) calls.insert(calls.end(), {"read_bytes 260", "close_file"});
    if (address) calls.push_back("confirm");
    if (address && fake::box_answer) calls.push_back("open_url " + *address);
    std::string list;
    for (const std::string& call : calls) list += "\n  " + fuzz::show(call);
    FUZZ_CHECK(fake::calls == calls, "redirect did not make just these calls:" + list);
    if (address) {
        FUZZ_CHECK(fake::box_caption == url::confirm_caption && fake::box_text == url::confirm_text,
                   "the box's caption or text");
    }
    return 0;
}
