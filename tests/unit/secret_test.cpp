// The secret file's reading (format/secret.h) over the table that the edge
// suites hold every reader to (tests/support/secret_cases.txt).
#include "format/secret.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct secret_case {
    std::string name;
    std::vector<unsigned char> file;
    std::string outcome;  // "ok", "empty" or "not_printable"
    std::size_t first = 0, second = 0;
};

std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::vector<secret_case> cases() {
    std::ifstream table(TRAILURL_SECRET_CASES);
    std::vector<secret_case> all;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        secret_case c;
        std::string hex;
        fields >> c.name >> hex >> c.outcome;
        c.file = from_hex(hex);
        if (c.outcome == "ok") fields >> c.first >> c.second;
        if (c.outcome == "not_printable") fields >> c.first;
        all.push_back(c);
    }
    return all;
}

TEST(Secret, EveryCaseOfTheSharedTable) {
    const std::vector<secret_case> all = cases();
    ASSERT_GE(all.size(), 10u) << "the table " TRAILURL_SECRET_CASES " was not read";
    for (const secret_case& c : all) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the file's size, so that a read past its end is
        // one that the sanitizers see.
        std::vector<unsigned char> file(c.file);
        const format::secret_span span = format::find_secret(file.empty() ? nullptr : file.data(), file.size());
        if (c.outcome == "ok") {
            EXPECT_EQ(span.fault, format::secret_fault::none);
            EXPECT_EQ(span.start, c.first);
            EXPECT_EQ(span.length, c.second);
        } else if (c.outcome == "empty") {
            EXPECT_EQ(span.fault, format::secret_fault::empty);
            EXPECT_EQ(span.length, 0u);
        } else {
            ASSERT_EQ(c.outcome, "not_printable");
            EXPECT_EQ(span.fault, format::secret_fault::not_printable);
            EXPECT_EQ(span.position, c.first);
        }
    }
}

// Each byte value alone, and between letters: white space is trimmed only
// at the ends, printable ASCII is the key, everything else is refused at
// its place.
TEST(Secret, EachByteValue) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const bool white = b == ' ' || b == '\t' || b == '\r' || b == '\n';
        const bool printable = b >= 0x20 && b <= 0x7E;
        unsigned char alone[] = {static_cast<unsigned char>(b)};
        format::secret_span span = format::find_secret(alone, 1);
        EXPECT_EQ(span.fault, white ? format::secret_fault::empty
                              : printable ? format::secret_fault::none : format::secret_fault::not_printable);
        unsigned char inside[] = {'a', static_cast<unsigned char>(b), 'b'};
        span = format::find_secret(inside, 3);
        if (printable) {
            EXPECT_EQ(span.fault, format::secret_fault::none);
            EXPECT_EQ(span.length, 3u);
        } else {
            EXPECT_EQ(span.fault, format::secret_fault::not_printable);
            EXPECT_EQ(span.position, 1u);
        }
    }
}

TEST(Secret, ReasonsNameTheRule) {
    EXPECT_STREQ(format::secret_reason(format::secret_fault::none), "");
    EXPECT_STREQ(format::secret_reason(format::secret_fault::empty),
                 "the secret is empty (make one with: openssl rand -hex 32)");
    EXPECT_STREQ(format::secret_reason(format::secret_fault::not_printable),
                 "the secret must be printable ASCII (make one with: openssl rand -hex 32)");
}

}  // namespace
