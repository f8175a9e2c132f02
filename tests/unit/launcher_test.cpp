#include "launcher/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

struct ArgumentCase {
    const char* command_line;
    const char* argument_text;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << testing::PrintToString(c.command_line); }

class ArgumentText : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentText, IsTheTailAfterTheProgramName) {
    std::string line = GetParam().command_line;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    char* text = launcher::argument_text(buffer.data());
    EXPECT_EQ(std::string(text), GetParam().argument_text);
    // The text lies in the command line's own buffer.
    EXPECT_GE(text, buffer.data());
    EXPECT_LE(text, buffer.data() + line.size());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentText,
    testing::Values(ArgumentCase{"trailurl.exe", ""}, ArgumentCase{"\"C:\\Program Files\\trailurl.exe\"", ""},
                    ArgumentCase{"trailurl.exe  \t ", ""}, ArgumentCase{"\"trailurl.exe\" \t", ""},
                    ArgumentCase{" \t trailurl.exe C:\\Temp\\Link.dat", "C:\\Temp\\Link.dat"},
                    ArgumentCase{"\"C:\\Program Files\\trailurl.exe\" C:\\Data\\Host.dat/C:\\Temp\\Link.dat",
                                 "C:\\Data\\Host.dat/C:\\Temp\\Link.dat"},
                    // Text right after the closing quote is already argument text.
                    ArgumentCase{"\"trailurl.exe\"C:\\Temp\\Link.dat", "C:\\Temp\\Link.dat"},
                    ArgumentCase{"trailurl.exe\t   C:\\Temp\\Link.dat", "C:\\Temp\\Link.dat"},
                    // A quoted name with no closing quote and no tab takes everything.
                    ArgumentCase{"\"trailurl.exe C:\\Temp\\Link.dat", ""},
                    // A tab ends even a quoted name.
                    ArgumentCase{"\"C:\\My\tDir\\trailurl.exe\" x", "Dir\\trailurl.exe\" x"},
                    // A quote inside an unquoted name is part of the name.
                    ArgumentCase{"trail\"url.exe\" C:\\Temp\\Link.dat", "C:\\Temp\\Link.dat"},
                    // Blanks inside and at the end stay, quotes and backslashes too.
                    ArgumentCase{"trailurl.exe C:\\My Files\\Link.dat  ", "C:\\My Files\\Link.dat  "},
                    ArgumentCase{"trailurl.exe \"C:\\Temp\\Link.dat\"", "\"C:\\Temp\\Link.dat\""},
                    ArgumentCase{"trailurl.exe a\\\\\"b\" c", "a\\\\\"b\" c"}, ArgumentCase{"", ""},
                    ArgumentCase{" \t ", ""}));

// Runs the entry function on a command line whose argument text is `text`
// and gives what the buffer holds afterwards past the program's name, NUL
// bytes and all.
std::string run_entry(const std::string& text) {
    const std::string name = "trailurl.exe ";
    std::string line = name + text;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    EXPECT_EQ(launcher::entry(buffer.data()), 0);
    return std::string(buffer.data() + name.size(), text.size());
}

class Entry : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(Entry, EmptyTextDoesNothing) {
    EXPECT_EQ(run_entry(""), "");
    EXPECT_THAT(fake::calls, IsEmpty());
}

TEST_F(Entry, NoSlashRunsRedirectWithTheWholeText) {
    EXPECT_EQ(run_entry("C:\\My Files\\Link.dat "), "C:\\My Files\\Link.dat ");
    EXPECT_THAT(fake::calls, ElementsAre("open_source C:\\My Files\\Link.dat "));
}

TEST_F(Entry, FirstSlashSplitsInPlaceIntoSourceAndTarget) {
    fake::disk["C:\\Data\\Host.dat"] = std::string("http://a.example") + std::string("\x10\0\0\0", 4);
    std::string after = run_entry("C:\\Data\\Host.dat/C:/Temp/Link.dat");
    EXPECT_EQ(after, std::string("C:\\Data\\Host.dat\0C:/Temp/Link.dat", 33));
    EXPECT_EQ(fake::calls.front(), "open_source C:\\Data\\Host.dat");
    EXPECT_EQ(fake::disk.at("C:/Temp/Link.dat"), std::string("http://a.example\0", 17));
}

TEST_F(Entry, SlashAtEitherEndGivesEmptyPaths) {
    run_entry("/C:\\Temp\\Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source "));

    fake::reset();
    fake::disk["Host.dat"] = std::string("http") + std::string("\x04\0\0\0", 4);
    run_entry("Host.dat/");
    EXPECT_EQ(fake::calls.back(), "create_beside ");
    EXPECT_EQ(fake::disk.size(), 1u);

    fake::reset();
    run_entry("/");
    EXPECT_THAT(fake::calls, ElementsAre("open_source "));
}

TEST_F(Entry, WebAddressAsTextSplitsAfterTheScheme) {
    run_entry("https://www.example.com/buy");
    EXPECT_THAT(fake::calls, ElementsAre("open_source https:"));
}

TEST_F(Entry, ArgumentCountSelectsTheModeOnPosix) {
    char source[] = "/data/host.dat", target[] = "/tmp/link.dat", extra[] = "x";
    char* args[] = {source, target, extra};

    EXPECT_EQ(launcher::entry_args(0, args), 0);
    EXPECT_EQ(launcher::entry_args(3, args), 0);
    EXPECT_THAT(fake::calls, IsEmpty());

    EXPECT_EQ(launcher::entry_args(1, args), 0);
    EXPECT_THAT(fake::calls, ElementsAre("open_source /data/host.dat"));

    fake::reset();
    fake::disk["/data/host.dat"] = std::string("http") + std::string("\x04\0\0\0", 4);
    EXPECT_EQ(launcher::entry_args(2, args), 0);
    EXPECT_EQ(fake::disk.at("/tmp/link.dat"), std::string("http\0", 5));
}

}  // namespace
