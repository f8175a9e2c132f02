// The answer to a download (format/download.h): Range and If-Range over the
// table that the edge suites hold both servers to
// (tests/support/range_cases.txt), for copies of several sizes; and the
// copy's ETag against SHA-256 (libcrypto) of the message as the ETag rule
// words it.
#include "format/download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct range_case {
    std::string name;
    std::vector<std::string> range, if_range;  // the fields, unexpanded
    std::string answer, weak_answer;
};

std::string trim(const std::string& text) {
    const std::size_t start = text.find_first_not_of(' ');
    const std::size_t end = text.find_last_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// "-" or quoted values with \t, \" and \\ in them.
std::vector<std::string> fields_of(const std::string& column) {
    std::vector<std::string> fields;
    if (column == "-") return fields;
    std::size_t i = 0;
    while (i < column.size()) {
        if (column[i] == ' ') {
            ++i;
            continue;
        }
        if (column[i] != '"') throw std::runtime_error("not a quoted field: " + column);
        std::string value;
        for (++i; i < column.size() && column[i] != '"'; ++i) {
            if (column[i] == '\\' && i + 1 < column.size()) {
                ++i;
                value += column[i] == 't' ? '\t' : column[i];
            } else {
                value += column[i];
            }
        }
        if (i == column.size()) throw std::runtime_error("an unclosed field: " + column);
        ++i;
        fields.push_back(value);
    }
    return fields;
}

std::vector<range_case> cases() {
    std::ifstream table(TRAILURL_RANGE_CASES);
    std::vector<range_case> all;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> columns;
        std::size_t start = 0;
        // A column ends at " | "; none of the values holds one.
        for (std::size_t bar; (bar = line.find(" | ", start)) != std::string::npos; start = bar + 3) {
            columns.push_back(trim(line.substr(start, bar - start)));
        }
        columns.push_back(trim(line.substr(start)));
        if (columns.size() != 5) throw std::runtime_error("not five columns: " + line);
        all.push_back({columns[0], fields_of(columns[1]), fields_of(columns[2]), columns[3], columns[4]});
    }
    return all;
}

// The value of an expression of integers, N and K (2N: twice N) added and
// subtracted.
std::uint64_t value_of(const std::string& expression, std::uint64_t n, std::uint64_t k) {
    std::uint64_t total = 0;
    std::size_t i = 0;
    bool minus = false;
    while (i < expression.size()) {
        std::uint64_t term = 1;
        bool number = false;
        std::size_t digits = 0;
        while (i < expression.size() && std::isdigit(static_cast<unsigned char>(expression[i]))) {
            term = (number ? term * 10 : 0) + std::uint64_t(expression[i] - '0');
            number = true;
            ++i;
            ++digits;
        }
        if (digits > 19) throw std::runtime_error("a number too long for a term: " + expression);
        if (i < expression.size() && (expression[i] == 'N' || expression[i] == 'K')) {
            term *= expression[i] == 'N' ? n : k;
            ++i;
        } else if (!number) {
            throw std::runtime_error("not an expression: " + expression);
        }
        total = minus ? total - term : total + term;
        if (i == expression.size()) break;
        if (expression[i] != '+' && expression[i] != '-') throw std::runtime_error("not an expression: " + expression);
        minus = expression[i] == '-';
        ++i;
    }
    return total;
}

// A field with its {EXPR}, {E} and {F} put in.
std::string expand(const std::string& field, std::uint64_t n, std::uint64_t k, const std::string& etag,
                   const std::string& other) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '{') {
            out += field[i];
            continue;
        }
        const std::size_t close = field.find('}', i);
        const std::string inside = field.substr(i + 1, close - i - 1);
        out += inside == "E" ? etag : inside == "F" ? other : std::to_string(value_of(inside, n, k));
        i = close;
    }
    return out;
}

format::header_field header(const std::vector<std::string>& fields) {
    if (fields.empty()) return {0, nullptr, 0};
    return {fields.size(), fields[0].data(), fields[0].size()};
}

std::string shown(format::range_answer a) {
    switch (a.kind) {
        case format::range_kind::whole:
            return "whole";
        case format::range_kind::unsatisfiable:
            return "unsatisfiable";
        case format::range_kind::part:
            break;
    }
    return std::to_string(a.first) + " " + std::to_string(a.last);
}

std::string expected(const std::string& answer, std::uint64_t n, std::uint64_t k) {
    if (answer == "whole" || answer == "unsatisfiable") return answer;
    const std::size_t blank = answer.find(' ');
    return std::to_string(value_of(answer.substr(0, blank), n, k)) + " " +
           std::to_string(value_of(answer.substr(blank + 1), n, k));
}

const std::string strong_etag = "\"0123456789abcdef0123456789abcdef\"";
const std::string other_etag = "\"fedcba9876543210fedcba9876543210\"";

TEST(Range, EveryCaseOfTheSharedTable) {
    const std::vector<range_case> all = cases();
    ASSERT_GE(all.size(), 40u) << "the table " TRAILURL_RANGE_CASES " was not read";
    // A small copy, a slot of each size, and copies past 4 GiB and past 2^53.
    const struct {
        std::uint64_t n, k;
    } copies[] = {{1345, 345}, {5263, 263}, {std::uint64_t(5) << 30, 345}, {(std::uint64_t(1) << 53) + 7, 265}};
    for (const auto& copy : copies) {
        for (const bool weak : {false, true}) {
            const std::string etag = weak ? "W/" + strong_etag : strong_etag;
            for (const range_case& c : all) {
                SCOPED_TRACE(c.name + " for " + std::to_string(copy.n) + " bytes" + (weak ? ", weak ETag" : ""));
                std::vector<std::string> range, if_range;
                for (const std::string& f : c.range) range.push_back(expand(f, copy.n, copy.k, etag, other_etag));
                for (const std::string& f : c.if_range) {
                    if_range.push_back(expand(f, copy.n, copy.k, etag, other_etag));
                }
                // Values of exactly their length, so that a read past one is
                // one that the sanitizers see.
                std::vector<char> range_value(range.empty() ? std::vector<char>() :
                                                              std::vector<char>(range[0].begin(), range[0].end()));
                std::vector<char> if_range_value(if_range.empty() ? std::vector<char>() :
                                                                    std::vector<char>(if_range[0].begin(), if_range[0].end()));
                format::header_field r{range.size(), range_value.data(), range_value.size()};
                format::header_field i{if_range.size(), if_range_value.data(), if_range_value.size()};
                const std::string answer = weak && c.weak_answer != "=" ? c.weak_answer : c.answer;
                EXPECT_EQ(shown(format::answer_range(r, i, copy.n, etag.data(), etag.size())),
                          expected(answer, copy.n, copy.k));
            }
        }
    }
}

TEST(Range, ACopyWithoutAnETagTakesNoIfRange) {
    const std::string range = "bytes=5-9", if_range = strong_etag;
    EXPECT_EQ(shown(format::answer_range(header({range}), header({}), 100, nullptr, 0)), "5 9");
    EXPECT_EQ(shown(format::answer_range(header({range}), header({if_range}), 100, nullptr, 0)), "whole");
    EXPECT_EQ(shown(format::answer_range(header({range}), header({""}), 100, strong_etag.data(), strong_etag.size())),
              "whole");
}

TEST(Range, AnEmptyCopyHasNoByteToGive) {
    for (const std::string range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-99999999999999999999"}) {
        SCOPED_TRACE(range);
        EXPECT_EQ(shown(format::answer_range(header({range}), header({}), 0, nullptr, 0)), "unsatisfiable");
    }
    EXPECT_EQ(shown(format::answer_range(header({"bytes=5-2"}), header({}), 0, nullptr, 0)), "whole");
}

TEST(Range, TheLargestSizes) {
    const std::uint64_t most = UINT64_MAX;
    EXPECT_EQ(shown(format::answer_range(header({"bytes=18446744073709551614-"}), header({}), most, nullptr, 0)),
              "18446744073709551614 18446744073709551614");
    EXPECT_EQ(shown(format::answer_range(header({"bytes=18446744073709551615-"}), header({}), most, nullptr, 0)),
              "unsatisfiable");
    EXPECT_EQ(shown(format::answer_range(header({"bytes=-18446744073709551615"}), header({}), most, nullptr, 0)),
              "0 18446744073709551614");
}

TEST(Etag, StrongIsAQuotedTextWithoutQuotes) {
    for (const std::string etag : {"\"\"", "\"abc\"", "\"a b\"", strong_etag.c_str()}) {
        EXPECT_TRUE(format::is_strong_etag(etag.data(), etag.size())) << etag;
    }
    for (const std::string etag : {"", "\"", "W/\"abc\"", "abc", "\"a\"b\"", "\"abc", "abc\"", " \"abc\""}) {
        EXPECT_FALSE(format::is_strong_etag(etag.data(), etag.size())) << etag;
    }
    EXPECT_FALSE(format::is_strong_etag(nullptr, 0));
}

std::string sha256_etag(const std::string& message, bool weak) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string text = weak ? "W/\"" : "\"";
    for (int i = 0; i < 16; ++i) text += std::string{hex[digest[i] >> 4], hex[digest[i] & 15]};
    return text + "\"";
}

std::string copy_etag(const std::string& validator, const std::string& url, const unsigned char* signature,
                      format::copy_signature kind) {
    std::vector<unsigned char> message(format::etag_message_size(validator.size(), url.size(), kind) + 1, 0xA5);
    const std::size_t length =
        format::etag_message(validator.data(), validator.size(), url.data(), url.size(), signature, kind, message.data());
    EXPECT_EQ(length, message.size() - 1) << "the message is as long as etag_message_size says";
    EXPECT_EQ(message.back(), 0xA5) << "nothing written past the message";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(message.data(), length, digest);
    char etag[format::max_etag_size + 1];
    etag[format::max_etag_size] = '!';
    const std::size_t etag_length = format::copy_etag(digest, kind, etag);
    EXPECT_EQ(etag[format::max_etag_size], '!');
    return std::string(etag, etag_length);
}

TEST(Etag, OfTheValidatorTheSignatureInTheLinkAndTheUrl) {
    const std::string validator = "\"6579a1b2-5f5e100\"", url = "https://www.example.com/buy?ref=4711";
    unsigned char signature[64];
    std::string signature_hex;
    for (int i = 0; i < 64; ++i) {
        signature[i] = static_cast<unsigned char>(i * 37 + 11);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", signature[i]);
        signature_hex += two;
    }
    const std::string unsigned_etag = copy_etag(validator, url, signature, format::copy_signature::none);
    EXPECT_EQ(unsigned_etag, sha256_etag(validator + "\n" + url, false));
    EXPECT_EQ(unsigned_etag.size(), 34u);
    const std::string in_link = copy_etag(validator, url, signature, format::copy_signature::in_link);
    EXPECT_EQ(in_link, sha256_etag(validator + "\n" + signature_hex + "\n" + url, false));
    // A server's signature each time: weak, over what does not change.
    const std::string per_request = copy_etag(validator, url, signature, format::copy_signature::per_request);
    EXPECT_EQ(per_request, "W/" + unsigned_etag);
    EXPECT_EQ(per_request.size(), format::max_etag_size);

    // Another signature, another URL or another validator: another ETag.
    unsigned char other[64];
    std::copy(signature, signature + 64, other);
    other[63] ^= 1;
    EXPECT_NE(copy_etag(validator, url, other, format::copy_signature::in_link), in_link);
    EXPECT_NE(copy_etag(validator, url + "x", signature, format::copy_signature::in_link), in_link);
    EXPECT_NE(copy_etag("\"6579a1b2-5f5e101\"", url, signature, format::copy_signature::in_link), in_link);
    // The module's validator, the file's identity.
    EXPECT_EQ(copy_etag("1234-5000-1767600000.123456789", url, nullptr, format::copy_signature::none),
              sha256_etag("1234-5000-1767600000.123456789\n" + url, false));
}

TEST(Etag, TheCopysETagIsTheOneIfRangeNames) {
    const std::string url = "https://www.example.com/b";
    unsigned char signature[64] = {1, 2, 3};
    for (const auto kind : {format::copy_signature::none, format::copy_signature::in_link,
                            format::copy_signature::per_request}) {
        const std::string etag = copy_etag("\"v\"", url, signature, kind);
        const std::string range = "bytes=10-";
        const format::range_answer a =
            format::answer_range(header({range}), header({etag}), 100, etag.data(), etag.size());
        EXPECT_EQ(shown(a), kind == format::copy_signature::per_request ? "whole" : "10 99") << etag;
    }
}

}  // namespace
