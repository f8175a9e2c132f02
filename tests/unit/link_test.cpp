// The signed download link's rules (format/link.h): the query as a web form
// reads it, the name in the path, the hex and expiry rules, the HMAC's
// message of both kinds of link, and the link's text read back.
#include "format/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::basic_string<unsigned char>;

bytes b(const std::string& s) { return bytes(s.begin(), s.end()); }
std::string s(const bytes& v) { return std::string(v.begin(), v.end()); }

const std::string mac_hex(64, 'a');
const std::string sig_hex = std::string(64, '0') + std::string(64, 'f');

// Each byte of `text` as %XX.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        const char digits[] = "0123456789ABCDEF";
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct query_case {
    const char* name;
    std::string query;
    bool ok;
    std::string url;  // the decoded u
    bool signature;
};

std::vector<query_case> query_cases() {
    const std::string e = "e=1700000000", sm = "s=" + mac_hex, g = "g=" + sig_hex;
    return {
        {"plain", "u=https%3A%2F%2Fa.example%2F&" + e + "&" + sm, true, "https://a.example/", false},
        {"with_signature", "u=x&" + e + "&" + g + "&" + sm, true, "x", true},
        {"any_order", sm + "&" + g + "&u=x&" + e, true, "x", true},
        {"empty_fields_skipped", "&&u=x&&" + e + "&" + sm + "&", true, "x", false},
        {"escaped_field_name", "%75=x&" + e + "&" + sm, true, "x", false},
        {"plus_is_blank", "u=a+b%2Bc&" + e + "&" + sm, true, "a b+c", false},
        {"lone_percent_stays", "u=%&" + e + "&" + sm, true, "%", false},
        {"percent_and_one_digit_stays", "u=%4&" + e + "&" + sm, true, "%4", false},
        {"percent_not_hex_stays", "u=%zz&" + e + "&" + sm, true, "%zz", false},
        {"lowercase_escape", "u=%c3%a4&" + e + "&" + sm, true, "\xC3\xA4", false},
        {"u_without_equals_is_empty", "u&" + e + "&" + sm, true, "", false},
        {"equals_in_value", "u=a=b&" + e + "&" + sm, true, "a=b", false},
        {"escaped_digits_in_e", "u=x&e=%31%32&" + sm, true, "x", false},
        // Every digit escaped: three times the bytes, the same value.
        {"escaped_g", "u=x&" + e + "&g=" + escaped(sig_hex) + "&" + sm, true, "x", true},
        {"escaped_s", "u=x&" + e + "&s=" + escaped(mac_hex), true, "x", false},
        {"escaped_e", "u=x&e=" + escaped("123456789012345") + "&" + sm, true, "x", false},
        // As long as a value escaped throughout may be, and not escaped.
        {"g_of_three_times_its_digits", "u=x&" + e + "&g=" + std::string(384, 'f') + "&" + sm, false, "", false},
        {"s_of_three_times_its_digits", "u=x&" + e + "&s=" + std::string(192, 'a'), false, "", false},
        {"missing_u", e + "&" + sm, false, "", false},
        {"missing_e", "u=x&" + sm, false, "", false},
        {"missing_s", "u=x&" + e, false, "", false},
        {"u_twice", "u=x&u=y&" + e + "&" + sm, false, "", false},
        {"g_twice", "u=x&" + e + "&" + g + "&" + g + "&" + sm, false, "", false},
        {"s_twice", "u=x&" + e + "&" + sm + "&" + sm, false, "", false},
        {"another_field", "u=x&" + e + "&" + sm + "&x=1", false, "", false},
        {"field_named_u_and_more", "uu=x&" + e + "&" + sm, false, "", false},
        {"uppercase_field_name", "U=x&" + e + "&" + sm, false, "", false},
        {"empty_e", "u=x&e=&" + sm, false, "", false},
        {"e_of_16_digits", "u=x&e=1234567890123456&" + sm, false, "", false},
        {"e_of_15_digits", "u=x&e=123456789012345&" + sm, true, "x", false},
        {"e_negative", "u=x&e=-1&" + sm, false, "", false},
        {"e_with_plus", "u=x&e=+1&" + sm, false, "", false},
        {"s_uppercase", "u=x&" + e + "&s=" + std::string(64, 'A'), false, "", false},
        {"s_short", "u=x&" + e + "&s=" + std::string(63, 'a'), false, "", false},
        {"s_long", "u=x&" + e + "&s=" + std::string(65, 'a'), false, "", false},
        {"s_not_hex", "u=x&" + e + "&s=" + std::string(63, 'a') + "g", false, "", false},
        {"g_uppercase", "u=x&" + e + "&g=" + std::string(128, 'F') + "&" + sm, false, "", false},
        {"g_short", "u=x&" + e + "&g=" + std::string(126, 'f') + "&" + sm, false, "", false},
        {"g_of_a_mac", "u=x&" + e + "&g=" + mac_hex + "&" + sm, false, "", false},
        {"g_empty", "u=x&" + e + "&g=&" + sm, false, "", false},
        {"empty", "", false, "", false},
    };
}

TEST(LinkQuery, ReadsAsAWebForm) {
    for (const query_case& c : query_cases()) {
        SCOPED_TRACE(c.name);
        const bytes q = b(c.query);
        bytes url(3 * q.size() + 1, 0);
        const format::link_query r = format::read_link_query(q.data(), q.size(), &url[0], url.size());
        ASSERT_EQ(r.fault == format::link_fault::none, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s(url.substr(0, r.url_length)), c.url);
        EXPECT_EQ(r.has_signature, c.signature);
        EXPECT_EQ(r.mac[0], 0xAA);
        if (c.signature) {
            EXPECT_EQ(r.signature[0], 0x00);
            EXPECT_EQ(r.signature[31], 0x00);
            EXPECT_EQ(r.signature[32], 0xFF);
            EXPECT_EQ(r.signature[63], 0xFF);
        }
    }
}

TEST(LinkQuery, RefusesAUrlBeyondItsRoom) {
    const bytes q = b("u=abcd&e=1&s=" + mac_hex);
    unsigned char url[12];
    EXPECT_EQ(format::read_link_query(q.data(), q.size(), url, 12).fault, format::link_fault::none);
    EXPECT_EQ(format::read_link_query(q.data(), q.size(), url, 11).fault, format::link_fault::malformed);
}

// UTF-8 as the WHATWG decoder reads it: each maximal ill-formed part one
// U+FFFD, the byte that breaks a sequence read anew.
TEST(FormValue, ReplacesIllFormedUtf8AsTheWebDoes) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%FF", r},
        {"%80", r},
        {"%C0%AF", r + r},                 // an overlong lead is no lead
        {"%C2", r},                        // cut at the end
        {"%F0%9F%98", r},                  // three of four bytes: one part
        {"%F0%9F%98a", r + "a"},           // the breaking byte read anew
        {"%ED%A0%80", r + r + r},          // a surrogate's bytes
        {"%E0%80%80", r + r + r},          // overlong
        {"%F4%90%80%80", r + r + r + r},   // beyond U+10FFFF
        {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},
        {"%E2%82%E2%82%AC", r + "\xE2\x82\xAC"},
        {"\xC3\xA4+", "\xC3\xA4 "},
        {"\xFF\xFF\xFF", r + r + r},      // three bytes in, nine out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const bytes in = b(c.in);
        bytes out(3 * in.size(), 0);
        const size_t n = format::decode_form_value(in.data(), in.size(), &out[0]);
        EXPECT_EQ(s(out.substr(0, n)), c.out);
    }
}

TEST(LinkName, DecodesThePathAsDecodeURIComponent) {
    const struct {
        std::string segment;
        bool ok;
        std::string name;
    } cases[] = {
        {"setup.exe", true, "setup.exe"},
        {"%41b", true, "Ab"},
        {"%2e%2E", false, ""},       // ".." starts with a dot
        {"_..", true, "_.."},
        {"-x", true, "-x"},
        {"a%2Fb", false, ""},
        {"a/b", false, ""},
        {"a%", false, ""},
        {"a%4", false, ""},
        {"a%zz", false, ""},
        {"a+b", false, ""},
        {"s%C3%A9tup", false, ""},
        {"a%20b", false, ""},
        {"", false, ""},
        {".hidden", false, ""},
        {std::string(255, 'n'), true, std::string(255, 'n')},
        {std::string(256, 'n'), false, ""},
        {"%6E" + std::string(254, 'n'), true, std::string(255, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        const bytes in = b(c.segment);
        unsigned char out[format::link_name_max];
        size_t n = 0;
        ASSERT_EQ(format::decode_link_name(in.data(), in.size(), out, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.name);
        }
    }
}

TEST(LinkRules, HexExpiryAndSeconds) {
    unsigned char out[2];
    EXPECT_TRUE(format::read_lower_hex(b("00ff").data(), 4, out, 2));
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_FALSE(format::read_lower_hex(b("00fF").data(), 4, out, 2));
    EXPECT_FALSE(format::read_lower_hex(b("00f").data(), 3, out, 2));
    EXPECT_FALSE(format::read_lower_hex(b("00fg").data(), 4, out, 2));
    unsigned char hex[4];
    format::write_lower_hex(b("\x0a\xf1").data(), 2, hex);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hex), 4), "0af1");

    int64_t seconds = 0;
    EXPECT_TRUE(format::read_link_seconds(b("-60").data(), 3, &seconds));
    EXPECT_EQ(seconds, -60);
    EXPECT_TRUE(format::read_link_seconds(b("999999999999").data(), 12, &seconds));
    EXPECT_EQ(seconds, 999999999999);
    for (const char* no : {"", "-", "+1", "1.5", "1e3", " 1", "1234567890123", "0x10", "--1"}) {
        EXPECT_FALSE(format::read_link_seconds(reinterpret_cast<const unsigned char*>(no), std::string(no).size(),
                                               &seconds))
            << no;
    }
    EXPECT_EQ(format::link_expiry(1000, -60), 940u);
    EXPECT_EQ(format::link_expiry(1000, -2000), 0u);
    unsigned char digits[20];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), format::write_decimal(0, digits)), "0");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), format::write_decimal(18446744073709551615u, digits)),
              "18446744073709551615");
}

TEST(LinkMessage, OfBothKindsOfLink) {
    const bytes name = b("setup.exe"), expiry = b("1700000000"), url = b("https://a.example/\xC3\xA4");
    unsigned char signature[64];
    for (int i = 0; i < 64; ++i) signature[i] = static_cast<unsigned char>(i * 4);
    std::string sig;
    for (int i = 0; i < 64; ++i) {
        const char digits[] = "0123456789abcdef";
        sig += digits[(i * 4) >> 4];
        sig += digits[(i * 4) & 15];
    }
    unsigned char out[format::link_message_overhead + 64];
    size_t n = format::link_message(name.data(), name.size(), expiry.data(), expiry.size(), nullptr, url.data(),
                                    url.size(), out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n),
              "trailurl-link-1\nsetup.exe\n1700000000\nhttps://a.example/\xC3\xA4");
    n = format::link_message(name.data(), name.size(), expiry.data(), expiry.size(), signature, url.data(),
                             url.size(), out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n),
              "trailurl-link-2\nsetup.exe\n1700000000\n" + sig + "\nhttps://a.example/\xC3\xA4");
    // One byte short of room: nothing.
    EXPECT_EQ(format::link_message(name.data(), name.size(), expiry.data(), expiry.size(), signature, url.data(),
                                   url.size(), out, n - 1),
              0u);
}

// What a signer mints, a server reads back: the URL byte for byte, every
// byte of it escaped where encodeURIComponent escapes it.
TEST(LinkText, ReadsBackAsMinted) {
    bytes url;
    for (int c = 1; c < 256; ++c) url += static_cast<unsigned char>(c);
    const bytes name = b("t.dat"), expiry = b("42");
    unsigned char mac[32], signature[64];
    for (int i = 0; i < 32; ++i) mac[i] = static_cast<unsigned char>(255 - i);
    for (int i = 0; i < 64; ++i) signature[i] = static_cast<unsigned char>(i);
    for (const unsigned char* g : {static_cast<const unsigned char*>(nullptr), static_cast<const unsigned char*>(signature)}) {
        std::vector<unsigned char> text(format::link_text_room(url.size()));
        const size_t n = format::link_text(name.data(), name.size(), url.data(), url.size(), expiry.data(),
                                           expiry.size(), g, mac, text.data(), text.size());
        ASSERT_GT(n, 0u);
        const std::string link(text.begin(), text.begin() + n);
        ASSERT_EQ(link.rfind("/t.dat?u=", 0), 0u);
        EXPECT_NE(link.find("%0A%0B"), std::string::npos);
        EXPECT_NE(link.find("ABC"), std::string::npos);
        EXPECT_NE(link.find("!"), std::string::npos);
        EXPECT_EQ(link.find("+"), std::string::npos);
        EXPECT_EQ(link.find("&g=") != std::string::npos, g != nullptr);
        const size_t query_at = link.find('?') + 1;
        std::vector<unsigned char> back(3 * n);
        const format::link_query q = format::read_link_query(text.data() + query_at, n - query_at, back.data(),
                                                             back.size());
        ASSERT_EQ(q.fault, format::link_fault::none);
        // Bytes above 0x7F are no UTF-8 here: only the ASCII part comes back
        // as it was; a URL that is UTF-8 comes back whole (the case below).
        EXPECT_EQ(s(bytes(back.data(), 127)), s(url.substr(0, 127)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.expiry), q.expiry_length), "42");
        EXPECT_EQ(q.mac[0], 255);
        EXPECT_EQ(q.mac[31], 224);
        EXPECT_EQ(q.has_signature, g != nullptr);
        if (g) {
            EXPECT_EQ(q.signature[63], 63);
        }
        EXPECT_EQ(format::link_text(name.data(), name.size(), url.data(), url.size(), expiry.data(), expiry.size(), g,
                                    mac, text.data(), n - 1),
                  0u);
    }
    const bytes utf8 = b("https://a.example/k\xC3\xA4se?q=\xE2\x82\xAC&x=1 2+3");
    std::vector<unsigned char> text(format::link_text_room(utf8.size()));
    const size_t n = format::link_text(name.data(), name.size(), utf8.data(), utf8.size(), expiry.data(), expiry.size(),
                                       nullptr, mac, text.data(), text.size());
    const std::string link(text.begin(), text.begin() + n);
    EXPECT_EQ(link.substr(0, link.find("&e=")),
              "/t.dat?u=https%3A%2F%2Fa.example%2Fk%C3%A4se%3Fq%3D%E2%82%AC%26x%3D1%202%2B3");
    const size_t query_at = link.find('?') + 1;
    std::vector<unsigned char> back(3 * n);
    const format::link_query q =
        format::read_link_query(text.data() + query_at, n - query_at, back.data(), back.size());
    ASSERT_EQ(q.fault, format::link_fault::none);
    EXPECT_EQ(s(bytes(back.data(), q.url_length)), s(utf8));
}

}  // namespace
