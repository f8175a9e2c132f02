// The launcher's settings block: what it holds, each way a block fails to
// check, and what redirect mode makes of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// `host` as a vendor's box names it: embedded left to right (LRE ... PDF)
// between two marks of the text's direction (LRM, or RLM right to left).
std::string marked(const std::string& host, bool right_to_left) {
    const std::string mark = right_to_left ? "\u200f" : "\u200e";
    return mark + "\u202a" + host + "\u202c" + mark;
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

TEST_P(GoodBlock, ReadsBackAndGivesTheBoxTextAndTheHosts) {
    const Good& c = GetParam();
    format::settings_block block = block_for(c.host, c.list);
    format::settings s{};
    ASSERT_EQ(format::read_settings(block.bytes, s), format::settings_fault::none);
    EXPECT_EQ(std::string(s.purchase_host, s.purchase_host_length), c.host);
    EXPECT_EQ(std::string(s.allowed_hosts, s.allowed_hosts_length), c.list);

    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(s.public_key, nullptr);
    EXPECT_EQ(s.texts_count, 0u);

    program_settings::taken taken = program_settings::take(block.bytes);
    ASSERT_TRUE(taken.ok);
    EXPECT_EQ(taken.text, text_naming(c.host));
    EXPECT_EQ(taken.allowed, c.allowed);

    // An older launcher's block of the same settings gives the same.
    const format::settings_block old =
        format::encode_settings(c.host.data(), c.host.size(), c.list.data(), c.list.size(),
                                format::settings_version_1);
    for (std::size_t i = format::settings_v1_size; i < format::settings_size; ++i) ASSERT_EQ(old.bytes[i], 0) << i;
    format::settings v1{};
    ASSERT_EQ(format::read_settings(old.bytes, v1), format::settings_fault::none);
    EXPECT_EQ(std::string(v1.purchase_host, v1.purchase_host_length), c.host);
    EXPECT_EQ(std::string(v1.allowed_hosts, v1.allowed_hosts_length), c.list);
    EXPECT_EQ(v1.version, 1);
    EXPECT_EQ(v1.public_key, nullptr);
    EXPECT_EQ(v1.texts_count, 0u);
    program_settings::taken old_taken = program_settings::take(old.bytes);
    ASSERT_TRUE(old_taken.ok);
    EXPECT_EQ(old_taken.text, taken.text);
    EXPECT_EQ(old_taken.allowed, taken.allowed);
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

// The same settings as an older launcher holds them.
format::settings_block v1_block() {
    const std::string host = "www.example.com", list = "example.com,shop.example";
    return format::encode_settings(host.data(), host.size(), list.data(), list.size(), format::settings_version_1);
}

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

INSTANTIATE_TEST_SUITE_P(
    Settings, BadBlock,
    testing::Values(
        Bad{"first_mark_byte", fault::no_mark, [](format::settings_block& b) { b.bytes[0] = 'T'; }},
        Bad{"last_mark_byte", fault::no_mark, [](format::settings_block& b) { b.bytes[14] = '_'; }},
        Bad{"version_0", fault::version, [](format::settings_block& b) { b.bytes[15] = 0; }},
        Bad{"version_3", fault::version, [](format::settings_block& b) { b.bytes[15] = 3; }},
        Bad{"no_host", fault::host_length, [](format::settings_block& b) { set16(b, 16, 0); }},
        Bad{"host_of_254", fault::host_length,
            [](format::settings_block& b) {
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
        Bad{"host_nul", fault::purchase_host, [](format::settings_block& b) { b.bytes[88 + 3] = 0; }},
        Bad{"list_empty_entry", fault::allowed_hosts, written_as<example, empty_entry>},
        Bad{"list_first_empty", fault::allowed_hosts, written_as<example, first_empty>},
        Bad{"list_last_empty", fault::allowed_hosts, written_as<example, last_empty>},
        Bad{"list_star_and_host", fault::allowed_hosts, written_as<example, star_and_host>},
        Bad{"list_semicolon", fault::allowed_hosts, written_as<example, semicolon>},
        Bad{"list_port", fault::allowed_hosts, written_as<example, list_port>},
        Bad{"list_blank", fault::allowed_hosts, written_as<example, list_blank>},
        Bad{"list_bad_label", fault::allowed_hosts, written_as<example, bad_label>},
        Bad{"list_cut_by_length", fault::allowed_hosts, [](format::settings_block& b) { set16(b, 18, 12); }},
        Bad{"byte_after_list", fault::padding, [](format::settings_block& b) { b.bytes[88 + 15 + 24] = 'x'; }},
        Bad{"last_byte", fault::padding, [](format::settings_block& b) { b.bytes[3071] = 1; }},
        Bad{"key_kind_2", fault::key_kind, [](format::settings_block& b) { b.bytes[20] = 2; }},
        Bad{"key_bytes_without_kind", fault::key, [](format::settings_block& b) { b.bytes[87] = 1; }},
        Bad{"byte_23", fault::reserved, [](format::settings_block& b) { b.bytes[23] = 1; }},
        Bad{"fallback_without_texts", fault::fallback, [](format::settings_block& b) { b.bytes[22] = 1; }},
        Bad{"entries_counted_but_absent", fault::language, [](format::settings_block& b) { b.bytes[21] = 1; }},
        Bad{"v1_first_mark_byte", fault::no_mark,
            [](format::settings_block& b) {
                b = v1_block();
                b.bytes[0] = 'T';
            }},
        Bad{"v1_no_host", fault::host_length,
            [](format::settings_block& b) {
                b = v1_block();
                set16(b, 16, 0);
            }},
        Bad{"v1_lists_of_493", fault::lists_length,
            [](format::settings_block& b) {
                b = v1_block();
                set16(b, 18, 493 - 15);
            }},
        Bad{"v1_host_nul", fault::purchase_host,
            [](format::settings_block& b) {
                b = v1_block();
                b.bytes[20 + 3] = 0;
            }},
        Bad{"v1_list_cut_by_length", fault::allowed_hosts,
            [](format::settings_block& b) {
                b = v1_block();
                set16(b, 18, 12);
            }},
        Bad{"v1_byte_after_list", fault::padding,
            [](format::settings_block& b) {
                b = v1_block();
                b.bytes[20 + 15 + 24] = 'x';
            }},
        Bad{"v1_last_byte", fault::padding,
            [](format::settings_block& b) {
                b = v1_block();
                b.bytes[511] = 1;
            }}),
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

TEST_F(RedirectWithBlock, BoxNamesTheBlocksHostAndOkOpensOnlyItsHosts) {
    const format::settings_block block = block_for("shop.vendor.example", "vendor.example,reseller.example");
    for (auto [address, opens] : {std::pair<std::string, bool>{"https://shop.vendor.example/buy", true},
                                  {"https://reseller.example/x", true}, {"http://VENDOR.example/", true},
                                  {"https://www.example.com/buy", false}, {"https://notvendor.example/", false},
                                  {"https://vendor.example.evil/", false}}) {
        fake::reset();
        fake::disk["Link.dat"] = address + '\0';
        fake::box_answer = true;
        launcher::redirect_with(block.bytes, "Link.dat");
        if (opens) {
            EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "confirm left_to_right",
                                                 "open_url " + address));
            EXPECT_EQ(fake::box_caption, "Vollversion erwerben");
            EXPECT_EQ(fake::box_text, text_naming("shop.vendor.example"));
        } else {
            EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file")) << address;
        }
    }
}

}  // namespace

namespace {

struct Entry {
    std::string language, caption, text;
};

format::settings_block block_with(const std::vector<Entry>& entries, std::size_t fallback,
                                  const std::string& host = "www.example.com", const std::string& list = "") {
    format::settings_block block = block_for(host, list);
    std::vector<format::settings_texts> texts;
    for (const Entry& e : entries) {
        texts.push_back({e.language.data(), e.caption.data(), e.caption.size(), e.text.data(), e.text.size()});
    }
    EXPECT_TRUE(format::add_texts(block, texts.data(), texts.size(), fallback));
    return block;
}

const std::vector<Entry> three = {
    {"en", "Buy the full version", "You will now be taken to {host} to buy the full version."},
    {"fr", "Acheter la version compl\xc3\xa8te", "Vous allez \xc3\xaatre redirig\xc3\xa9 vers {host}."},
    {"ja", "\xe8\xb3\xbc\xe5\x85\xa5", "{host} \xe3\x81\xb8"},
};

TEST(SettingsTexts, EntriesAndTheKeyReadBack) {
    format::settings_block block = block_with(three, 1, "www.example.com", "example.com");
    unsigned char key[format::public_key_size];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    format::set_public_key(block, key);

    format::settings s{};
    ASSERT_EQ(format::read_settings(block.bytes, s), format::settings_fault::none);
    EXPECT_EQ(std::string(s.purchase_host, s.purchase_host_length), "www.example.com");
    EXPECT_EQ(std::string(s.allowed_hosts, s.allowed_hosts_length), "example.com");
    ASSERT_EQ(s.texts_count, 3u);
    EXPECT_EQ(s.fallback, 1u);
    for (std::size_t i = 0; i < three.size(); ++i) {
        const format::settings_texts t = format::texts_entry(s, i);
        EXPECT_EQ(std::string(t.language, 2), three[i].language);
        EXPECT_EQ(std::string(t.caption, t.caption_length), three[i].caption);
        EXPECT_EQ(std::string(t.text, t.text_length), three[i].text);
    }
    ASSERT_NE(s.public_key, nullptr);
    EXPECT_EQ(s.public_key, block.bytes + 24);
    EXPECT_EQ(std::memcmp(s.public_key, key, sizeof key), 0);
    EXPECT_EQ(block.bytes[20], 1);

    // The layout: the first entry right after the host and the list.
    const std::size_t at = 88 + 15 + 11;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes + at), 2), "en");
    EXPECT_EQ(block.bytes[at + 2], three[0].caption.size());
    EXPECT_EQ(block.bytes[at + 4], three[0].text.size());

    // The key taken off again: kind 0 and 64 bytes of 0x00.
    format::set_public_key(block, nullptr);
    ASSERT_EQ(format::read_settings(block.bytes, s), format::settings_fault::none);
    EXPECT_EQ(s.public_key, nullptr);
    for (std::size_t i = 20; i < 21; ++i) EXPECT_EQ(block.bytes[i], 0);
    for (std::size_t i = 24; i < 88; ++i) EXPECT_EQ(block.bytes[i], 0);
}

TEST(SettingsTexts, ChoosesTheLanguageOrTheFallback) {
    const format::settings_block block = block_with(three, 2);
    format::settings s{};
    ASSERT_EQ(format::read_settings(block.bytes, s), format::settings_fault::none);
    EXPECT_EQ(format::choose_texts(s, "en"), 0u);
    EXPECT_EQ(format::choose_texts(s, "fr"), 1u);
    EXPECT_EQ(format::choose_texts(s, "ja"), 2u);
    EXPECT_EQ(format::choose_texts(s, "de"), 2u);
    EXPECT_EQ(format::choose_texts(s, nullptr), 2u);
}

TEST(SettingsTexts, EntriesThatFillTheBlockExactlyFitAndOneByteMoreDoesNot) {
    // 2984 bytes of room: the host (15), one entry's header (6), a caption
    // of 1 and a text that takes the rest.
    const std::string text = "{host} " + std::string(2984 - 15 - 6 - 1 - 6 - 1, 'x');
    format::settings_block block = block_with({{"en", "c", text}}, 0);
    format::settings s{};
    ASSERT_EQ(format::read_settings(block.bytes, s), format::settings_fault::none);
    EXPECT_EQ(format::texts_entry(s, 0).text_length, text.size());

    format::settings_block full = block_for("www.example.com", "");
    const std::string longer = text + "x";
    const format::settings_texts t{"en", "c", 1, longer.data(), longer.size()};
    EXPECT_FALSE(format::add_texts(full, &t, 1, 0));
    EXPECT_EQ(full.bytes[21], 0);
}

// Blocks with entries that do not check: refused whole.
struct BadTexts {
    const char* name;
    format::settings_fault fault;
    std::vector<Entry> entries;
    std::size_t fallback;
};

void PrintTo(const BadTexts& c, std::ostream* os) { *os << c.name; }

class BadTextsBlock : public testing::TestWithParam<BadTexts> {};

TEST_P(BadTextsBlock, IsRefusedAndOpensNothing) {
    const BadTexts& c = GetParam();
    const format::settings_block block = block_with(c.entries, c.fallback);
    format::settings s{};
    EXPECT_EQ(format::read_settings(block.bytes, s), c.fault);
    EXPECT_FALSE(program_settings::take(block.bytes).ok);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadTextsBlock,
    testing::Values(
        BadTexts{"fallback_past_the_entries", fault::fallback, {three[0], three[1]}, 2},
        BadTexts{"unknown_code", fault::language, {{"xx", "c", "{host}"}}, 0},
        BadTexts{"capital_code", fault::language, {{"EN", "c", "{host}"}}, 0},
        BadTexts{"code_with_nul", fault::language, {{std::string("e\0", 2), "c", "{host}"}}, 0},
        BadTexts{"same_code_twice", fault::same_language, {three[0], three[1], three[0]}, 0},
        BadTexts{"empty_caption", fault::caption, {{"en", "", "{host}"}}, 0},
        BadTexts{"caption_bad_utf8", fault::caption, {{"en", "Caf\xc3", "{host}"}}, 0},
        BadTexts{"caption_control", fault::caption, {{"en", "a\tb", "{host}"}}, 0},
        BadTexts{"caption_placeholder", fault::caption, {{"en", "{host}", "{host}"}}, 0},
        BadTexts{"text_without_host", fault::text, {{"en", "c", "Go on."}}, 0},
        BadTexts{"text_with_host_twice", fault::text, {{"en", "c", "{host} {host}"}}, 0},
        BadTexts{"text_other_placeholder", fault::text, {{"en", "c", "{host} {price}"}}, 0},
        BadTexts{"text_override", fault::text, {{"en", "c", "{host}\xe2\x80\xae"}}, 0},
        BadTexts{"second_entry_bad", fault::text, {three[0], {"de", "c", "{HOST}"}}, 0}),
    [](const testing::TestParamInfo<BadTexts>& info) { return std::string(info.param.name); });

TEST(SettingsTexts, EntryLengthsPastTheBlockAreRefused) {
    format::settings_block block = block_with({three[0]}, 0);
    const std::size_t at = 88 + 15;
    format::settings s{};
    set16(block, at + 4, 3072);
    EXPECT_EQ(format::read_settings(block.bytes, s), fault::entries_length);
    set16(block, at + 4, three[0].text.size());
    set16(block, at + 2, 0xFFFF);
    EXPECT_EQ(format::read_settings(block.bytes, s), fault::entries_length);
    set16(block, at + 2, three[0].caption.size());
    ASSERT_EQ(format::read_settings(block.bytes, s), fault::none);
    // A second entry counted where the block's end leaves no room for its
    // header.
    format::settings_block full = block_with({{"en", "c", "{host} " + std::string(2984 - 15 - 6 - 1 - 6 - 3 - 1, 'x')}}, 0);
    full.bytes[21] = 2;
    EXPECT_EQ(format::read_settings(full.bytes, s), fault::entries_length);
}

// The rules for a caption and a text, with where each fault lies.
struct TextCase {
    const char* name;
    bool caption;  // checked as a caption, else as a text
    std::string value;
    format::text_fault fault;
    std::size_t position;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextRule : public testing::TestWithParam<TextCase> {};

TEST_P(TextRule, GivesTheFaultAndWhereItLies) {
    const TextCase& c = GetParam();
    const format::text_check check = c.caption ? format::check_caption(c.value.data(), c.value.size())
                                               : format::check_box_text(c.value.data(), c.value.size());
    EXPECT_EQ(check.fault, c.fault);
    if (c.fault != format::text_fault::none) {
        EXPECT_EQ(check.position, c.position);
    }
}

using tf = format::text_fault;

INSTANTIATE_TEST_SUITE_P(
    Settings, TextRule,
    testing::Values(
        TextCase{"caption_plain", true, "Buy the full version", tf::none, 0},
        TextCase{"caption_every_script", true, "\xd8\xb4\xd8\xb1\xd8\xa7\xd8\xa1 \xe8\xb3\xbc \xf0\x9f\x98\x80", tf::none, 0},
        TextCase{"caption_empty", true, "", tf::empty, 0},
        TextCase{"caption_brace", true, "Buy }", tf::placeholder, 4},
        TextCase{"text_host_at_start", false, "{host}", tf::none, 0},
        TextCase{"text_host_in_japanese", false, "\xe3\x81\xaf{host}\xe3\x81\xb8", tf::none, 0},
        TextCase{"text_empty", false, "", tf::no_host, 0},
        TextCase{"text_host_in_capitals", false, "Go to {Host}.", tf::no_host, 13},
        TextCase{"text_host_cut", false, "Go to {host", tf::no_host, 11},
        TextCase{"text_host_twice", false, "{host} or {host}", tf::host_twice, 10},
        TextCase{"text_other_placeholder_before", false, "{name}: {host}", tf::placeholder, 0},
        TextCase{"text_stray_closing_brace", false, "{host} }", tf::placeholder, 7},
        TextCase{"text_nested", false, "{{host}}", tf::placeholder, 0},
        TextCase{"stray_continuation", false, "{host} \x80", tf::utf8, 7},
        TextCase{"cut_sequence", false, "{host} \xe3\x81", tf::utf8, 7},
        TextCase{"overlong_slash", false, "{host} \xc0\xaf", tf::utf8, 7},
        TextCase{"overlong_three_bytes", false, "{host} \xe0\x80\xaf", tf::utf8, 7},
        TextCase{"surrogate", false, "{host} \xed\xa0\x80", tf::utf8, 7},
        TextCase{"past_10ffff", false, "{host} \xf4\x90\x80\x80", tf::utf8, 7},
        TextCase{"largest_character", false, "{host} \xf4\x8f\xbf\xbf", tf::none, 0},
        TextCase{"nul", false, std::string("{host} \0", 8), tf::control, 7},
        TextCase{"line_feed", false, "{host}\n", tf::control, 6},
        TextCase{"delete", false, "{host}\x7f", tf::control, 6},
        TextCase{"c1_control", false, "{host}\xc2\x85", tf::control, 6},
        TextCase{"no_break_space_is_text", false, "{host}\xc2\xa0", tf::none, 0},
        TextCase{"left_to_right_embedding", false, "a\xe2\x80\xaa{host}", tf::bidi, 1},
        TextCase{"right_to_left_override", false, "a\xe2\x80\xae{host}", tf::bidi, 1},
        TextCase{"left_to_right_isolate", false, "{host}\xe2\x81\xa6", tf::bidi, 6},
        TextCase{"pop_directional_isolate", false, "{host}\xe2\x81\xa9", tf::bidi, 6},
        TextCase{"right_to_left_mark_is_text", false, "{host}\xe2\x80\x8f", tf::none, 0},
        TextCase{"caption_override", true, "\xe2\x80\xad" "Buy", tf::bidi, 0},
        TextCase{"line_separator", false, "{host}\xe2\x80\xa8" "Buy", tf::line_break, 6},
        TextCase{"paragraph_separator", false, "Go\xe2\x80\xa9{host}", tf::line_break, 2},
        TextCase{"caption_line_separator", true, "Buy\xe2\x80\xa8now", tf::line_break, 3},
        // Whatever touches {host} and would read as more of the host name.
        TextCase{"label_before", false, "Go to shop.{host}", tf::glued_host, 10},
        TextCase{"letter_before", false, "Go to x{host}", tf::glued_host, 6},
        TextCase{"digit_before", false, "Go to 1{host}", tf::glued_host, 6},
        TextCase{"hyphen_before", false, "Go to -{host}", tf::glued_host, 6},
        TextCase{"dot_before", false, "Go to .{host}", tf::glued_host, 6},
        TextCase{"label_after", false, "Go to {host}.evil.example", tf::glued_host, 12},
        TextCase{"digit_label_after", false, "Go to {host}.1", tf::glued_host, 12},
        TextCase{"hyphen_label_after", false, "Go to {host}.-x", tf::glued_host, 12},
        TextCase{"letter_after", false, "{host}x", tf::glued_host, 6},
        TextCase{"digit_after", false, "{host}9", tf::glued_host, 6},
        TextCase{"hyphen_after", false, "{host}-shop", tf::glued_host, 6},
        TextCase{"capital_after", false, "{host}Z", tf::glued_host, 6},
        // The full stops that host names take as '.': U+3002, U+FF0E, U+FF61.
        TextCase{"ideographic_full_stop_label_after", false, "Go to {host}\xe3\x80\x82" "evil.example", tf::glued_host, 12},
        TextCase{"fullwidth_full_stop_label_after", false, "{host}\xef\xbc\x8e" "1", tf::glued_host, 6},
        TextCase{"halfwidth_full_stop_label_after", false, "{host}\xef\xbd\xa1-x", tf::glued_host, 6},
        TextCase{"ideographic_full_stop_before", false, "Go to shop\xe3\x80\x82{host}", tf::glued_host, 10},
        TextCase{"fullwidth_full_stop_before", false, "\xef\xbc\x8e{host}", tf::glued_host, 0},
        TextCase{"halfwidth_full_stop_before", false, "a\xef\xbd\xa1{host}", tf::glued_host, 1},
        // The fullwidth letters, digits and '-' that host names read as ASCII.
        TextCase{"fullwidth_letter_after", false, "{host}\xef\xbd\x85vil", tf::glued_host, 6},
        TextCase{"fullwidth_capital_before", false, "\xef\xbc\xb8{host}", tf::glued_host, 0},
        TextCase{"fullwidth_digit_before", false, "Go \xef\xbc\x91{host}", tf::glued_host, 3},
        TextCase{"fullwidth_hyphen_after", false, "{host}\xef\xbc\x8dshop", tf::glued_host, 6},
        TextCase{"full_stop_then_fullwidth_letter", false, "{host}\xe3\x80\x82\xef\xbd\x85", tf::glued_host, 6},
        TextCase{"full_stop_then_fullwidth_z", false, "{host}.\xef\xbd\x9a", tf::glued_host, 6},
        TextCase{"fullwidth_exclamation_after", false, "{host}\xef\xbc\x81", tf::none, 0},
        TextCase{"fullwidth_at_sign_after", false, "{host}\xef\xbc\xa0", tf::none, 0},
        TextCase{"fullwidth_bracket_before", false, "\xef\xbc\xbb{host}", tf::none, 0},
        TextCase{"fullwidth_grave_before", false, "\xef\xbd\x80{host}", tf::none, 0},
        // What shows as nothing between {host} and what continues it.
        TextCase{"soft_hyphen_then_label", false, "{host}\xc2\xad.evil.example", tf::glued_host, 8},
        TextCase{"right_to_left_mark_then_label", false, "Go to {host}\xe2\x80\x8f.evil", tf::glued_host, 15},
        TextCase{"zero_width_space_after_the_dot", false, "{host}.\xe2\x80\x8b" "evil", tf::glued_host, 6},
        TextCase{"word_joiner_then_letter", false, "{host}\xe2\x81\xa0x", tf::glued_host, 9},
        TextCase{"label_then_letter_mark_before", false, "shop.\xd8\x9c{host}", tf::glued_host, 4},
        TextCase{"label_then_two_invisibles_before", false, "shop.\xe2\x80\x8d\xef\xbb\xbf{host}", tf::glued_host, 4},
        TextCase{"invisibles_alone_before", false, "\xe2\x80\x8e\xe2\x80\x8f{host}", tf::none, 0},
        TextCase{"letter_mark_then_blank", false, "{host}\xd8\x9c .evil", tf::none, 0},
        TextCase{"invisible_then_full_stop_ends_the_sentence", false, "{host}\xe2\x80\x8e.", tf::none, 0},
        TextCase{"ideographic_full_stop_ends_the_sentence", false, "\xe3\x81\xaf{host}\xe3\x80\x82", tf::none, 0},
        TextCase{"ideographic_full_stop_then_text", false, "{host}\xe3\x80\x82\xe3\x81\xaf", tf::none, 0},
        TextCase{"fullwidth_full_stop_then_blank", false, "{host}\xef\xbc\x8e Buy", tf::none, 0},
        TextCase{"full_stop_ends_the_sentence", false, "Go to {host}.", tf::none, 0},
        TextCase{"full_stop_then_blank", false, "Go to {host}. Buy", tf::none, 0},
        TextCase{"two_full_stops", false, "Go to {host}..", tf::none, 0},
        TextCase{"comma_and_colon", false, "Go:{host}, now", tf::none, 0},
        TextCase{"slash_after", false, "{host}/buy", tf::none, 0},
        TextCase{"quotes_around", false, "\"{host}\"", tf::none, 0},
        TextCase{"marks_beside", false, "\xd8\x9c{host}\xe2\x80\x8f", tf::none, 0},
        TextCase{"hebrew_maqaf_before", false, "\xd7\x9c\xd6\xbe{host}", tf::none, 0}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(SettingsTexts, LanguageCodesAreIso6391) {
    for (const char* code : {"aa", "ar", "de", "en", "fr", "he", "ja", "zh", "zu", "nb", "nn", "no"}) {
        EXPECT_TRUE(format::is_language_code(code)) << code;
    }
    for (const char* code : {"xx", "iw", "jp", "EN", "En", "e1", "zz", "a "}) {
        EXPECT_FALSE(format::is_language_code(code)) << code;
    }
}

}  // namespace

namespace {

// Redirect mode with texts in the block: the user's language, else the
// fallback; the vendor's texts through the box that takes UTF-8, with the
// host in place of {host}.
TEST_F(RedirectWithBlock, VendorTextsOfTheUsersLanguageOrTheFallback) {
    const std::vector<Entry> entries = {
        three[0], three[1], three[2],
        {"ar", "\xd8\xb4\xd8\xb1\xd8\xa7\xd8\xa1", "\xd8\xa5\xd9\x84\xd9\x89 {host}"},
        {"he", "\xd7\xa8\xd7\x9b\xd7\x99\xd7\xa9\xd7\x94", "{host} \xd7\x90\xd7\x9c"},
    };
    const format::settings_block block = block_with(entries, 1, "shop.vendor.example", "vendor.example");
    struct Case {
        std::string language;
        std::size_t shown;
        bool right_to_left;
    };
    for (const Case& c : {Case{"en", 0, false}, Case{"fr", 1, false}, Case{"ja", 2, false}, Case{"ar", 3, true},
                          Case{"he", 4, true}, Case{"de", 1, false}, Case{"", 1, false}}) {
        fake::reset();
        fake::language = c.language;
        fake::disk["Link.dat"] = std::string("https://shop.vendor.example/buy") + '\0';
        fake::box_answer = true;
        launcher::redirect_with(block.bytes, "Link.dat");
        const std::string user = c.language.empty() ? "none" : c.language;
        EXPECT_THAT(fake::calls,
                    ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "user_language " + user,
                                std::string("confirm ") + (c.right_to_left ? "right_to_left" : "left_to_right"),
                                "open_url https://shop.vendor.example/buy"))
            << user;
        const Entry& e = entries[c.shown];
        std::string text = e.text;
        text.replace(text.find("{host}"), 6, marked("shop.vendor.example", c.right_to_left));
        EXPECT_EQ(fake::box_caption, e.caption) << user;
        EXPECT_EQ(fake::box_text, text) << user;
    }
}

TEST_F(RedirectWithBlock, HostOutsideTheListShowsNoBoxWhateverTheTexts) {
    const format::settings_block block = block_with(three, 0, "shop.vendor.example", "vendor.example");
    fake::language = "fr";
    fake::disk["Link.dat"] = std::string("https://www.example.com/buy") + '\0';
    fake::box_answer = true;
    launcher::redirect_with(block.bytes, "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "user_language fr"));
}

TEST_F(RedirectWithBlock, CancelOnTheVendorsBoxOpensNothing) {
    const format::settings_block block = block_with(three, 0);
    fake::language = "ja";
    fake::disk["Link.dat"] = std::string("https://www.example.com/buy") + '\0';
    fake::box_answer = false;
    launcher::redirect_with(block.bytes, "Link.dat");
    EXPECT_THAT(fake::calls, ElementsAre("open_source Link.dat", "read_bytes 260", "close_file", "user_language ja",
                                         "confirm left_to_right"));
}

TEST(SettingsTexts, TheLongestTextWithTheLongestHostFillsTheBoxExactly) {
    // 2984 bytes of room: the host (253), one entry's header, a caption of
    // 1 and the rest the text; with the host in place of {host}, caption
    // and text with their NULs take 2984 - 6 - 6 + 2 bytes.
    const std::string text = std::string(2984 - 253 - 6 - 1 - 6 - 1, 'x') + " {host}";
    const format::settings_block block = block_with({{"en", "c", text}}, 0, longest_host);
    program_settings::taken taken = program_settings::take(block.bytes);
    ASSERT_TRUE(taken.ok);
    EXPECT_FALSE(taken.right_to_left);
    EXPECT_EQ(taken.caption, "c");
    EXPECT_EQ(taken.text, std::string(2984 - 253 - 6 - 1 - 6 - 1, 'x') + " " + marked(longest_host, false));
    EXPECT_EQ(taken.caption.size() + 1 + taken.text.size() + 1, launcher::box_size - 10);
}

}  // namespace
