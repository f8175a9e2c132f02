#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "url/url.h"

using testing::ElementsAre;

namespace {

class Redirect : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { EXPECT_EQ(fake::open_files(), 0) << "a file was left open"; }
};

TEST_F(Redirect, OkOpensTheAddressAfterTheFileIsClosed) {
    fake::disk["Link.dat"] = std::string("https://www.example.com/buy\0", 28);
    fake::box_answer = true;
    url::redirect("Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm",
                                         "open_url https://www.example.com/buy"));
}

TEST_F(Redirect, CancelOrAFailedBoxOpensNothing) {
    fake::disk["Link.dat"] = std::string("https://www.example.com/buy\0", 28);
    fake::box_answer = false;
    url::redirect("Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm"));
}

TEST_F(Redirect, MissingFileShowsNoBox) {
    url::redirect("C:\\Temp\\None.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source C:\\Temp\\None.dat"));
}

TEST_F(Redirect, BoxShowsTheCaptionAndTextByteForByte) {
    fake::disk["Link.dat"] = std::string("http://other.example/\0", 22);
    url::redirect("Link.dat");
    EXPECT_EQ(fake::box_caption, "Vollversion erwerben");
    std::string text = std::string("Wenn Sie auf ") + '"' + "OK" + '"' + " klicken, werden Sie zur Seite " +
                       TRAILURL_PURCHASE_HOST + " weitergeleitet.";
    EXPECT_EQ(fake::box_text, text);
    EXPECT_EQ(fake::box_text.size(), 13u + 1 + 2 + 1 + 31 + std::string(TRAILURL_PURCHASE_HOST).size() + 16);
}

// What the file holds, and what reaches the shell; empty = no box at all.
struct FileCase {
    const char* name;
    std::string bytes;
    std::string opened;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class RedirectFile : public Redirect, public testing::WithParamInterface<FileCase> {};

TEST_P(RedirectFile, OnlyAWebAddressBeforeTheFirstNulIsOpened) {
    fake::disk["Link.dat"] = GetParam().bytes;
    fake::box_answer = true;
    url::redirect("Link.dat");
    if (GetParam().opened.empty()) {
        EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file"));
    } else {
        EXPECT_EQ(fake::calls.back(), "open_url " + GetParam().opened);
    }
}

const std::string long_url = "http://a.example/" + std::string(259 - 17, 'p');

INSTANTIATE_TEST_SUITE_P(
    Files, RedirectFile,
    testing::Values(FileCase{"bytes_after_nul", std::string("http://a.example/\0http://b.example/", 35),
                             "http://a.example/"},
                    FileCase{"nul_at_260", long_url + '\0', long_url},
                    FileCase{"longer_file_nul_early", std::string("http://a.example\0", 17) + std::string(500, 'z'),
                             "http://a.example"},
                    FileCase{"no_nul_in_260", long_url + "q", ""}, FileCase{"no_nul_short", "http://a.example", ""},
                    FileCase{"empty", "", ""},
                    FileCase{"program_path", std::string("C:\\Windows\\system32\\calc.exe\0", 29), ""},
                    FileCase{"http_dotdot", std::string("http\\..\\setup.exe\0", 18), ""}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
