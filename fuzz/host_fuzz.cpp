// Fuzz target: trailurl-tool's host planning (host_file::plan_stamp,
// host_file::plan_strip, host_file::plan_template, host_file::inspect) over arbitrary bytes and sizes: signed
// and unsigned PE files, ZIP archives, anything.
//
// Input:
//   byte  bit 0: the URL as the input gives it (else made into an address
//         on the build's purchase host); bit 1: zeros between head and tail
//   text  the URL
//   byte  shift, u64 raw: with bit 1, (raw >> shift) zero bytes, below 2^62
//   text  the file's first bytes
//   rest  the file's last bytes
//
// A job fails only with a reason (tool::failure), never a crash, a sanitizer
// report or another exception. What show reports is what extraction takes.
// When stamp takes a URL that passes the launcher's rule, its output ends
// with the trailer, show gives the URL, the launcher extracts it and redirect
// opens it when the build allows its host, stamping it again changes nothing,
// and strip gives the input back byte for byte when it carried no trailer (or
// what strip of the input gives, when that was a stamp no longer last).
// template of it gives a file that reads as a template, whose copy for
// another URL differs only in its last K bytes and strips the same way.
#include <optional>
#include <string>

#include "format/trailer.h"
#include "fuzz.h"
#include "launcher/modes.h"
#include "sparse.h"
#include "tests/support/reference.h"
#include "tests/unit/fake_platform.h"
#include "tests/unit/program_settings.h"
#include "tool/error.h"
#include "tool/formats/host_file.h"
#include "tool/formats/zip.h"
#include "tool/url_check.h"

namespace url_check = tool::url_check;
namespace host_file = tool::host_file;

namespace {

// The bytes of an address on the purchase host, from any bytes.
std::string openable(const std::string& bytes) {
    static const std::string safe =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?#%[]";
    std::string url = "https://www.example.com/";
    for (unsigned char c : bytes) url += safe[c % safe.size()];
    return url.substr(0, format::max_url_length);
}

// What the launcher does with the file: the URL file that extraction writes,
// or nothing. Its platform sees the file's last bytes after a hole.
std::optional<std::string> launcher_extracts(const fuzz::sparse_file& file) {
    fake::reset();
    std::string end = file.last(1024);
    fake::holes["Host.dat"] = file.size() - end.size();
    fake::disk["Host.dat"] = end;
    launcher::extract("Host.dat", "Link.dat");
    FUZZ_CHECK(fake::misuse.empty() && fake::open_files() == 0, "extraction misused the platform");
    if (fake::disk.count("Link.dat") == 0) return std::nullopt;
    return fake::disk["Link.dat"];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    fuzz::context = nullptr;
    std::uint8_t flags = in.byte();
    std::string given = in.text();
    std::string url = (flags & 1) != 0 ? given : openable(given);
    std::uint8_t shift = in.byte();
    std::uint64_t raw = in.u64();
    std::uint64_t hole = (flags & 2) != 0 ? (raw >> (shift % 64)) & ((std::uint64_t(1) << 62) - 1) : 0;
    std::string head = in.text();
    fuzz::sparse_file file(head);
    file.resize(head.size() + hole);
    file.write(file.size(), in.rest());
    tool::reader input = fuzz::reader_of(file);

    // show: the URL that extraction takes, or none.
    std::optional<std::string> carried = reference::trailer_url(file.size(), file.last(263));
    std::optional<std::string> extracted = launcher_extracts(file);
    FUZZ_CHECK(extracted == (carried ? std::optional<std::string>(*carried + '\0') : std::nullopt),
               "the launcher extracts other than the trailer");
    if (std::optional<host_file::report> report =
            fuzz::attempt<tool::failure>("inspect", [&] { return host_file::inspect(input); })) {
        FUZZ_CHECK(report->url == carried, "show reports " + (report->url ? fuzz::show(*report->url) : "none") +
                                               " where extraction takes " + (carried ? fuzz::show(*carried) : "none"));
        FUZZ_CHECK(report->url || !report->why_none.empty(), "show gives no reason for no URL");
    }

    // strip of the input: whatever it does, the file gets shorter.
    std::optional<std::optional<host_file::plan>> stripped =
        fuzz::attempt<tool::failure>("plan_strip", [&] { return host_file::plan_strip(input); });
    if (stripped && *stripped) {
        FUZZ_CHECK(carried.has_value() || (*stripped)->what == host_file::kind::signed_pe ||
                       (*stripped)->what == host_file::kind::signed_msi,
                   "strip took a trailer from a "
                   "file that carries none");
        FUZZ_CHECK(fuzz::apply(file, (*stripped)->change).size() < file.size(), "strip did not shorten the file");
    }

    // stamp, as the job does it: the URL is checked before the file is read.
    if (!url_check::why_not_opened(url).empty()) return 0;
    std::optional<host_file::plan> plan =
        fuzz::attempt<tool::failure>("plan_stamp", [&] { return host_file::plan_stamp(input, url); });
    if (!plan) return 0;
    fuzz::sparse_file stamped = fuzz::apply(file, plan->change);
    tool::reader output = fuzz::reader_of(stamped);

    // A template keeps its slot: the URL padded to 259 bytes.
    std::string trailer = host_file::template_tail_size(input) != 0
                              ? host_file::encode_trailer(url + std::string(format::max_url_length - url.size(), '\0'))
                              : host_file::encode_trailer(url);
    FUZZ_CHECK(stamped.last(trailer.size()) == trailer, "the stamped file does not end with the trailer");
    std::optional<host_file::report> shown = fuzz::attempt<tool::failure>("inspect", [&] { return host_file::inspect(output); });
    FUZZ_CHECK(shown && shown->url == url, "show does not give the URL of the stamped file");
    FUZZ_CHECK(launcher_extracts(stamped) == url + '\0', "the launcher does not extract the stamped URL");

    // The URL file it wrote, opened: the box and the browser for an address
    // on an allowed host.
    fake::box_answer = true;
    launcher::redirect("Link.dat");
    bool opens = reference::address_in_url_file(url + '\0', program_settings::allowed_hosts()).has_value();
    FUZZ_CHECK((fake::calls.back() == "open_url " + url) == opens, "redirect of the stamped URL");

    std::optional<host_file::plan> again =
        fuzz::attempt<tool::failure>("plan_stamp", [&] { return host_file::plan_stamp(output, url); });
    FUZZ_CHECK(again, "stamp refuses its own output (" + stamped.describe() + ")");
    FUZZ_CHECK(fuzz::apply(stamped, again->change) == stamped,
               "stamping the same URL again changed the file (" + stamped.describe() + ")");

    std::optional<std::optional<host_file::plan>> unstamped =
        fuzz::attempt<tool::failure>("plan_strip", [&] { return host_file::plan_strip(output); });
    FUZZ_CHECK(unstamped && *unstamped, "strip finds no trailer in the stamped file");
    fuzz::sparse_file restored = fuzz::apply(stamped, (*unstamped)->change);
    // A signed PE can hold a stamp of ours that is not last (it was signed
    // again after it was stamped): then strip after stamp gives what strip
    // gives of the input.
    if (!carried && stripped && *stripped) {
        FUZZ_CHECK(restored == fuzz::apply(file, (*stripped)->change), "strip after stamp differs from strip");
    } else if (!carried) {
        FUZZ_CHECK(restored == file,
                   "strip after stamp gives " + restored.describe() + ", not the input's " + file.describe());
    }

    // template, of the input: it ends with the slot and reads as a
    // template, balanced when it is a signed PE; a copy for another URL is
    // its first N - K bytes and K new ones; strip of the copy gives what
    // strip after stamp gave.
    std::optional<host_file::plan> made =
        fuzz::attempt<tool::failure>("plan_template", [&] { return host_file::plan_template(input, url); });
    if (!made) return 0;
    fuzz::sparse_file made_file = fuzz::apply(file, made->change);
    tool::reader made_reader = fuzz::reader_of(made_file);
    const std::string slot_end = host_file::encode_trailer(url + std::string(format::max_url_length - url.size(), '\0'));
    FUZZ_CHECK(made_file.last(slot_end.size()) == slot_end, "the template does not end with the URL's slot");
    std::size_t k = host_file::template_tail_size(made_reader);
    FUZZ_CHECK(k == (made->what == host_file::kind::signed_pe ? 265u : 263u),
               "the template reads as one with K = " + std::to_string(k));
    std::optional<host_file::report> made_shown =
        fuzz::attempt<tool::failure>("inspect", [&] { return host_file::inspect(made_reader); });
    FUZZ_CHECK(made_shown && made_shown->url == url && made_shown->template_tail == k,
               "show does not give the template's URL and K");

    const std::string second = "https://www.example.com/copy";
    std::optional<host_file::plan> copy =
        fuzz::attempt<tool::failure>("plan_stamp", [&] { return host_file::plan_stamp(made_reader, second); });
    FUZZ_CHECK(copy, "stamp refuses a template that template made (" + made_file.describe() + ")");
    FUZZ_CHECK(copy->change.keep == made_file.size() - k && copy->change.patches.empty() &&
                   copy->change.tail.size() == k,
               "the copy of a template is not its first N - K bytes and K new ones");
    fuzz::sparse_file copy_file = fuzz::apply(made_file, copy->change);
    std::optional<std::optional<host_file::plan>> copy_stripped =
        fuzz::attempt<tool::failure>("plan_strip", [&] { return host_file::plan_strip(fuzz::reader_of(copy_file)); });
    FUZZ_CHECK(copy_stripped && *copy_stripped, "strip finds no trailer in a copy of a template");
    FUZZ_CHECK(fuzz::apply(copy_file, (*copy_stripped)->change) == restored,
               "strip of a copy of a template differs from strip after stamp");
    return 0;
}
