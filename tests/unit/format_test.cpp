// The bytes that the launcher and the vendor tool share: the trailer's count
// and the rule for web addresses, with the position of the first fault.
#include <gtest/gtest.h>

#include <string>

#include "format/trailer.h"

namespace {

TEST(Length, RoundTripsLittleEndian) {
    for (std::uint32_t length : {0u, 4u, 259u, 260u, 0x01020304u, 0x80000010u, 0xFFFFFFFFu}) {
        unsigned char bytes[format::length_size];
        format::encode_length(length, bytes);
        EXPECT_EQ(format::decode_length(bytes), length);
    }
    const unsigned char stored[4] = {0x1b, 0x01, 0x00, 0x00};
    EXPECT_EQ(format::decode_length(stored), 283u);
    EXPECT_TRUE(format::length_is_acceptable(259));
    EXPECT_FALSE(format::length_is_acceptable(260));
    EXPECT_FALSE(format::length_is_acceptable(0x80000010u));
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
    testing::Values(AddressCase{"http://a", F::none, 0},
                    AddressCase{"https://www.example.com/buy?x=1&y=%20#top", F::none, 0},
                    AddressCase{"http://[::1]:8080/a~b_c-d.e!$'()*+,;=@", F::none, 0},
                    AddressCase{"http://", F::nothing_after_scheme, 7},
                    AddressCase{"https://", F::nothing_after_scheme, 8}, AddressCase{"https:/a.example", F::no_scheme, 7},
                    AddressCase{"HTTP://a.example", F::no_scheme, 0}, AddressCase{"httpx://a.example", F::no_scheme, 4},
                    AddressCase{"file:///C:/Windows/calc.exe", F::no_scheme, 0},
                    AddressCase{"http\\..\\setup.exe", F::no_scheme, 4}, AddressCase{"http://a.example/ b", F::bad_byte, 17},
                    AddressCase{"http://a.example/\tb", F::bad_byte, 17},
                    AddressCase{"http://a.example/\"", F::bad_byte, 17},
                    AddressCase{"http://a.example/\" --new-window file:///etc/passwd", F::bad_byte, 17},
                    AddressCase{"http://a.example/<", F::bad_byte, 17}, AddressCase{"http://a.example/>", F::bad_byte, 17},
                    AddressCase{"http://a.example/\\", F::bad_byte, 17}, AddressCase{"http://a.example/^", F::bad_byte, 17},
                    AddressCase{"http://a.example/`", F::bad_byte, 17}, AddressCase{"http://a.example/{", F::bad_byte, 17},
                    AddressCase{"http://a.example/|", F::bad_byte, 17}, AddressCase{"http://a.example/}", F::bad_byte, 17},
                    AddressCase{"http://a.example/\x7f", F::bad_byte, 17},
                    AddressCase{"http://a.example/\x80", F::bad_byte, 17},
                    AddressCase{"http://b\xc3\xa4r.example/", F::bad_byte, 8}, AddressCase{"", F::no_scheme, 0}));

TEST(WebAddressBytes, NeedsANulWithinTheBytesRead) {
    const char bytes[] = "http://a.example";  // the NUL is byte 16
    EXPECT_TRUE(format::is_web_address(bytes, 17));
    EXPECT_FALSE(format::is_web_address(bytes, 16));
    EXPECT_FALSE(format::is_web_address(bytes, 0));
    EXPECT_FALSE(format::is_web_address(bytes, -1));
}

}  // namespace
