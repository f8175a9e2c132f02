// What the unit tests share: URLs of a chosen length, trailers, an edit
// applied by the reference, and the names of table rows as gtest reports
// them.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/reference.h"
#include "tool/edit.h"

namespace helpers {

// `n` bytes of an address: `start`, then letters (only the first n bytes of
// `start` when n is shorter).
inline std::string url_of_length(std::size_t n, const std::string& start = "https://www.example.com/") {
    std::string url = start;
    while (url.size() < n) url.push_back(static_cast<char>('a' + url.size() % 26));
    return url.substr(0, n);
}

// A trailer: the URL's bytes and `length`, 32-bit little-endian.
inline std::string trailer(const std::string& url, std::uint32_t length) {
    std::string bytes = url;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(length >> (8 * i) & 0xFF);
    return bytes;
}

// The trailer that counts the URL's own length.
inline std::string trailer(const std::string& url) { return trailer(url, static_cast<std::uint32_t>(url.size())); }

// What `e` makes of `file`, by the reference's rule; a broken edit (a patch
// outside the kept bytes) fails the test.
inline std::string applied(const std::string& file, const tool::edit& e) {
    std::optional<std::string> out = reference::applied(file, e);
    EXPECT_TRUE(out.has_value()) << "a broken edit";
    return out.value_or(std::string());
}

// A table row's name as a test name takes it: letters and digits, every run
// of anything else one underscore.
inline std::string row_name(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out.push_back(c);
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over rows that have a
// `name`. A row's PrintTo (see print_row) prints the same, so that the names
// the test runner lists carry no bytes of the row.
struct named_row {
    template <class Info>
    std::string operator()(const Info& info) const {
        return row_name(info.param.name);
    }
};

// What a row type's PrintTo, which gtest looks up beside the type, writes.
template <class Row>
void print_row(const Row& row, std::ostream* out) {
    *out << row_name(row.name);
}

}  // namespace helpers
