// Fuzz target: trailurl-tool's DER reader and writer (tool/der.h) against
// X.690 read a second time here: element headers, the children of an
// element, whole trees, length encodings, object identifiers and the order
// of a SET OF.
//
// Input:
//   u16   where an element is read, u16: the limit it must end by (each
//         taken modulo the data's size + 1)
//   u32   a content length for length_size and put_header, byte: a tag
//   text  a dotted object identifier (or anything)
//   text  an encoding, text: another, for set_order
//   rest  the data
//
// The reader throws der::malformed for what X.690's DER forbids and the
// tool's limits refuse (indefinite lengths, lengths not in their shortest
// form or of more than 4 bytes, content past its container), and otherwise
// gives the element X.690 reads there; the writer's encodings read back.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "tool/der.h"
#include "tool/error.h"

namespace der = tool::der;

namespace {

struct element {
    std::size_t start, content, end;
    unsigned char tag;
};

// X.690 8.1.2 and 8.1.3 with DER's 10.1: the element at `at` that ends by
// `limit`, or nothing.
std::optional<element> read(const std::string& data, std::size_t at, std::size_t limit) {
    std::size_t p = at;
    auto next = [&]() -> std::optional<unsigned char> {
        if (p >= limit) return std::nullopt;
        return static_cast<unsigned char>(data[p++]);
    };
    std::optional<unsigned char> tag = next();
    if (!tag) return std::nullopt;
    if ((*tag & 0x1F) == 0x1F) {
        for (std::optional<unsigned char> b = next();; b = next()) {
            if (!b) return std::nullopt;
            if ((*b & 0x80) == 0) break;
        }
    }
    std::optional<unsigned char> first = next();
    if (!first) return std::nullopt;
    std::uint64_t length = *first;
    if (*first == 0x80) return std::nullopt;  // indefinite
    if (*first > 0x80) {
        std::size_t count = *first & 0x7F;
        if (count > 4 || limit - p < count) return std::nullopt;
        if (data[p] == '\0') return std::nullopt;  // a leading zero byte: not the shortest form
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(data[p++]);
        if (length < 0x80) return std::nullopt;  // the short form would do
    }
    if (limit - p < length) return std::nullopt;
    return element{at, p, p + std::size_t(length), *tag};
}

// Whether every constructed element inside `e`, and `e` itself, holds a run
// of elements that fills it.
bool tree_reads(const std::string& data, const element& e) {
    std::vector<element> open;
    if (e.tag & 0x20) open.push_back(e);
    while (!open.empty()) {
        element parent = open.back();
        open.pop_back();
        for (std::size_t p = parent.content; p < parent.end;) {
            std::optional<element> child = read(data, p, parent.end);
            if (!child) return false;
            if (child->tag & 0x20) open.push_back(*child);
            p = child->end;
        }
    }
    return true;
}

// A decimal number times `factor`, plus `addend`.
std::string times_plus(const std::string& decimal, unsigned factor, unsigned addend) {
    std::string out;
    unsigned carry = addend;
    for (std::size_t i = decimal.size(); i-- > 0;) {
        unsigned digit = unsigned(decimal[i] - '0') * factor + carry;
        out.push_back(char('0' + digit % 10));
        carry = digit / 10;
    }
    for (; carry != 0; carry /= 10) out.push_back(char('0' + carry % 10));
    while (out.size() > 1 && out.back() == '0') out.pop_back();
    std::reverse(out.begin(), out.end());
    return out.empty() ? "0" : out;
}

// X.690 8.19: the dotted form of an OBJECT IDENTIFIER's content.
std::optional<std::string> dotted(const std::string& content) {
    std::vector<std::string> numbers;
    std::string number = "0";
    bool open = false;
    for (unsigned char b : content) {
        if (!open && b == 0x80) return std::nullopt;  // a leading 0x80 pads a subidentifier
        number = times_plus(number, 128, b & 0x7F);
        open = (b & 0x80) != 0;
        if (!open) {
            numbers.push_back(number);
            number = "0";
        }
    }
    if (open || numbers.empty()) return std::nullopt;
    // The first subidentifier is 40 * first + second; the first arc is 2
    // from 80 on, whatever the second.
    std::string first = numbers[0], second;
    if (first.size() <= 2 && std::stoi(first) < 80) {
        int v = std::stoi(first);
        first = std::to_string(v / 40);
        second = std::to_string(v % 40);
    } else {
        // Subtract 80 from a decimal number of at least 80.
        second = first;
        int borrow = 80;
        for (std::size_t i = second.size(); i-- > 0 && borrow != 0;) {
            int digit = (second[i] - '0') - borrow % 10;
            borrow /= 10;
            if (digit < 0) {
                digit += 10;
                ++borrow;
            }
            second[i] = char('0' + digit);
        }
        second.erase(0, std::min(second.find_first_not_of('0'), second.size() - 1));
        first = "2";
    }
    std::string text = first + "." + second;
    for (std::size_t i = 1; i < numbers.size(); ++i) text += "." + numbers[i];
    return text;
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::input in(bytes, size);
    std::uint16_t at_choice = in.u16(), limit_choice = in.u16();
    std::uint32_t length = in.u32();
    unsigned char tag = in.byte();
    std::string oid = in.text(), a = in.text(), b = in.text();
    std::string data = in.rest();

    // One element, anywhere.
    std::size_t limit = limit_choice % (data.size() + 1),
                at = std::min<std::size_t>(at_choice % (data.size() + 1), limit);
    std::optional<der::element> got = fuzz::attempt<der::malformed>("read", [&] { return der::read(data, at, limit); });
    std::optional<element> want = read(data, at, limit);
    FUZZ_CHECK(got.has_value() == want.has_value(), "read at " + std::to_string(at) + " by " + std::to_string(limit) +
                                                        (got ? " took " : " refused ") +
                                                        fuzz::show(data.substr(at, 16)));
    if (got) {
        FUZZ_CHECK(got->start == want->start && got->content == want->content && got->end == want->end &&
                       got->tag == want->tag,
                   "read gives another element at " + std::to_string(at));
    }

    // The whole data as one element: its children and its tree.
    if (std::optional<element> whole = read(data, 0, data.size())) {
        der::element e{whole->start, whole->content, whole->end, whole->tag};
        std::optional<std::vector<der::element>> children =
            fuzz::attempt<der::malformed>("children", [&] { return der::children(data, e); });
        std::vector<element> expected;
        bool fills = true;
        for (std::size_t p = whole->content; p < whole->end;) {
            std::optional<element> child = read(data, p, whole->end);
            if (!child) {
                fills = false;
                break;
            }
            expected.push_back(*child);
            p = child->end;
        }
        FUZZ_CHECK(children.has_value() == fills, "children of the whole refused or took what X.690 does not");
        if (children) {
            FUZZ_CHECK(children->size() == expected.size(), "children gives another number of elements");
            for (std::size_t i = 0; i < expected.size(); ++i) {
                FUZZ_CHECK((*children)[i].start == expected[i].start && (*children)[i].end == expected[i].end,
                           "child " + std::to_string(i) + " lies elsewhere");
            }
        }
        bool tree = fuzz::attempt<der::malformed>("check_tree", [&] {
                        der::check_tree(data, e);
                        return true;
                    }).has_value();
        FUZZ_CHECK(tree == tree_reads(data, *whole), "check_tree's verdict on " + fuzz::show(data.substr(0, 32)));
    }

    // A header written, and read back.
    std::size_t n = length;
    std::size_t want_size = n < 0x80 ? 1 : 1 + (n > 0xFFFFFF ? 4 : n > 0xFFFF ? 3 : n > 0xFF ? 2 : 1);
    FUZZ_CHECK(der::length_size(n) == want_size, "length_size(" + std::to_string(n) + ")");
    std::string header;
    der::put_header(header, tag, n);
    FUZZ_CHECK(header.size() == 1 + want_size && static_cast<unsigned char>(header[0]) == tag, "put_header's size");
    std::uint64_t stored = static_cast<unsigned char>(header[1]);
    if (stored > 0x80) {
        stored = 0;
        for (std::size_t i = 2; i < header.size(); ++i) stored = stored << 8 | static_cast<unsigned char>(header[i]);
    }
    FUZZ_CHECK(stored == n, "put_header stores " + std::to_string(stored) + " for " + std::to_string(n));
    if ((tag & 0x1F) != 0x1F && n <= 4096) {
        std::string whole = header + std::string(n, '\0');
        std::optional<element> back = read(whole, 0, whole.size());
        FUZZ_CHECK(back && back->content == header.size() && back->end == whole.size(),
                   "put_header's encoding of " + std::to_string(n) + " does not read back");
    }

    // An object identifier: refused with a reason, or encoded so that it
    // reads back as the same dotted text.
    std::optional<std::string> encoded;
    try {
        encoded = der::object_identifier(oid);
    } catch (const tool::failure&) {
    } catch (const std::exception& e) {
        fuzz::broken(__FILE__, __LINE__, std::string("object_identifier threw ") + e.what());
    }
    if (encoded) {
        std::optional<element> e = read(*encoded, 0, encoded->size());
        FUZZ_CHECK(e && e->tag == 0x06 && e->end == encoded->size(), "object_identifier gives no OID element");
        std::optional<std::string> text = dotted(encoded->substr(e->content));
        FUZZ_CHECK(text == oid, "object_identifier(" + fuzz::show(oid) + ") reads back as " +
                                    (text ? fuzz::show(*text) : "nothing"));
    }

    // DER's SET OF order: octet strings compared, the shorter padded with
    // zeros at its end.
    std::size_t common = std::max(a.size(), b.size());
    std::string pa = a + std::string(common - a.size(), '\0'), pb = b + std::string(common - b.size(), '\0');
    int order = pa.compare(pb);
    FUZZ_CHECK(sign(der::set_order(a, b)) == sign(order), "set_order(" + fuzz::show(a) + ", " + fuzz::show(b) + ")");
    return 0;
}
