#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "format/settings.h"
#include "format/signed_url.h"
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
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm left_to_right",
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
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm left_to_right"));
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

// A launcher whose block holds a key: the URL file's record is checked
// through the platform's verify_signature, with the message and key of the
// format unit, before the box.
class SignedRedirect : public Redirect {
protected:
    void SetUp() override {
        Redirect::SetUp();
        for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(0x40 + i);
        for (std::size_t i = 0; i < sizeof signature; ++i) signature[i] = static_cast<unsigned char>(0x90 + i);
        block = format::encode_settings("www.example.com", 15, "", 0);
        format::set_public_key(block, key);
        unsigned char bytes[format::signature_record_size];
        format::encode_signature_record(signature, bytes);
        record.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    unsigned char key[64];
    unsigned char signature[64];
    format::settings_block block;
    std::string record;
    const std::string url = "https://www.example.com/buy?aff=4711";
};

TEST_F(SignedRedirect, AVerifiedSignatureShowsTheBoxAndOpensTheUrl) {
    fake::disk["Link.dat"] = url + '\0' + record;
    fake::signature_answer = true;
    fake::box_answer = true;
    launcher::redirect_with(block.bytes, "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 341", "close_file",
                                         "verify_signature " + std::to_string(22 + url.size()), "confirm left_to_right",
                                         "open_url " + url));
    EXPECT_EQ(fake::verified_key, std::string(reinterpret_cast<const char*>(key), 64));
    EXPECT_EQ(fake::verified_message, "trailurl/signed-url/1\n" + url);
    EXPECT_EQ(fake::verified_signature, std::string(reinterpret_cast<const char*>(signature), 64));
}

TEST_F(SignedRedirect, ASignatureThatDoesNotVerifyShowsNoBox) {
    fake::disk["Link.dat"] = url + '\0' + record;
    fake::signature_answer = false;
    fake::box_answer = true;
    launcher::redirect_with(block.bytes, "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 341", "close_file",
                                         "verify_signature " + std::to_string(22 + url.size())));
}

TEST_F(SignedRedirect, FilesWithoutOneWholeRecordAreNotCheckedAndShowNoBox) {
    fake::signature_answer = true;
    fake::box_answer = true;
    for (const std::string& file : {url + '\0', url + '\0' + record.substr(0, 79), url + '\0' + record + record,
                                    url + '\0' + record + 'x', url + record}) {
        fake::reset();
        fake::signature_answer = true;
        fake::box_answer = true;
        fake::disk["Link.dat"] = file;
        launcher::redirect_with(block.bytes, "Link.dat");
        EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 341", "close_file"))
            << file.size();
    }
}

TEST_F(SignedRedirect, WithoutAKeyTheRecordIsIgnored) {
    const format::settings_block keyless = format::encode_settings("www.example.com", 15, "", 0);
    fake::disk["Link.dat"] = url + '\0' + record;
    fake::box_answer = true;
    launcher::redirect_with(keyless.bytes, "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm left_to_right",
                                         "open_url " + url));
}

}  // namespace
