// Fuzz target: the trailer reader and extraction (launcher::read_trailer,
// launcher::extract) over the in-memory platform layer, with sizes up to 2^62,
// failing calls, short reads and a host that another program grows or cuts
// between any two calls.
//
// Input:
//   byte  bit 0: run launcher::extract (else launcher::read_trailer alone);
//         bit 1: an old URL file is at the target
//   byte  the call that fails (0: none; see fault_calls), byte: on which use,
//         byte: how many bytes a failing read or write comes short (1 more)
//   byte  shift, u64 raw: the host starts with (raw >> shift) zero bytes,
//         below 2^62 (a sparse file)
//   text  the host's content after them
//   then one change to the host after each call of the reader that worked,
//   while input lasts:
//   byte  op % 4: 0 none; 1 append a text; 2 cut u16 bytes off the end;
//         3 cut the file to (u64 % (size + 1)) bytes, into the hole too
//
// The reader reads the count, then the URL before it together with the room
// for a signature record before that. What it must give follows from the
// host as it was at each of those steps: the size when it positioned at the
// end, the count's bytes when it read them, the URL's bytes (and a record's)
// when it read them (see expected()).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "format/signed_url.h"
#include "fuzz.h"
#include "tests/support/reference.h"
#include "tests/unit/fake_platform.h"
#include "launcher/modes.h"

namespace {

const std::string host = "Host.dat", target = "Link.dat";
const std::string old_link = std::string("http://old.example/link\0", 24);

const char* const fault_calls[] = {
    "",       "open_source", "seek_from_end", "read_bytes", "seek_from_start", "create_beside", "write_bytes",
    "commit", "replace"};
constexpr int reader_calls = 5;  // the first ones above, up to seek_from_start

// The host at one moment: its hole, then its content.
struct state {
    std::uint64_t hole;
    std::string content;

    std::uint64_t size() const { return hole + content.size(); }

    // The `count` bytes at `position`, or nothing when the file ends before.
    std::optional<std::string> window(std::uint64_t position, std::uint64_t count) const {
        if (position > size() || count > size() - position) return std::nullopt;
        std::string bytes;
        for (std::uint64_t at = position; at < position + count; ++at) {
            bytes += at < hole ? '\0' : content[std::size_t(at - hole)];
        }
        return bytes;
    }
};

state now() { return {fake::holes[host], fake::disk[host]}; }

// The host as the positioning at the end, the count's read and the URL's
// read found it; a step that did not happen, or failed, finds it as it is in
// the end.
struct moments {
    std::optional<state> seek, count, url;
    int reads = 0;
};

// What the reader must give. From the start of the README's trailer: the
// count is the last four bytes at the time of the positioning; the URL is
// the count's number of bytes right before them, "http" first, cut at 0x00.
struct outcome {
    std::optional<std::string> url;  // the URL, cut at its first 0x00
    std::string bytes;               // all L bytes before the count
    std::string record;              // the signature record the URL file gets, or empty
    std::uint64_t count_at = 0;      // where the count lies
    std::uint32_t length = 0;
    bool length_known = false;
};

outcome expected(const moments& m, bool reader_fault) {
    outcome o;
    state end = now();
    const state& at_seek = m.seek ? *m.seek : end;
    if (at_seek.size() < 4) return o;
    o.count_at = at_seek.size() - 4;
    std::optional<std::string> count = (m.count ? *m.count : end).window(o.count_at, 4);
    if (!count) return o;
    o.length = reference::le32(*count);
    o.length_known = true;
    if (reader_fault || o.length > 259 || o.count_at < o.length) return o;
    const state& at_url = m.url ? *m.url : end;
    const std::uint64_t url_at = o.count_at - o.length;
    std::optional<std::string> bytes = at_url.window(url_at, o.length);
    if (!bytes || bytes->compare(0, 4, "http") != 0 || bytes->size() < 4) return o;
    // The room before the URL was read in the same step: up to two records'
    // worth, as much as the file holds there.
    const std::uint64_t room = 2 * format::signature_record_size;
    const std::uint64_t before = url_at < room ? url_at : room;
    std::optional<std::string> ahead = at_url.window(url_at - before, before);
    if (!ahead) return o;
    o.bytes = *bytes;
    o.url = bytes->substr(0, bytes->find('\0'));
    const auto* ahead_bytes = reinterpret_cast<const unsigned char*>(ahead->data());
    if (format::find_trailer_signature(ahead_bytes, ahead->size()) != nullptr) {
        o.record = ahead->substr(ahead->size() - format::signature_record_size);
    }
    return o;
}

// One change to the host, as the input says.
void change_host(fuzz::input& in) {
    switch (in.byte() % 4) {
        case 1:
            fake::disk[host] += in.text();
            break;
        case 2: {
            std::uint64_t cut = in.u16(), size = fake::size_of(host);
            fake::truncate(host, cut < size ? size - cut : 0);
            break;
        }
        case 3:
            fake::truncate(host, in.u64() % (fake::size_of(host) + 1));
            break;
    }
}

bool fired_any(int first, int last) {
    for (const std::string& call : fake::fired) {
        for (int i = first; i < last; ++i) {
            if (call == fault_calls[i]) return true;
        }
    }
    return false;
}

std::ptrdiff_t first_call(const std::string& prefix) {
    for (std::size_t i = 0; i < fake::calls.size(); ++i) {
        if (fake::calls[i].compare(0, prefix.size(), prefix) == 0) return std::ptrdiff_t(i);
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    fake::reset();
    fuzz::context = fuzz::platform_calls;
    std::uint8_t what = in.byte();
    bool run_extract = (what & 1) != 0, had_target = (what & 2) != 0;
    fake::fail_call = fault_calls[in.byte() % (sizeof fault_calls / sizeof *fault_calls)];
    fake::fail_nth = 1 + in.byte() % 4;
    fake::short_by = 1 + in.byte();
    std::uint8_t shift = in.byte();
    fake::holes[host] = (in.u64() >> (shift % 64)) & ((std::uint64_t(1) << 62) - 1);
    fake::disk[host] = in.text();
    if (had_target) fake::disk[target] = old_link;

    // The host changes only while the reader is at work. A step that fails
    // runs no hook, so after it the host stays as that step found it.
    moments m;
    fake::after_call = [&](const std::string& call) {
        if (call == "seek_from_end" && !m.seek) m.seek = now();
        if (call == "read_bytes" && ++m.reads == 1) m.count = now();
        if (call == "read_bytes" && m.reads == 2) m.url = now();
        if (call == "open_source" || call == "seek_from_end" || call == "read_bytes" || call == "seek_from_start") {
            change_host(in);
        }
    };

    std::optional<std::string> got;
    char url[launcher::buffer_size];
    std::memset(url, 'X', sizeof url);
    unsigned char record[launcher::record_size];
    bool has_record = false;
    if (run_extract) {
        launcher::extract(host.c_str(), target.c_str());
    } else if (launcher::read_trailer(host.c_str(), url, record, has_record)) {
        got = std::string(url);
    }
    fake::after_call = nullptr;

    bool reader_fault = fired_any(1, reader_calls);
    outcome want = expected(m, reader_fault);

    FUZZ_CHECK(fake::misuse.empty(), "the platform layer was misused: " + fake::misuse.front());
    FUZZ_CHECK(fake::open_files() == 0, "a file was left open");

    // Nothing but the count, the URL's bytes before it and the room for a
    // signature record before those is read.
    for (const fake::read_range& r : fake::reads) {
        FUZZ_CHECK(r.path == host, "read from " + r.path);
        std::uint64_t from =
            want.length_known && want.length <= want.count_at ? want.count_at - want.length : want.count_at;
        from = from < 2 * format::signature_record_size ? 0 : from - 2 * format::signature_record_size;
        FUZZ_CHECK(r.position >= from && r.position + std::uint64_t(r.count) <= want.count_at + 4,
                   "read " + std::to_string(r.count) + " bytes at " + std::to_string(r.position) +
                       ", outside the trailer that ends at " + std::to_string(want.count_at + 4));
    }

    if (!run_extract) {
        FUZZ_CHECK(got == want.url, "read_trailer gave " + (got ? fuzz::show(*got) : "no URL") + ", not " +
                                        (want.url ? fuzz::show(*want.url) : "no URL"));
        if (got) {
            FUZZ_CHECK(std::memcmp(url, want.bytes.data(), want.bytes.size()) == 0 && url[want.bytes.size()] == '\0',
                       "the URL buffer does not hold the trailer's bytes and a NUL");
            FUZZ_CHECK(has_record == !want.record.empty() &&
                           (!has_record || std::memcmp(record, want.record.data(), want.record.size()) == 0),
                       has_record ? "read_trailer gave a signature record the trailer does not hold"
                                  : "read_trailer lost the trailer's signature record");
        }
        return 0;
    }

    // Extraction: the target becomes the URL file when every step worked,
    // and is as it was otherwise; it is touched only after the trailer
    // passed, once the source is closed; no temporary file remains.
    bool writer_fault = fired_any(reader_calls, sizeof fault_calls / sizeof *fault_calls);
    std::ptrdiff_t created = first_call("create_beside");
    if (!want.url) {
        FUZZ_CHECK(created < 0, "the target's folder was touched for a trailer that is not accepted");
    } else {
        FUZZ_CHECK(created >= 0, "an accepted trailer was not written");
        std::ptrdiff_t closed = first_call("close_file");
        FUZZ_CHECK(closed >= 0 && closed < created, "the source was still open when the target was written");
    }
    if (want.url && !writer_fault) {
        FUZZ_CHECK(fake::disk.count(target) && fake::disk[target] == *want.url + '\0' + want.record,
                   "the target is not the URL file for " + fuzz::show(*want.url));
        FUZZ_CHECK(reference::is_url_file(fake::disk[target].substr(0, want.url->size() + 1)), "the target is no URL file");
    } else if (had_target) {
        FUZZ_CHECK(fake::disk.count(target) && fake::disk[target] == old_link, "the old target changed");
    } else {
        FUZZ_CHECK(fake::disk.count(target) == 0, "a target was made");
    }
    FUZZ_CHECK(fake::disk.size() == 1 + fake::disk.count(target), "a temporary file was left behind");
    return 0;
}
