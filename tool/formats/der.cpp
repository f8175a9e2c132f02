#include "tool/formats/der.h"

#include <algorithm>
#include <cstdint>

#include "format/der.h"

namespace tool::der {

element read(std::string_view data, std::size_t at, std::size_t limit) {
    format::der_element e{};
    const format::der_fault fault =
        format::read_der(reinterpret_cast<const unsigned char*>(data.data()), at, limit, e);
    if (fault != format::der_fault::none) throw malformed(format::der_reason(fault));
    element out;
    out.start = e.start;
    out.content = e.content;
    out.end = e.end;
    out.tag = e.tag;
    return out;
}

std::vector<element> children(std::string_view data, const element& parent) {
    std::vector<element> list;
    for (std::size_t p = parent.content; p < parent.end; p = list.back().end) list.push_back(read(data, p, parent.end));
    return list;
}

void check_tree(std::string_view data, const element& e) {
    // Depth first with a stack of the containers still open, so that deep
    // nesting costs memory, not the call stack.
    struct open {
        std::size_t next, end;
    };
    std::vector<open> stack;
    if (e.tag & 0x20) stack.push_back({e.content, e.end});
    while (!stack.empty()) {
        open& top = stack.back();
        if (top.next == top.end) {
            stack.pop_back();
            continue;
        }
        const element child = read(data, top.next, top.end);
        top.next = child.end;
        if (child.tag & 0x20) stack.push_back({child.content, child.end});
    }
}

std::size_t length_size(std::size_t length) { return format::der_length_size(length); }

void put_header(std::string& out, unsigned char tag, std::size_t length) {
    out.push_back(static_cast<char>(tag));
    const std::size_t size = length_size(length);
    if (size == 1) {
        out.push_back(static_cast<char>(length));
        return;
    }
    out.push_back(static_cast<char>(0x80 | (size - 1)));
    for (std::size_t i = size - 1; i-- > 0;) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

namespace {

// A non-negative decimal number as base-128 digits, most significant first.
std::string base128(std::string decimal) {
    std::string digits;
    while (!(decimal.size() == 1 && decimal[0] == '0')) {
        // Long division of the decimal string by 128.
        std::string quotient;
        unsigned remainder = 0;
        for (char c : decimal) {
            remainder = remainder * 10 + static_cast<unsigned>(c - '0');
            if (!quotient.empty() || remainder >= 128) quotient.push_back(static_cast<char>('0' + remainder / 128));
            remainder %= 128;
        }
        digits.push_back(static_cast<char>(remainder));
        decimal = quotient.empty() ? "0" : quotient;
    }
    if (digits.empty()) digits.push_back(0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The decimal `number` plus a small `addend`, in decimal.
std::string add(const std::string& number, unsigned addend) {
    const std::string other = std::to_string(addend);
    std::string sum;
    unsigned carry = 0;
    for (std::size_t i = 0; i < number.size() || i < other.size() || carry != 0; ++i) {
        unsigned digit = carry;
        if (i < number.size()) digit += static_cast<unsigned>(number[number.size() - 1 - i] - '0');
        if (i < other.size()) digit += static_cast<unsigned>(other[other.size() - 1 - i] - '0');
        sum.push_back(static_cast<char>('0' + digit % 10));
        carry = digit / 10;
    }
    std::reverse(sum.begin(), sum.end());
    return sum;
}

}  // namespace

std::string object_identifier(std::string_view dotted) {
    std::vector<std::string> arcs;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = dotted.find('.', from);
        arcs.emplace_back(dotted.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    for (const std::string& arc : arcs) {
        if (arc.empty() || arc.find_first_not_of("0123456789") != std::string::npos ||
            (arc.size() > 1 && arc[0] == '0'))
            throw tool::failure("not an object identifier: " + std::string(dotted));
    }
    if (arcs.size() < 2 || arcs[0].size() != 1 || arcs[0][0] > '2' || (arcs[0][0] < '2' && arcs[1].size() > 2) ||
        (arcs[0][0] < '2' && std::stoi(arcs[1]) >= 40))
        throw tool::failure("not an object identifier: " + std::string(dotted));

    // The first two arcs share one number, 40 * first + second.
    std::string body;
    const auto put_arc = [&body](const std::string& decimal) {
        const std::string digits = base128(decimal);
        for (std::size_t i = 0; i < digits.size(); ++i)
            body.push_back(static_cast<char>(digits[i] | (i + 1 < digits.size() ? 0x80 : 0)));
    };
    put_arc(add(arcs[1], 40u * static_cast<unsigned>(arcs[0][0] - '0')));
    for (std::size_t i = 2; i < arcs.size(); ++i) put_arc(arcs[i]);

    std::string out;
    put_header(out, 0x06, body.size());
    return out + body;
}

int set_order(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    // Past the shorter one, its padding is zero: the longer one is greater
    // as soon as it has a non-zero byte there.
    std::string_view rest = a.size() > b.size() ? a.substr(common) : b.substr(common);
    const bool nonzero = rest.find_first_not_of('\0') != std::string_view::npos;
    if (!nonzero) return 0;
    return a.size() > b.size() ? 1 : -1;
}

}  // namespace tool::der
