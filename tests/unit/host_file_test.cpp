// Host-file planning (tool/formats/host_file.h) over files held in memory: which
// kind each file is taken for, in which order, what stamp, strip and show
// make of it, and each refusal with its exact reason.
#include "tool/formats/host_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/signed_url.h"
#include "format/slot.h"
#include "helpers.h"
#include "pe_fixture.h"
#include "tool/error.h"
#include "tool/formats/zip.h"

namespace host_file = tool::host_file;
namespace zip = tool::zip;

namespace {

using namespace pe_fixture;
using host_file::kind;

const std::string url = "https://www.example.com/buy";
const std::string other_url = "https://www.example.com/other";

// A file of `size` bytes: `head` at its start, `end` at its end, zeros
// between; a read must stay inside it.
tool::reader reader_of(const std::string& head, std::uint64_t size, const std::string& end = "") {
    return {size, [head, size, end](std::uint64_t offset, std::size_t count) {
                EXPECT_LE(offset + count, size) << "a read past the end";
                std::string out(count, '\0');
                for (std::size_t i = 0; i < count; ++i) {
                    std::uint64_t at = offset + i;
                    if (at < head.size()) out[i] = head[std::size_t(at)];
                    if (at >= size - end.size()) out[i] = end[std::size_t(at - (size - end.size()))];
                }
                return out;
            }};
}

tool::reader reader_of(const std::string& file) { return reader_of(file, file.size()); }

// A ZIP end-of-central-directory record that ends the file, with `comment`.
std::string end_record(const std::string& comment) {
    return std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) +
           le(comment.size(), 2) + comment;
}

std::string archive(const std::string& comment = "") { return "entries and directory" + end_record(comment); }

std::string signed_exe() { return make_pe(table_of(pkcs7({}))).bytes; }

// A PE file whose Security directory is empty.
std::string unsigned_exe() {
    pe_file f = make_pe("");
    put_le(f.bytes, f.security_entry, 0, 4);
    return f.bytes;
}

// A plain file that starts like a PE and whose PE header would lie in the
// trailer: its "P" ends the URL and the count's 0x45 0 0 0 follows, "PE\0\0".
std::string headers_in_the_trailer(const std::string& with_url) {
    std::string file(0x40, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    put_le(file, 0x3C, file.size() + with_url.size() - 1, 4);
    return file;
}
const std::string url_of_69 = "https://www.example.com/" + std::string(44, 'a') + "P";

const char unsigned_warning[] =
    "warning: this PE file is not signed; signing it after stamping puts the signature after the trailer, "
    "which hides the trailer: sign first, then stamp";

struct stamp_case {
    const char* name;
    std::string file;
    std::string url;
    kind what;
    std::string expected;  // the whole output
    std::vector<std::string> warnings;
};
void PrintTo(const stamp_case& row, std::ostream* out) { helpers::print_row(row, out); }

std::vector<stamp_case> stamp_cases() {
    const std::string signed_file = signed_exe();
    return {
        {"plain", "installer bytes", url, kind::plain, "installer bytes" + trailer(url), {}},
        {"empty", "", url, kind::plain, trailer(url), {}},
        {"plain with a trailer, replaced", "installer bytes" + trailer(other_url), url, kind::plain,
         "installer bytes" + trailer(url), {}},
        // The trailer ends the archive's comment, which counts it.
        {"archive", archive(), url, kind::zip, "entries and directory" + end_record(trailer(url)), {}},
        {"archive with a comment", archive("vendor's comment"), url, kind::zip,
         "entries and directory" + end_record("vendor's comment" + trailer(url)), {}},
        {"archive with its trailer in the comment", archive("c" + trailer(other_url)), url, kind::zip,
         "entries and directory" + end_record("c" + trailer(url)), {}},
        // A trailer appended by hand after the archive goes into the comment.
        {"archive with a trailer appended by hand", archive("c") + trailer(other_url), url, kind::zip,
         "entries and directory" + end_record("c" + trailer(url)), {}},
        {"unsigned PE", unsigned_exe(), url, kind::unsigned_pe, unsigned_exe() + trailer(url), {unsigned_warning}},
        // An unsigned self-extracting archive is an archive first.
        {"unsigned PE that is an archive", unsigned_exe() + end_record(""), url, kind::zip,
         unsigned_exe() + end_record(trailer(url)), {unsigned_warning}},
    };
}

class PlanStampRows : public testing::TestWithParam<stamp_case> {};

TEST_P(PlanStampRows, EachKindInItsOrder) {
    const stamp_case& c = GetParam();
    host_file::plan plan = host_file::plan_stamp(reader_of(c.file), c.url);
    EXPECT_EQ(plan.what, c.what);
    EXPECT_EQ(applied(c.file, plan.change), c.expected);
    EXPECT_EQ(plan.warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlanStampRows, testing::ValuesIn(stamp_cases()), helpers::named_row());

// A signed PE is one first, whatever else it is: the trailer goes inside the
// signature and ends the file, and one appended after the signature by hand
// goes.
TEST(PlanStamp, SignedPeKeepsTheTrailerInsideItsSignature) {
    const std::string file = signed_exe();
    for (const std::string& input : {file, file + trailer(other_url)}) {
        host_file::plan plan = host_file::plan_stamp(reader_of(input), url);
        SCOPED_TRACE(input.size());
        EXPECT_EQ(plan.what, kind::signed_pe);
        const std::string out = applied(input, plan.change);
        EXPECT_EQ(out.substr(out.size() - trailer(url).size()), trailer(url));
        // The Security directory now covers the file up to its end.
        const tool::pe::pe_layout pe = tool::pe::read_pe(out.substr(0, 4096), out.size());
        EXPECT_EQ(std::uint64_t(pe.table_offset) + pe.table_size, out.size());
        EXPECT_EQ(host_file::find_trailer(reader_of(out))->url, url);
        if (input.size() == file.size() + trailer(other_url).size()) {
            EXPECT_EQ(plan.warnings, std::vector<std::string>{"warning: removed the trailer that followed the signature"});
        } else {
            EXPECT_TRUE(plan.warnings.empty());
        }
    }
}

// 64 bytes that stand for a signature: planning never checks one.
std::string signature_of(unsigned char seed) {
    std::string signature(format::signature_size, '\0');
    for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<char>(seed + i);
    return signature;
}

// The record that holds `signature`.
std::string record_of(const std::string& signature) {
    unsigned char record[format::signature_record_size];
    format::encode_signature_record(reinterpret_cast<const unsigned char*>(signature.data()), record);
    return std::string(reinterpret_cast<const char*>(record), sizeof record);
}

// A signed template holds its URL's record before the URL; a copy takes its
// own signature in place of the template's (and a signed PE's balance with
// it), or is refused without one, as a template of the first version is
// refused one.
TEST(PlanTemplate, SignedSlotTakesEachCopysSignature) {
    for (const std::string& file : {std::string("installer bytes"), signed_exe()}) {
        SCOPED_TRACE(file.size());
        const std::string own = signature_of(1), copy = signature_of(2);
        const std::string made = applied(file, host_file::plan_template(reader_of(file), url, own).change);
        const std::string end = made.substr(made.size() - format::signed_slot_size);
        EXPECT_EQ(end.substr(18, 80), record_of(own));
        EXPECT_EQ(host_file::template_tail_size(reader_of(made)), file.size() > 100 ? 345u : 343u);

        const std::string stamped = applied(made, host_file::plan_stamp(reader_of(made), other_url, copy).change);
        ASSERT_EQ(stamped.size(), made.size());
        EXPECT_EQ(stamped.substr(stamped.size() - 343, 80), record_of(copy));
        EXPECT_EQ(host_file::find_trailer(reader_of(stamped))->url, other_url);
        const std::size_t k = host_file::template_tail_size(reader_of(made));
        EXPECT_EQ(stamped.substr(0, stamped.size() - k), made.substr(0, made.size() - k));

        try {
            host_file::plan_stamp(reader_of(made), other_url);
            ADD_FAILURE() << "a signed template stamped without a signature";
        } catch (const tool::failure& e) {
            EXPECT_STREQ(e.what(), "the template is signed: its copies need --sign-key with the vendor's key");
        }
        const std::string plain = applied(file, host_file::plan_template(reader_of(file), url).change);
        try {
            host_file::plan_stamp(reader_of(plain), other_url, copy);
            ADD_FAILURE() << "a signature stamped into a template of the first version";
        } catch (const tool::failure& e) {
            EXPECT_STREQ(e.what(), "the template has no room for a signature: make it again with template --sign-key");
        }
    }
}

struct refusal_case {
    const char* name;
    tool::reader file;
    std::string url;
    std::string reason;
};
void PrintTo(const refusal_case& row, std::ostream* out) { helpers::print_row(row, out); }

std::vector<refusal_case> refusal_cases() {
    const std::string file = signed_exe();
    const pe_file huge = make_pe(table_of(pkcs7({})));
    std::string claims_huge_table = huge.bytes;
    put_le(claims_huge_table, huge.security_entry + 4, 0x2000000, 4);
    const std::uint64_t huge_size = get_le32(claims_huge_table, huge.security_entry) + std::uint64_t(0x2000000);

    std::string comment_near_full(0xFFFF - 10, 'c');
    std::string end_record_ahead = "data" + end_record("").substr(0, 20) + le(trailer(url).size(), 2);

    return {
        {"signed PE with bytes after its signature", reader_of(file + "tail bytes"), url,
         "certificate table is not at end of file"},
        // A signed PE first, even when its end reads as an archive's.
        {"signed PE followed by an end record", reader_of(file + end_record("")), url,
         "certificate table is not at end of file"},
        {"signed PE whose table would be read whole past 16 MiB",
         reader_of(claims_huge_table.substr(0, huge.security_entry + 8), huge_size), url,
         "certificate table is larger than 16 MiB"},
        {"archive whose comment would pass 65,535 bytes", reader_of(archive(comment_near_full)), url,
         "archive comment would be " + std::to_string(comment_near_full.size() + trailer(url).size()) +
             " bytes long; at most 65535 fit"},
        {"file whose end would read as an end record", reader_of(end_record_ahead), url,
         "the file's last bytes read as a ZIP archive's end record once the trailer follows them, so that strip "
         "could not give the file back"},
        {"archive whose comment holds another end record once stamped",
         reader_of(archive(end_record_ahead.substr(4))), url,
         "the archive's comment holds what reads as another end record once the trailer follows it, so that strip "
         "could not give the archive back"},
        {"file whose PE headers would lie in the trailer", reader_of(headers_in_the_trailer(url_of_69)), url_of_69,
         "once stamped, the file would not read as it does now (PE headers are cut short), so that strip could not "
         "give it back"},
    };
}

class PlanStampRefusals : public testing::TestWithParam<refusal_case> {};

TEST_P(PlanStampRefusals, RefusesWithItsReason) {
    const refusal_case& c = GetParam();
    try {
        host_file::plan_stamp(c.file, c.url);
        ADD_FAILURE() << "stamp was not refused";
    } catch (const tool::failure& e) {
        EXPECT_EQ(std::string(e.what()), c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlanStampRefusals, testing::ValuesIn(refusal_cases()), helpers::named_row());

std::vector<stamp_case> strip_cases() {
    std::vector<stamp_case> cases = stamp_cases();
    cases.push_back({"signed PE", signed_exe(), url, kind::signed_pe, "", {}});
    cases.push_back({"signed PE with a trailer appended", signed_exe() + trailer(other_url), url, kind::signed_pe, "", {}});
    return cases;
}

class PlanStripRows : public testing::TestWithParam<stamp_case> {};

TEST_P(PlanStripRows, GivesBackWhatStampTook) {
    const stamp_case& c = GetParam();
    const std::string stamped = applied(c.file, host_file::plan_stamp(reader_of(c.file), c.url).change);
    std::optional<host_file::plan> plan = host_file::plan_strip(reader_of(stamped));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->what, c.what);
    // What carried no trailer comes back byte for byte; a trailer the
    // input carried is gone with the new one.
    const std::string back = applied(stamped, plan->change);
    EXPECT_FALSE(host_file::find_trailer(reader_of(back)).has_value());
    if (!host_file::find_trailer(reader_of(c.file))) {
        EXPECT_EQ(back, c.file);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlanStripRows, testing::ValuesIn(strip_cases()), helpers::named_row());

TEST(PlanStrip, NothingToStrip) {
    for (const std::string& f : {std::string("no trailer here"), std::string(), archive("c"), signed_exe(),
                                 std::string("ftp://a.example/") + le(16, 4)}) {
        EXPECT_FALSE(host_file::plan_strip(reader_of(f)).has_value()) << f.size();
    }
}

// The search for an archive's end record fed in pieces, from the end
// backwards, finds what one search over the whole tail finds, for the file's
// end and for an end before it, however the pieces cut the records: files
// of random bytes with end records planted whose comments reach one end,
// the other, or neither.
TEST(ZipScan, PiecesFindWhatTheWholeTailFinds) {
    std::mt19937_64 random(20270102);
    int found_at_end = 0, found_before = 0;
    for (int trial = 0; trial < 400; ++trial) {
        std::string file(2000 + random() % 3000, '\0');
        for (char& c : file) c = static_cast<char>(random() % 4 == 0 ? 'P' : random());
        const std::size_t trailer = random() % 300;
        for (int n = int(random() % 4); n > 0; --n) {
            const std::size_t end = file.size() - (random() % 2 == 0 ? 0 : trailer);
            const std::size_t comment = random() % 3 == 0 ? random() % 100 : random() % 600;
            if (comment + zip::record_size > end) continue;
            const std::size_t at = end - comment - zip::record_size;
            file.replace(at, zip::record_size, end_record(std::string(comment, 'c')).substr(0, zip::record_size));
        }
        const std::uint64_t size = std::uint64_t(1) << 40, start = size - file.size();
        zip::record_scan scan;
        const std::size_t most = random() % 2 == 0 ? 30 : 2000;
        for (std::size_t at = file.size(); at > 0;) {
            const std::size_t from = at - std::min<std::size_t>(at, 1 + random() % most);
            scan.feed(std::string_view(file).substr(from, at - from), start + from);
            at = from;
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto same = [](const std::optional<zip::end_record>& a, const std::optional<zip::end_record>& b) {
            return a.has_value() == b.has_value() && (!a || (a->offset == b->offset && a->comment_length == b->comment_length));
        };
        const std::optional<zip::end_record> at_end = zip::find_record(file, size);
        EXPECT_TRUE(same(scan.ending_at(size), at_end));
        const std::optional<zip::end_record> before =
            zip::find_record(std::string_view(file).substr(0, file.size() - trailer), size - trailer);
        EXPECT_TRUE(same(scan.ending_at(size - trailer), before));
        found_at_end += at_end.has_value();
        found_before += before.has_value() && trailer != 0;
    }
    // The planted records were found often enough for the check to mean something.
    EXPECT_GT(found_at_end, 100);
    EXPECT_GT(found_before, 100);
}

// A reader that notes each read as [start, end) in `reads`.
tool::reader recording(const tool::reader& file, std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads) {
    return {file.size, [file, &reads](std::uint64_t offset, std::size_t count) {
                reads.emplace_back(offset, offset + count);
                return file.read(offset, count);
            }};
}

// Show and strip find the kind once and read each region of the file once,
// whatever its size: no byte is read twice. (Stamp also reads back the end
// of what it would write, to be sure that strip reads it the same way.) The
// files: each kind of stamp_cases as stamped, a template, and files whose
// size is far beyond what they hold (64 GiB, with a trailer at the end; an
// archive after a MiB, with a trailer appended to it by hand).
TEST(EachRegion, IsReadOnce) {
    std::vector<std::pair<std::string, tool::reader>> files;
    std::vector<std::string> held;  // the bytes that the readers of `files` refer to
    held.reserve(64);
    for (const stamp_case& c : stamp_cases()) {
        held.push_back(applied(c.file, host_file::plan_stamp(reader_of(c.file), c.url).change));
        files.emplace_back(std::string("stamped ") + c.name, reader_of(held.back()));
    }
    held.push_back(applied("installer bytes", host_file::plan_template(reader_of("installer bytes"), url).change));
    files.emplace_back("template", reader_of(held.back()));
    files.emplace_back("64 GiB with a trailer", reader_of("MZ", std::uint64_t(64) << 30, trailer(url)));
    files.emplace_back("archive after a MiB with a trailer appended",
                       reader_of("", 1 << 20, end_record("c") + trailer(other_url)));

    const std::vector<std::pair<std::string, std::function<void(const tool::reader&)>>> jobs = {
        {"show", [](const tool::reader& r) { host_file::inspect(r); }},
        {"strip", [](const tool::reader& r) { host_file::plan_strip(r); }},
    };
    for (const auto& [name, file] : files) {
        for (const auto& [job, run] : jobs) {
            SCOPED_TRACE(job + " of " + name);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
            run(recording(file, reads));
            ASSERT_FALSE(reads.empty());
            std::sort(reads.begin(), reads.end());
            for (std::size_t i = 1; i < reads.size(); ++i) {
                EXPECT_LE(reads[i - 1].second, reads[i].first)
                    << "[" << reads[i - 1].first << ", " << reads[i - 1].second << ") and [" << reads[i].first
                    << ", " << reads[i].second << ") overlap";
            }
        }
    }
}

TEST(Inspect, ReportsTheUrlAndWhatIsAmiss) {
    host_file::report plain = host_file::inspect(reader_of("bytes" + trailer(url + std::string("\0rest", 5))));
    EXPECT_EQ(plain.url, url);
    EXPECT_TRUE(plain.warnings.empty());

    host_file::report hidden = host_file::inspect(reader_of(signed_exe() + trailer(url)));
    EXPECT_EQ(hidden.url, url);
    EXPECT_EQ(hidden.warnings,
              std::vector<std::string>{"warning: the trailer follows the signature, which hides the signature: stamp "
                                       "again to put it inside"});

    host_file::report refused = host_file::inspect(reader_of("bytes" + trailer("https://a.example/x y")));
    ASSERT_EQ(refused.warnings.size(), 1u);
    EXPECT_EQ(refused.warnings[0].rfind("warning: redirect mode does not open this address: URL byte 20 is a blank", 0),
              0u)
        << refused.warnings[0];

    host_file::report none = host_file::inspect(reader_of("bytes"));
    EXPECT_FALSE(none.url.has_value());
    EXPECT_EQ(none.why_none, "no trailer");
}

}  // namespace
