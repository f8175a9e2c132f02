// The launcher's settings block: what it holds, each way a block fails to
// check, and what redirect mode makes of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_platform.h"
#include "format/settings.h"
#include "launcher/modes.h"
#include "program_settings.h"

using testing::ElementsAre;

namespace {

// Encodes the strings without judging them. The bad cases depend on this: a malformed host or list
// must get into a block before read_settings can refuse it.
format::settings_block block_for(const std::string& host, const std::string& list) {
    return format::encode_settings(host.data(), host.size(), list.data(), list.size());
}

// Spells the box's text out here instead of asking the launcher for it, so that a change of
// wording there fails the comparison.
std::string text_naming(const std::string& host) {
    return std::string("Wenn Sie auf ") + '"' + "OK" + '"' + " klicken, werden Sie zur Seite " + host +
           " weitergeleitet.";
}

// One block that must be accepted. When list is empty, allowed is the default derived from host;
// otherwise it equals list.
struct Good {
    const char* name;
    std::string host;
    std::string list;
    std::string allowed;  // what OK may open: the list, or its default
};

void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

class GoodBlock : public testing::TestWithParam<Good> {};

// Checks the same block on two levels: read_settings must return the stored strings unchanged,
// with an empty list still empty, while take must return the finished text and the list with its
// default filled in.
TEST_P(GoodBlock, ReadsBackAndGivesTheBoxTextAndTheHosts) {
    const Good& c = GetParam();
    format::settings_block block = block_for(c.host, c.list);
    format::settings s{};
    // Stops the test on a fault, because the strings below are built from the pointers and lengths
    // that read_settings fills in.
    ASSERT_EQ(format::read_settings(block.bytes, s), format::settings_fault::none);
    EXPECT_EQ(std::string(s.purchase_host, s.purchase_host_length), c.host);
    EXPECT_EQ(std::string(s.allowed_hosts, s.allowed_hosts_length), c.list);

    program_settings::taken taken = program_settings::take(block.bytes);
    ASSERT_TRUE(taken.ok);
    EXPECT_EQ(taken.text, text_naming(c.host));
    EXPECT_EQ(taken.allowed, c.allowed);
}

// Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253, the longest host that is
// accepted. One byte more is the case host_of_254 below.
const std::string longest_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                 "." + std::string(61, 'd');  // 253 bytes

INSTANTIATE_TEST_SUITE_P(
    Settings, GoodBlock,
    testing::Values(Good{"default_without_www", "www.example.com", "", "example.com"},
                    Good{"default_www_in_capitals", "WWW.Shop.Example", "", "Shop.Example"},
                    Good{"default_keeps_other_names", "shop.example.com", "", "shop.example.com"},
                    Good{"default_of_www_alone", "www", "", "www"},
                    Good{"explicit_list", "www.example.com", "example.com,reseller.example", "example.com,reseller.example"},
                    Good{"any_host", "www.example.com", "*", "*"},
                    Good{"one_letter", "x", "", "x"},
                    Good{"longest_host", longest_host, "", longest_host},
                    Good{"host_and_list_fill_the_block", longest_host, std::string(239, 'e'), std::string(239, 'e')}),
    [](const testing::TestParamInfo<Good>& info) { return std::string(info.param.name); });

// One way to spoil a good block and the fault it must give. damage is a plain function pointer, so
// the lambdas used for it cannot capture anything.
struct Bad {
    const char* name;
    format::settings_fault fault;
    void (*damage)(format::settings_block&);
};

void PrintTo(const Bad& c, std::ostream* os) { *os << c.name; }

class BadBlock : public testing::TestWithParam<Bad> {};

// The offsets in the bad cases are counted from this block: the host has 15 bytes and the list 24,
// so the list starts at byte 35 and the padding at 20 + 15 + 24 = 59. Changing either string means
// changing those numbers.
format::settings_block good_block() { return block_for("www.example.com", "example.com,shop.example"); }

// Writes the low byte first, as the block's length fields are stored. For 478, which is 0x1DE, the
// bytes are 0xDE and 0x01.
void set16(format::settings_block& b, std::size_t at, std::size_t value) {
    b.bytes[at] = static_cast<unsigned char>(value);
    b.bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

// A block written for `host` and `list` as they are, unchecked.
template <const char* host, const char* list>
void written_as(format::settings_block& b) {
    b = block_for(host, list);
}

// These are named arrays with static storage because written_as takes them as template arguments,
// and a string literal cannot be one. The template in turn turns two strings into a function that
// fits the damage pointer.
constexpr char example[] = "www.example.com", none[] = "";
constexpr char two_dots[] = "www..example.com", trailing_dot[] = "www.example.com.", leading_dot[] = ".example.com",
               port[] = "www.example.com:8080", quote[] = "www.example.com\" and more", blank[] = "www.exa mple.com";
// The list rules differ from plain text splitting: an empty entry is an error at the start, in the
// middle and at the end, "*" must stand alone, and only a comma separates entries.
constexpr char empty_entry[] = "a.example,,b.example", first_empty[] = ",a.example", last_empty[] = "a.example,",
               star_and_host[] = "*,b.example", semicolon[] = "a.example;b.example", list_port[] = "a.example:8080",
               list_blank[] = "exa mple.com", bad_label[] = "a.example,b..example";

// A refused block must fail in the reader, in take and in redirect mode. The last part shows that
// the mode still opens, reads and closes the file, but goes no further.
TEST_P(BadBlock, IsRefusedAndOpensNothing) {
    format::settings_block block = good_block();
    GetParam().damage(block);
    format::settings s{};
    EXPECT_EQ(format::read_settings(block.bytes, s), GetParam().fault);
    EXPECT_FALSE(program_settings::take(block.bytes).ok);

    // Redirect mode with the block: an address that the good block takes
    // shows no box.
    fake::reset();
    // The good block lists example.com, which covers this host, so the missing box can only come
    // from the damage.
    fake::disk["Link.dat"] = std::string("https://www.example.com/buy") + '\0';
    fake::box_answer = true;
    launcher::redirect_with(block.bytes, "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file"));
}

using fault = format::settings_fault;

// Some cases break two rules, so they also fix which fault is reported first. In
// list_cut_by_length the length 12 leaves "example.com,", which ends in an empty entry, and also
// leaves "shop.example" in the padding; the list's fault must win. In lists_of_493 the host's 15
// bytes and a list of 478 are one more than the 492 that fit after the 20 bytes in front. The
// high-byte cases catch a reader that looks at the low byte alone: byte 17 makes the host length
// 256 + 15 = 271.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadBlock,
    testing::Values(
        Bad{"first_mark_byte", fault::no_mark, [](format::settings_block& b) { b.bytes[0] = 'T'; }},
        Bad{"last_mark_byte", fault::no_mark, [](format::settings_block& b) { b.bytes[14] = '_'; }},
        Bad{"version_0", fault::version, [](format::settings_block& b) { b.bytes[15] = 0; }},
        Bad{"version_2", fault::version, [](format::settings_block& b) { b.bytes[15] = 2; }},
        Bad{"no_host", fault::host_length, [](format::settings_block& b) { set16(b, 16, 0); }},
        Bad{"host_of_254", fault::host_length,
            [](format::settings_block& b) {
                // The whole block is encoded anew, with no list. The 254 bytes would still fit in
                // it, so the limit on the host's own length is what refuses them.
                b = block_for(std::string(254, 'a'), "");
            }},
        Bad{"host_length_high_byte", fault::host_length, [](format::settings_block& b) { b.bytes[17] = 1; }},
        Bad{"lists_of_493", fault::lists_length, [](format::settings_block& b) { set16(b, 18, 493 - 15); }},
        Bad{"list_length_high_byte", fault::lists_length, [](format::settings_block& b) { b.bytes[19] = 0x80; }},
        Bad{"host_two_dots", fault::purchase_host, written_as<two_dots, none>},
        Bad{"host_trailing_dot", fault::purchase_host, written_as<trailing_dot, none>},
        Bad{"host_leading_dot", fault::purchase_host, written_as<leading_dot, none>},
        Bad{"host_port", fault::purchase_host, written_as<port, none>},
        Bad{"host_quote", fault::purchase_host, written_as<quote, none>},
        Bad{"host_blank", fault::purchase_host, written_as<blank, none>},
        Bad{"host_nul", fault::purchase_host, [](format::settings_block& b) { b.bytes[20 + 3] = 0; }},
        Bad{"list_empty_entry", fault::allowed_hosts, written_as<example, empty_entry>},
        Bad{"list_first_empty", fault::allowed_hosts, written_as<example, first_empty>},
        Bad{"list_last_empty", fault::allowed_hosts, written_as<example, last_empty>},
        Bad{"list_star_and_host", fault::allowed_hosts, written_as<example, star_and_host>},
        Bad{"list_semicolon", fault::allowed_hosts, written_as<example, semicolon>},
        Bad{"list_port", fault::allowed_hosts, written_as<example, list_port>},
        Bad{"list_blank", fault::allowed_hosts, written_as<example, list_blank>},
        Bad{"list_bad_label", fault::allowed_hosts, written_as<example, bad_label>},
        Bad{"list_cut_by_length", fault::allowed_hosts, [](format::settings_block& b) { set16(b, 18, 12); }},
        Bad{"byte_after_list", fault::padding, [](format::settings_block& b) { b.bytes[20 + 15 + 24] = 'x'; }},
        Bad{"last_byte", fault::padding, [](format::settings_block& b) { b.bytes[511] = 1; }}),
    [](const testing::TestParamInfo<Bad>& info) { return std::string(info.param.name); });

TEST(Settings, DefaultListStartsAfterLeadingWww) {
    for (auto [host, start] : {std::pair<const char*, std::size_t>{"www.example.com", 4}, {"WwW.example.com", 4},
                               {"www", 0}, {"www-1.example.com", 0}, {"wwwx.com", 0}, {"ww.example.com", 0},
                               {"shop.www.example.com", 0}}) {
        EXPECT_EQ(format::default_hosts_start(host, std::strlen(host)), start) << host;
    }
}

// Ties the block compiled into the program to the build's TRAILURL_PURCHASE_HOST, both as stored
// and as shown in the box.
TEST(Settings, ProgramBlockHoldsTheBuildSettings) {
    format::settings s{};
    ASSERT_EQ(format::read_settings(launcher::settings.bytes, s), format::settings_fault::none);
    EXPECT_EQ(std::string(s.purchase_host, s.purchase_host_length), TRAILURL_PURCHASE_HOST);
    EXPECT_EQ(program_settings::confirm_text(), text_naming(TRAILURL_PURCHASE_HOST));
}

class RedirectWithBlock : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

// Uses redirect_with so that the hosts come from this block and not from the program's. The
// refused names show that an entry matches whole labels at the end of the host:
// "notvendor.example" lacks the dot in front, and "vendor.example.evil" merely starts with the
// entry.
TEST_F(RedirectWithBlock, BoxNamesTheBlocksHostAndOkOpensOnlyItsHosts) {
    const format::settings_block block = block_for("shop.vendor.example", "vendor.example,reseller.example");
    for (auto [address, opens] : {std::pair<std::string, bool>{"https://shop.vendor.example/buy", true},
                                  {"https://reseller.example/x", true}, {"http://VENDOR.example/", true},
                                  {"https://www.example.com/buy", false}, {"https://notvendor.example/", false},
                                  {"https://vendor.example.evil/", false}}) {
        // The log, the disk and the answer carry over between rounds, so each address starts from
        // a clean state.
        fake::reset();
        fake::disk["Link.dat"] = address + '\0';
        fake::box_answer = true;
        launcher::redirect_with(block.bytes, "Link.dat");
        if (opens) {
            // The address must reach the shell as it stood in the file: "VENDOR.example" matches
            // without regard to case but keeps its capitals.
            EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm",
                                                 "open_url " + address));
            EXPECT_EQ(fake::box_caption, "Vollversion erwerben");
            EXPECT_EQ(fake::box_text, text_naming("shop.vendor.example"));
        } else {
            EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file")) << address;
        }
    }
}

}  // namespace
