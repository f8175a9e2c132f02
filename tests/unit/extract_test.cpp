#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_platform.h"
#include "url/url.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

std::string trailer(const std::string& url, std::uint32_t length) {
    std::string bytes = url;
    for (int i = 0; i < 4; ++i) bytes += char(length >> (8 * i) & 0xFF);
    return bytes;
}
std::string trailer(const std::string& url) { return trailer(url, std::uint32_t(url.size())); }

const std::string old_link = std::string("http://old.example/long-former-address\0", 39);

class Extract : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::disk["Link.dat"] = old_link;
    }
    void TearDown() override { EXPECT_EQ(fake::open_files(), 0) << "a file was left open"; }
};

TEST_F(Extract, AcceptedTrailerMakesTheseCallsInOrder) {
    fake::disk["Host.dat"] = "host content" + trailer("https://www.example.com/buy");
    url::extract("Host.dat", "Link.dat");
    EXPECT_THAT(fake::calls,
                ElementsAre("open_source Host.dat", "seek_from_end -4", "read 4", "seek_from_end -31", "read 27",
                            "close", "create_beside Link.dat", "write 28", "commit", "replace Link.dat.tmp Link.dat"));
    EXPECT_EQ(fake::disk.at("Link.dat"), std::string("https://www.example.com/buy\0", 28));
    EXPECT_EQ(fake::disk.count("Link.dat.tmp"), 0u);
}

TEST_F(Extract, TargetNamingTheSourceReplacesIt) {
    fake::disk["Host.dat"] = trailer("http://x.example");
    url::extract("Host.dat", "Host.dat");
    EXPECT_EQ(fake::disk.at("Host.dat"), std::string("http://x.example\0", 17));
}

// A failing step: what must have been called, and the old target must stay.
struct FailureCase {
    const char* name;
    const char* fail_call;
    int fail_nth;
    std::vector<std::string> calls;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class ExtractFailure : public Extract, public testing::WithParamInterface<FailureCase> {};

TEST_P(ExtractFailure, EndsTheModeAndKeepsTheTarget) {
    fake::disk["Host.dat"] = trailer("http://new.example");
    fake::fail_call = GetParam().fail_call;
    fake::fail_nth = GetParam().fail_nth;
    url::extract("Host.dat", "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAreArray(GetParam().calls));
    EXPECT_EQ(fake::disk.at("Link.dat"), old_link);
    EXPECT_EQ(fake::disk.size(), 2u) << "a temporary file was left behind";
}

const std::vector<std::string> read_calls = {"open_source Host.dat", "seek_from_end -4", "read 4",
                                             "seek_from_end -22",    "read 18",          "close"};
std::vector<std::string> then(std::vector<std::string> calls, std::initializer_list<std::string> more) {
    calls.insert(calls.end(), more);
    return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ExtractFailure,
    testing::Values(
        FailureCase{"open", "open_source", 1, {"open_source Host.dat"}},
        FailureCase{"first_seek", "seek_from_end", 1, {"open_source Host.dat", "seek_from_end -4", "close"}},
        FailureCase{"length_read_short", "read", 1, {"open_source Host.dat", "seek_from_end -4", "read 4", "close"}},
        FailureCase{"second_seek",
                    "seek_from_end",
                    2,
                    {"open_source Host.dat", "seek_from_end -4", "read 4", "seek_from_end -22", "close"}},
        FailureCase{"url_read_short", "read", 2, read_calls},
        FailureCase{"create", "create_beside", 1, then(read_calls, {"create_beside Link.dat"})},
        FailureCase{"write_short", "write", 1,
                    then(read_calls, {"create_beside Link.dat", "write 19", "close", "remove Link.dat.tmp"})},
        FailureCase{"commit", "commit", 1,
                    then(read_calls, {"create_beside Link.dat", "write 19", "commit", "remove Link.dat.tmp"})},
        FailureCase{"replace", "replace", 1,
                    then(read_calls, {"create_beside Link.dat", "write 19", "commit", "replace Link.dat.tmp Link.dat",
                                      "remove Link.dat.tmp"})}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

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
    url::extract("Host.dat", "Link.dat");
    EXPECT_EQ(fake::disk.at("Link.dat"), GetParam().link.empty() ? old_link : GetParam().link);
    if (GetParam().link.empty()) {
        EXPECT_EQ(fake::calls.back(), "close");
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
                    TrailerCase{"three_bytes", "htt", ""}, TrailerCase{"empty", "", ""}),
    [](const testing::TestParamInfo<TrailerCase>& info) { return std::string(info.param.name); });

}  // namespace
