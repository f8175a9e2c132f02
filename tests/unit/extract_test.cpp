#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fake_platform.h"
#include "format/signed_url.h"
#include "helpers.h"
#include "launcher/modes.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using helpers::trailer;

// A signature record for a signature of 64 bytes made from `seed`.
std::string record(unsigned char seed) {
    unsigned char signature[format::signature_size], bytes[format::signature_record_size];
    for (std::size_t i = 0; i < sizeof signature; ++i) signature[i] = static_cast<unsigned char>(seed + 5 * i);
    format::encode_signature_record(signature, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

const std::string old_link = std::string("http://old.example/long-former-address\0", 39);

class Extract : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::disk["Link.dat"] = old_link;
    }
    void TearDown() override {
        EXPECT_EQ(fake::open_files(), 0) << "a file was left open";
        EXPECT_THAT(fake::misuse, IsEmpty());
    }
};

// The one full transcript: the order of the steps.
TEST_F(Extract, AcceptedTrailerMakesTheseCallsInOrder) {
    fake::disk["Host.dat"] = "host content" + trailer("https://www.example.com/buy");
    launcher::extract("Host.dat", "Link.dat");
    EXPECT_THAT(fake::calls,
                ElementsAre("open_source Host.dat", "seek_from_end -4", "read_bytes 4", "seek_from_start 0",
                            "read_bytes 39", "close_file", "create_beside Link.dat", "write_bytes 28", "commit",
                            "replace Link.dat tmp"));
    EXPECT_EQ(fake::disk.at("Link.dat"), std::string("https://www.example.com/buy\0", 28));
    EXPECT_EQ(fake::disk.size(), 2u);
}

TEST_F(Extract, TargetNamingTheSourceReplacesIt) {
    fake::disk["Host.dat"] = trailer("http://x.example");
    launcher::extract("Host.dat", "Host.dat");
    EXPECT_EQ(fake::disk.at("Host.dat"), std::string("http://x.example\0", 17));
}

TEST_F(Extract, HostThatGrowsWhileReadGivesTheUrlItHeldWhenTheCountWasRead) {
    // Another program appends a second trailer after the count was found:
    // the URL comes from before that count, not from the new end.
    const std::string first = "http://a.example/first-offer";
    const std::string second = "http://b.example/other?" + std::string(40, 'q');
    fake::disk["Host.dat"] = "installer" + trailer(first);
    fake::after_call = [&](const std::string& call) {
        if (call == "seek_from_end") fake::disk["Host.dat"] += trailer(second);
    };
    launcher::extract("Host.dat", "Link.dat");
    EXPECT_EQ(fake::disk.at("Link.dat"), first + '\0');
}

TEST_F(Extract, HostThatShrinksWhileReadGivesNoUrl) {
    fake::disk["Host.dat"] = "installer" + trailer("http://a.example/first-offer");
    fake::after_call = [&](const std::string& call) {
        if (call == "seek_from_start") fake::disk["Host.dat"].resize(12);
    };
    launcher::extract("Host.dat", "Link.dat");
    EXPECT_EQ(fake::disk.at("Link.dat"), old_link);
}

// Each step that can fail, failed in turn: the mode ends, the old target
// stays, and what the steps promise each other holds.
struct FailureCase {
    const char* name;
    const char* fail_call;
    int fail_nth;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class ExtractFailure : public Extract, public testing::WithParamInterface<FailureCase> {};

std::ptrdiff_t position_of(const std::string& call) {
    auto it = std::find(fake::calls.begin(), fake::calls.end(), call);
    return it == fake::calls.end() ? -1 : it - fake::calls.begin();
}

TEST_P(ExtractFailure, EndsTheModeAndKeepsTheTarget) {
    fake::disk["Host.dat"] = trailer("http://new.example");
    fake::fail_call = GetParam().fail_call;
    fake::fail_nth = GetParam().fail_nth;
    launcher::extract("Host.dat", "Link.dat");

    EXPECT_EQ(fake::disk.at("Link.dat"), old_link);
    EXPECT_EQ(fake::disk.size(), 2u) << "a temporary file was left behind";
    // The source is closed before the target's folder is touched.
    std::ptrdiff_t created = position_of("create_beside Link.dat");
    if (created >= 0) {
        EXPECT_THAT(position_of("close_file"), testing::AllOf(testing::Ge(0), testing::Lt(created)));
    }
    // Every failure after the temporary file exists removes it.
    if (created >= 0 && std::string(GetParam().fail_call) != "create_beside") {
        EXPECT_EQ(fake::calls.back(), "discard Link.dat tmp");
    }
    // Nothing is put in place after a failed write or commit.
    if (std::string(GetParam().fail_call) != "replace") {
        EXPECT_EQ(position_of("replace Link.dat tmp"), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ExtractFailure,
                         testing::Values(FailureCase{"open", "open_source", 1},
                                         FailureCase{"count_seek", "seek_from_end", 1},
                                         FailureCase{"count_read_short", "read_bytes", 1},
                                         FailureCase{"url_seek", "seek_from_start", 1},
                                         FailureCase{"url_read_short", "read_bytes", 2},
                                         FailureCase{"create", "create_beside", 1},
                                         FailureCase{"write_short", "write_bytes", 1},
                                         FailureCase{"commit", "commit", 1}, FailureCase{"replace", "replace", 1}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A signed trailer whose record cannot be written: the target stays.
TEST_F(Extract, RecordThatCannotBeWrittenKeepsTheTarget) {
    fake::disk["Host.dat"] = "host" + record(1) + trailer("http://new.example");
    fake::fail_call = "write_bytes";
    fake::fail_nth = 2;
    launcher::extract("Host.dat", "Link.dat");
    EXPECT_THAT(fake::fired, ElementsAre("write_bytes"));
    EXPECT_EQ(fake::disk.at("Link.dat"), old_link);
    EXPECT_EQ(fake::disk.size(), 2u) << "a temporary file was left behind";
    EXPECT_EQ(fake::calls.back(), "discard Link.dat tmp");
}

// Trailers and what they make of the target; an empty `link` means refused.
struct TrailerCase {
    const char* name;
    std::string source;
    std::string link;
};

void PrintTo(const TrailerCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class Trailer : public Extract, public testing::WithParamInterface<TrailerCase> {};

TEST_P(Trailer, GivesTheUrlFileOrLeavesTheTarget) {
    fake::disk["Host.dat"] = GetParam().source;
    launcher::extract("Host.dat", "Link.dat");
    EXPECT_EQ(fake::disk.at("Link.dat"), GetParam().link.empty() ? old_link : GetParam().link);
    if (GetParam().link.empty()) {
        EXPECT_EQ(position_of("create_beside Link.dat"), -1);
    }
}

const std::string url259 = "http" + std::string(255, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, Trailer,
    testing::Values(TrailerCase{"smallest", trailer("http"), std::string("http\0", 5)},
                    TrailerCase{"longest", "x" + trailer(url259), url259 + '\0'},
                    TrailerCase{"too_long", trailer("http" + std::string(256, 'a')), ""},
                    TrailerCase{"length_top_bit", "http://a.example" + trailer("", 0x80000010u), ""},
                    TrailerCase{"length_all_ones", "http://a.example" + trailer("", 0xFFFFFFFFu), ""},
                    TrailerCase{"length_zero", "http" + trailer("", 0), ""},
                    TrailerCase{"length_three", "http" + trailer("htt"), ""},
                    TrailerCase{"upper_case", trailer("HTTP://a.example"), ""},
                    TrailerCase{"blank_first", trailer(" http://a.example"), ""},
                    TrailerCase{"nul_inside", trailer(std::string("httpabcd\0xy", 11)), std::string("httpabcd\0", 9)},
                    TrailerCase{"shorter_than_length", std::string("ab") + trailer("", 8), ""},
                    TrailerCase{"three_bytes", "htt", ""}, TrailerCase{"empty", "", ""},
                    // A signature record right before the URL bytes follows the URL's NUL.
                    TrailerCase{"signed", std::string(300, 'h') + record(1) + trailer("https://a.example/x"),
                                std::string("https://a.example/x\0", 20) + record(1)},
                    TrailerCase{"signed_alone", record(2) + trailer("http://a.example"),
                                std::string("http://a.example\0", 17) + record(2)},
                    TrailerCase{"signed_short_host", "h" + record(2) + trailer("http://a.example"),
                                std::string("http://a.example\0", 17) + record(2)},
                    TrailerCase{"signed_nul_inside", "host" + record(3) + trailer(std::string("httpabcd\0xy", 11)),
                                std::string("httpabcd\0", 9) + record(3)},
                    TrailerCase{"signed_padded", "host" + record(4) + trailer("http://a.example" + std::string(243, '\0')),
                                std::string("http://a.example\0", 17) + record(4)},
                    // No record, or not one alone: the URL file carries none.
                    TrailerCase{"record_cut", "hosx" + record(1).substr(1) + trailer("http://a.example"),
                                std::string("http://a.example\0", 17)},
                    TrailerCase{"record_doubled", "host" + record(1) + record(1) + trailer("http://a.example"),
                                std::string("http://a.example\0", 17)},
                    TrailerCase{"record_after_another", "host" + record(5) + record(1) + trailer("http://a.example"),
                                std::string("http://a.example\0", 17)},
                    TrailerCase{"record_after_url", trailer("http://a.example" + record(1)),
                                "http://a.example" + record(1).substr(0, 16)}),
    [](const testing::TestParamInfo<TrailerCase>& info) { return std::string(info.param.name); });

}  // namespace
