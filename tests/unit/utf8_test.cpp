// The Windows launcher's conversion between the UTF-16 of the command line
// and file calls and the bytes its procedures read: known forms, refusals,
// room, and a round trip of any UTF-16 text, unpaired surrogates included.
// The header needs nothing of Windows; here wchar_t holds one UTF-16 unit.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/win32/utf8.h"

namespace {

using platform::utf8::from_utf16;
using platform::utf8::to_utf16;

std::string bytes_of(const std::wstring& units) {
    std::string out(units.size() * platform::utf8::bytes_per_unit + 1, '\x7f');
    EXPECT_TRUE(from_utf16(units.c_str(), &out[0], out.size()));
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

TEST(Utf8, KnownForms) {
    struct Case {
        std::wstring units;
        std::string bytes;
    };
    const Case cases[] = {
        {L"C:\\a b/\"x\"\t", "C:\\a b/\"x\"\t"},
        {std::wstring(1, wchar_t(0xE9)), "\xC3\xA9"},
        {std::wstring(1, wchar_t(0x416)), "\xD0\x96"},
        {std::wstring(1, wchar_t(0x4E0B)), "\xE4\xB8\x8B"},
        {std::wstring(1, wchar_t(0xFFFF)), "\xEF\xBF\xBF"},
        {std::wstring{wchar_t(0xD835), wchar_t(0xDD18)}, "\xF0\x9D\x94\x98"},  // U+1D518
        {std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {std::wstring(1, wchar_t(0xD800)), "\xED\xA0\x80"},                   // a high surrogate alone
        {std::wstring(1, wchar_t(0xDC00)), "\xED\xB0\x80"},                   // a low one alone
        {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},  // the wrong order
        {std::wstring{wchar_t(0xD800), L'/'}, "\xED\xA0\x80/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_of(c.units), c.bytes);
        wchar_t back[16];
        ASSERT_TRUE(to_utf16(c.bytes.c_str(), back, 16)) << c.bytes;
        EXPECT_EQ(std::wstring(back), c.units);
    }
}

TEST(Utf8, RefusesBytesItNeverWrites) {
    const char* const cases[] = {
        "\x80",                  // a continuation byte first
        "a\xBF" "b",             // and after a character
        "\xC0\xAF",              // '/' in two bytes: no slash may hide in a longer form
        "\xE0\x80\xAF",          // and in three
        "\xF0\x80\x80\xAF",      // and in four
        "\xC1\xBF",              // U+007F in two
        "\xE0\x9F\xBF",          // U+07FF in three
        "\xF0\x8F\xBF\xBF",      // U+FFFF in four
        "\xF4\x90\x80\x80",      // beyond U+10FFFF
        "\xC3",                  // cut short by the end
        "\xE4\xB8",
        "\xF0\x9D\x94",
        "\xE4" "a" "\x8B",       // cut short by an ASCII byte
        "\xF8\x88\x80\x80\x80",  // five bytes
        "\xFF",
    };
    for (const char* bytes : cases) {
        wchar_t out[16];
        EXPECT_FALSE(to_utf16(bytes, out, 16)) << testing::PrintToString(std::string(bytes));
    }
}

TEST(Utf8, RoomCountsTheNul) {
    const std::wstring units{L'a', wchar_t(0x4E0B), wchar_t(0xD835), wchar_t(0xDD18)};  // 1 + 3 + 4 bytes
    char bytes[9];
    EXPECT_FALSE(from_utf16(units.c_str(), bytes, 8));
    EXPECT_TRUE(from_utf16(units.c_str(), bytes, 9));
    wchar_t back[5];
    EXPECT_FALSE(to_utf16(bytes, back, 4));
    EXPECT_TRUE(to_utf16(bytes, back, 5));
    EXPECT_EQ(std::wstring(back), units);
    char empty[1];
    EXPECT_TRUE(from_utf16(L"", empty, 1));
    EXPECT_EQ(empty[0], '\0');
}

TEST(Utf8, AnyUtf16RoundTripsAndKeepsItsAsciiInOrder) {
    std::mt19937 random(15);
    // Units from every range that converts differently, unpaired
    // surrogates among them.
    const unsigned ranges[][2] = {{0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xD800, 0xDBFF},
                                  {0xDC00, 0xDFFF}, {0xE000, 0xFFFF}};
    for (int round = 0; round < 20000; ++round) {
        std::wstring units;
        std::string ascii;
        int length = int(random() % 24);
        for (int i = 0; i < length; ++i) {
            const unsigned* range = ranges[random() % 6];
            wchar_t unit = wchar_t(range[0] + random() % (range[1] - range[0] + 1));
            units += unit;
            if (unit < 0x80) ascii += char(unit);
        }
        std::string bytes = bytes_of(units);
        std::string ascii_in_bytes;
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80) ascii_in_bytes += c;
        }
        ASSERT_EQ(ascii_in_bytes, ascii);
        std::wstring back(bytes.size() + 1, L'\0');
        ASSERT_TRUE(to_utf16(bytes.c_str(), &back[0], back.size()));
        back.resize(std::char_traits<wchar_t>::length(back.c_str()));
        ASSERT_EQ(back, units);
    }
}

}  // namespace
