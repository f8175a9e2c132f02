// The bytes that the launcher and the vendor tool share: the trailer's count
// and the rule for web addresses, with the position of the first fault.
#include <gtest/gtest.h>

#include <string>

#include "format/address.h"
#include "format/bytes.h"
#include "format/trailer.h"

namespace {

TEST(Length, RoundTripsLittleEndian) {
    for (std::uint32_t length : {0u, 4u, 259u, 260u, 0x01020304u, 0x80000010u, 0xFFFFFFFFu}) {
        unsigned char bytes[format::length_size];
        format::store_le32(length, bytes);
        EXPECT_EQ(format::load_le32(bytes), length);
    }
    const unsigned char stored[4] = {0x1b, 0x01, 0x00, 0x00};
    EXPECT_EQ(format::load_le32(stored), 283u);
    EXPECT_EQ(format::load_le16(stored), 283u);
    const unsigned char high[4] = {0xFE, 0xFF, 0x00, 0x80};
    EXPECT_EQ(format::load_le16(high), 0xFFFEu);
    EXPECT_EQ(format::load_le32(high), 0x8000FFFEu);
    unsigned char two[3] = {0, 0, 0x55};
    format::store_le16(0xABCD, two);
    EXPECT_EQ(two[0], 0xCD);
    EXPECT_EQ(two[1], 0xAB);
    EXPECT_EQ(two[2], 0x55);
    EXPECT_TRUE(format::length_is_acceptable(259));
    EXPECT_FALSE(format::length_is_acceptable(260));
    EXPECT_FALSE(format::length_is_acceptable(0x80000010u));
}

TEST(Length, UrlLiesInsideTheFile) {
    // The count at position 10 of a 14-byte file: 10 URL bytes fit, 11 do not.
    EXPECT_TRUE(format::url_lies_inside(10, 10));
    EXPECT_FALSE(format::url_lies_inside(10, 11));
    EXPECT_TRUE(format::url_lies_inside(0, 0));
    EXPECT_FALSE(format::url_lies_inside(0, 1));
    // Past 4 GiB the position is not cut to 32 bits.
    EXPECT_TRUE(format::url_lies_inside(std::uint64_t(1) << 32, 259));
    EXPECT_FALSE(format::url_lies_inside(258, 259));
}

TEST(Url, PrefixAndLengthUpToTheFirstNul) {
    EXPECT_TRUE(format::has_url_prefix("http", 4));
    EXPECT_FALSE(format::has_url_prefix("http", 3));
    EXPECT_FALSE(format::has_url_prefix("HTTP", 4));
    EXPECT_EQ(format::url_length("httpabcd\0xy", 11), 8u);
    EXPECT_EQ(format::url_length("httpabcd", 8), 8u);
    EXPECT_EQ(format::url_length("", 0), 0u);
}

// A text, and where the rule finds its first fault (npos: none).
struct AddressCase {
    const char* text;
    format::address_fault fault;
    std::size_t position;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class WebAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(WebAddress, FollowsTheRule) {
    std::string text = GetParam().text;
    format::address_check check = format::check_web_address(text.data(), text.size());
    EXPECT_EQ(check.fault, GetParam().fault);
    if (GetParam().fault != format::address_fault::none) {
        EXPECT_EQ(check.position, GetParam().position);
    }

    // What redirect mode asks: the same answer for the text and its NUL.
    std::string bytes = text + '\0';
    EXPECT_EQ(format::is_web_address(bytes.data(), int(bytes.size())), GetParam().fault == format::address_fault::none);
}

using F = format::address_fault;

INSTANTIATE_TEST_SUITE_P(
    Texts, WebAddress,
    testing::Values(
        AddressCase{"http://a", F::none, 0}, AddressCase{"https://www.example.com/buy?x=1&y=%20#top", F::none, 0},
        AddressCase{"http://[::1]:8080/a~b_c-d.e!$'()*+,;=@", F::none, 0},
        AddressCase{"http://", F::nothing_after_scheme, 7}, AddressCase{"https://", F::nothing_after_scheme, 8},
        AddressCase{"https:/a.example", F::no_scheme, 7}, AddressCase{"HTTP://a.example", F::no_scheme, 0},
        AddressCase{"httpx://a.example", F::no_scheme, 4}, AddressCase{"file:///C:/Windows/calc.exe", F::no_scheme, 0},
        // Five bytes of "http://", then what "https://" has at 6 and on.
        AddressCase{"http::///a.example", F::no_scheme, 5},
        AddressCase{"http\\..\\setup.exe", F::no_scheme, 4}, AddressCase{"http://a.example/ b", F::bad_byte, 17},
        AddressCase{"http://a.example/\tb", F::bad_byte, 17}, AddressCase{"http://a.example/\"", F::bad_byte, 17},
        AddressCase{"http://a.example/\" --new-window file:///etc/passwd", F::bad_byte, 17},
        AddressCase{"http://a.example/<", F::bad_byte, 17}, AddressCase{"http://a.example/>", F::bad_byte, 17},
        AddressCase{"http://a.example/\\", F::bad_byte, 17}, AddressCase{"http://a.example/^", F::bad_byte, 17},
        AddressCase{"http://a.example/`", F::bad_byte, 17}, AddressCase{"http://a.example/{", F::bad_byte, 17},
        AddressCase{"http://a.example/|", F::bad_byte, 17}, AddressCase{"http://a.example/}", F::bad_byte, 17},
        AddressCase{"http://a.example/\x7f", F::bad_byte, 17}, AddressCase{"http://a.example/\x80", F::bad_byte, 17},
        AddressCase{"http://b\xc3\xa4r.example/", F::bad_byte, 8}, AddressCase{"", F::no_scheme, 0}));

// An address, a list of allowed hosts, and what the host rule says.
struct HostCase {
    const char* address;
    const char* allowed;
    format::host_fault fault;
    std::size_t position;
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.address) + " against " + c.allowed);
}

class Host : public testing::TestWithParam<HostCase> {};

TEST_P(Host, IsOneTheListTakes) {
    std::string address = GetParam().address;
    ASSERT_EQ(format::check_web_address(address.data(), address.size()).fault, format::address_fault::none);
    format::host_check check = format::check_allowed_host(address.data(), address.size(), GetParam().allowed);
    EXPECT_EQ(check.fault, GetParam().fault);
    if (GetParam().fault != format::host_fault::none) {
        EXPECT_EQ(check.position, GetParam().position);
    }
    // Every verdict says where the host part lies.
    format::host_part part = format::find_host_part(address.data(), address.size());
    EXPECT_EQ(check.host.start, part.start);
    EXPECT_EQ(check.host.end, part.end);
}

TEST(HostPart, EndsAtTheFirstSlashQuestionMarkHashOrTheEnd) {
    const struct {
        const char* address;
        const char* host;
    } cases[] = {
        {"https://www.example.com/buy?x#y", "www.example.com"}, {"http://a.example?x/y", "a.example"},
        {"https://a.example#x/y", "a.example"},                 {"https://a.example", "a.example"},
        {"https://user:pw@a.example:8080/x", "user:pw@a.example:8080"}, {"https:///x", ""},
        {"http://x", "x"},
    };
    for (const auto& c : cases) {
        std::string address = c.address;
        format::host_part part = format::find_host_part(address.data(), address.size());
        EXPECT_EQ(address.substr(part.start, part.end - part.start), c.host) << address;
    }
}

using H = format::host_fault;

INSTANTIATE_TEST_SUITE_P(Addresses, Host,
                         testing::Values(
                             // The purchase host, its subdomains, other case, several entries.
                             HostCase{"https://example.com/buy", "example.com", H::none, 0},
                             HostCase{"https://www.example.com/buy", "example.com", H::none, 0},
                             HostCase{"https://shop.eu.example.com?x=1", "example.com", H::none, 0},
                             HostCase{"https://WWW.Example.COM#top", "example.com", H::none, 0},
                             HostCase{"https://www.example.com", "EXAMPLE.com", H::none, 0},
                             HostCase{"https://reseller.example/x", "example.com,reseller.example", H::none, 0},
                             HostCase{"https://reseller.example/x", "example.com;reseller.example", H::none, 0},
                             // Look-alikes.
                             HostCase{"https://example.com.other.example/", "example.com", H::not_allowed, 8},
                             HostCase{"https://notexample.com/", "example.com", H::not_allowed, 8},
                             HostCase{"https://example.co/", "example.com", H::not_allowed, 8},
                             HostCase{"https://com/", "example.com", H::not_allowed, 8},
                             HostCase{"https://www.example.com/", "shop.example.com", H::not_allowed, 8},
                             // User information, ports, the forms of a host.
                             HostCase{"https://www.example.com@other.example/", "example.com", H::user_info, 23},
                             HostCase{"https://user:pw@www.example.com/", "example.com", H::user_info, 15},
                             HostCase{"https://www.example.com:443/", "example.com", H::port, 23},
                             HostCase{"https://www.example.com:/", "example.com", H::port, 23},
                             HostCase{"https://www.example.com./", "example.com", H::bad_host, 23},
                             HostCase{"https://www..example.com/", "example.com", H::bad_host, 12},
                             HostCase{"https://.example.com/", "example.com", H::bad_host, 8},
                             HostCase{"https:///path", "example.com", H::bad_host, 8},
                             HostCase{"https://www.ex_ample.com/", "example.com", H::bad_host, 14},
                             HostCase{"https://[::1]/", "example.com", H::port, 9},
                             HostCase{"https://www.example.com%2eother.example/", "example.com", H::bad_host, 23},
                             // IPv4 literals are hosts like any other: only when listed.
                             HostCase{"http://192.168.0.1/", "example.com", H::not_allowed, 7},
                             HostCase{"http://192.168.0.1/", "192.168.0.1", H::none, 0},
                             // "*" takes any host and checks nothing, as a build without a list did.
                             HostCase{"https://other.example/", "*", H::none, 0},
                             HostCase{"https://www.example.com@other.example:8080/", "*", H::none, 0}));

TEST(HostForm, ListEntries) {
    EXPECT_TRUE(format::is_plain_host("example.com", 11));
    EXPECT_TRUE(format::is_plain_host("a-1.b", 5));
    EXPECT_FALSE(format::is_plain_host("", 0));
    EXPECT_FALSE(format::is_plain_host("example.com.", 12));
    EXPECT_FALSE(format::is_plain_host("a..b", 4));
    EXPECT_FALSE(format::is_plain_host("*", 1));
    EXPECT_FALSE(format::is_plain_host("a b", 3));
}

TEST(WebAddressBytes, NeedsANulWithinTheBytesRead) {
    const char bytes[] = "http://a.example";  // the NUL is byte 16
    EXPECT_TRUE(format::is_web_address(bytes, 17));
    EXPECT_FALSE(format::is_web_address(bytes, 16));
    EXPECT_FALSE(format::is_web_address(bytes, 0));
    EXPECT_FALSE(format::is_web_address(bytes, -1));
}

}  // namespace
