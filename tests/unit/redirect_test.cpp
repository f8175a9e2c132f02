/*
 * Runs launcher::redirect on the fake platform and holds it to the order of calls recorded in
 * fake::calls. A test puts the file's bytes in fake::disk, sets the user's answer in
 * fake::box_answer, runs the mode, then reads the log and the box's text. The addresses are built
 * from the host list in the program's own settings block, so the expectations follow the build's
 * settings. The fake state is shared by the tests, so it is reset before each test and again
 * inside a loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "launcher/modes.h"
#include "program_settings.h"

using testing::ElementsAre;

namespace {

// A host whose pages this build's redirect mode opens: the first entry of
// its list, or any name when it takes all.
std::string allowed_entry() {
    std::string list = program_settings::allowed_hosts();
    // With a single entry find gives npos, and substr then returns the whole list.
    return list.substr(0, list.find(','));
}
// The added "shop." makes the tests rely on a subdomain of a listed name being accepted, not just
// the name itself.
std::string allowed_host() { return allowed_entry() == "*" ? "www.example.com" : "shop." + allowed_entry(); }

// An address on that host.
std::string on_allowed_host(const std::string& path) { return "https://" + allowed_host() + path; }

class Redirect : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { EXPECT_EQ(fake::open_files(), 0) << "a file was left open"; }
};

TEST_F(Redirect, OkOpensTheAddressAfterTheFileIsClosed) {
    fake::disk["Link.dat"] = on_allowed_host("/buy") + '\0';
    fake::box_answer = true;
    launcher::redirect("Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm",
                                         "open_url " + on_allowed_host("/buy")));
}

TEST_F(Redirect, AddressOnAnotherHostShowsNoBox) {
    if (program_settings::allowed_hosts() == "*") GTEST_SKIP() << "this build opens every host";
    // Each address comes close to the listed host: a different name, the listed name as user info
    // before "@", an explicit port, and a longer name that ends in the entry without a dot before
    // it.
    for (std::string address :
         {std::string("https://other.example/buy"), "https://" + allowed_host() + "@other.example/",
          "https://" + allowed_host() + ":8080/", "https://not" + allowed_entry() + "/"}) {
        fake::reset();
        fake::disk["Link.dat"] = address + '\0';
        fake::box_answer = true;
        launcher::redirect("Link.dat");
        EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file")) << address;
    }
}

TEST_F(Redirect, CancelOrAFailedBoxOpensNothing) {
    fake::disk["Link.dat"] = on_allowed_host("/buy") + '\0';
    fake::box_answer = false;
    launcher::redirect("Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm"));
}

TEST_F(Redirect, MissingFileShowsNoBox) {
    launcher::redirect("C:\\Temp\\None.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source C:\\Temp\\None.dat"));
}

TEST_F(Redirect, BoxShowsTheCaptionAndTextByteForByte) {
    fake::disk["Link.dat"] = on_allowed_host("/") + '\0';
    launcher::redirect("Link.dat");
    EXPECT_EQ(fake::box_caption, "Vollversion erwerben");
    std::string text = std::string("Wenn Sie auf ") + '"' + "OK" + '"' + " klicken, werden Sie zur Seite " +
                       TRAILURL_PURCHASE_HOST + " weitergeleitet.";
    EXPECT_EQ(fake::box_text, text);
    // The sum counts the pieces one by one: 13 for the opening words, 1 + 2 + 1 for OK in its
    // quotes, 31 up to the host, and 16 for the ending with its leading blank.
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
    launcher::redirect("Link.dat");
    if (GetParam().opened.empty()) {
        EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file"));
    } else {
        EXPECT_EQ(fake::calls.back(), "open_url " + GetParam().opened);
    }
}

const std::string first = on_allowed_host("/a"), second = on_allowed_host("/b");
// Padded to 259 bytes, so that with its NUL it fills the 260-byte read exactly. The address in
// first must not be longer than 259, or the unsigned subtraction wraps.
const std::string long_url = first + std::string(259 - first.size(), 'p');

// Literals with a NUL inside carry an explicit length, since a std::string built from a plain
// literal would stop at the NUL and lose the terminator the case needs.
INSTANTIATE_TEST_SUITE_P(Files, RedirectFile,
                         testing::Values(FileCase{"bytes_after_nul", first + '\0' + second, first},
                                         FileCase{"nul_at_260", long_url + '\0', long_url},
                                         FileCase{"longer_file_nul_early", first + '\0' + std::string(500, 'z'), first},
                                         FileCase{"no_nul_in_260", long_url + "q", ""},
                                         FileCase{"no_nul_short", first, ""}, FileCase{"empty", "", ""},
                                         FileCase{"program_path", std::string("C:\\Windows\\system32\\calc.exe\0", 29),
                                                  ""},
                                         FileCase{"http_dotdot", std::string("http\\..\\setup.exe\0", 18), ""}),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
