// The tool's DER reader and writer on bytes written here: lengths at the
// boundaries of their forms, what is not DER, object identifiers and the
// order of a SET OF.
#include "tool/formats/der.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "test_der.h"
#include "tool/error.h"
#include "tool/formats/signed_data.h"

namespace der = tool::der;

namespace {

using namespace test_der;

struct length_case {
    const char* name;
    std::size_t length;
    std::string header;
};
void PrintTo(const length_case& row, std::ostream* out) { helpers::print_row(row, out); }

class DerLengths : public testing::TestWithParam<length_case> {};

TEST_P(DerLengths, TakeTheShortestForm) {
    const length_case& c = GetParam();
    std::string out;
    der::put_header(out, 0x04, c.length);
    EXPECT_EQ(out, c.header);
    EXPECT_EQ(der::element_size(c.length), c.header.size() + c.length);
    const std::string element = out + std::string(c.length, 'x');
    const der::element e = der::read(element, 0, element.size());
    EXPECT_EQ(e.length(), c.length);
    EXPECT_EQ(e.header_size(), c.header.size());
}

INSTANTIATE_TEST_SUITE_P(AtTheBoundaries, DerLengths,
                         testing::Values(length_case{"0", 0, std::string("\x04\x00", 2)},
                                         length_case{"127", 127, "\x04\x7F"},
                                         length_case{"128", 128, "\x04\x81\x80"},
                                         length_case{"255", 255, "\x04\x81\xFF"},
                                         length_case{"256", 256, std::string("\x04\x82\x01\x00", 4)},
                                         length_case{"65535", 65535, "\x04\x82\xFF\xFF"},
                                         length_case{"65536", 65536, std::string("\x04\x83\x01\x00\x00", 5)},
                                         length_case{"16777216", 16777216,
                                                     std::string("\x04\x84\x01\x00\x00\x00", 6)}),
                         helpers::named_row());

struct not_der_case {
    const char* name;
    std::string bytes;
    const char* reason;
};
void PrintTo(const not_der_case& row, std::ostream* out) { helpers::print_row(row, out); }

class DerReader : public testing::TestWithParam<not_der_case> {};

TEST_P(DerReader, RefusesWhatIsNotDer) {
    const not_der_case& c = GetParam();
    try {
        der::read(c.bytes, 0, c.bytes.size());
        ADD_FAILURE() << "accepted";
    } catch (const der::malformed& e) {
        EXPECT_STREQ(e.what(), c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DerReader,
    testing::Values(
        not_der_case{"empty", "", "element header is cut short"},
        not_der_case{"tag only", "\x30", "element header is cut short"},
        not_der_case{"long tag cut", "\x3F\x81", "element header is cut short"},
        not_der_case{"length bytes cut", "\x04\x82\x01", "element header is cut short"},
        not_der_case{"indefinite", std::string("\x30\x80\x00\x00", 4), "indefinite length"},
        not_der_case{"long form for 127", std::string("\x04\x81\x7F") + std::string(127, 'x'),
                     "length not in its shortest form"},
        not_der_case{"leading zero", std::string("\x04\x82\x00\xFF", 4) + std::string(255, 'x'),
                     "length not in its shortest form"},
        not_der_case{"five length bytes", std::string("\x04\x85\x01\x00\x00\x00\x00", 7),
                     "length takes more than 4 bytes"},
        not_der_case{"past the end", "\x04\x05xyz", "length runs past its container"}),
    helpers::named_row());

// A child that runs past its parent, though not past the buffer.
TEST(Der, ChildrenRefuseAChildPastItsParent) {
    const std::string nested = std::string("\x30\x03\x04\x05xyzab");
    EXPECT_THROW(der::children(nested, der::read(nested, 0, 5)), der::malformed);
}

TEST(Der, ObjectIdentifiers) {
    EXPECT_EQ(der::object_identifier("1.2.840.113549.1.7.2"), oid_signed_data);
    EXPECT_EQ(der::object_identifier("1.3.6.1.4.1.311.3.3.1"), oid_timestamp);
    EXPECT_EQ(der::object_identifier(tool::signed_data::stamp_oid), oid_ours);
    EXPECT_EQ(der::object_identifier("2.999"), tlv(0x06, "\x88\x37"));  // 80 + 999 = 1079
    for (const char* bad : {"", "1", "1.40", "3.1", "1.2.", "1..2", "1.02", "1.2.x"})
        EXPECT_THROW(der::object_identifier(bad), tool::failure) << bad;
}

TEST(Der, SetOrderPadsTheShorterWithZeros) {
    EXPECT_LT(der::set_order("\x30\x05", "\x30\x06"), 0);
    EXPECT_LT(der::set_order("\x30\x7F", "\x30\x81\x80"), 0);
    EXPECT_LT(der::set_order("\x30\x81\xFF", "\x30\x82\x01\x00"), 0);
    EXPECT_GT(der::set_order("\x31", "\x30\x82"), 0);
    EXPECT_EQ(der::set_order(std::string("ab\0\0", 4), "ab"), 0);
    EXPECT_GT(der::set_order("ab\x01", "ab"), 0);
    EXPECT_LT(der::set_order("ab", "ab\x01"), 0);
}

}  // namespace
