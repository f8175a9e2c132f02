#include "tests/support/reference.h"

#include <algorithm>
#include <regex>
#include <utility>

namespace reference {

std::uint32_t le32(const std::string& bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(std::size_t(i)));
    return value;
}

std::uint32_t le(const std::string& bytes, std::uint64_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(std::size_t(at) + std::size_t(i)));
    return value;
}

std::optional<std::string> trailer_url(std::uint64_t size, const std::string& end) {
    if (size < 4) return std::nullopt;
    std::uint64_t length = le32(end.substr(end.size() - 4));
    if (length > 259 || size < length + 4) return std::nullopt;
    std::string url = end.substr(end.size() - 4 - std::size_t(length), std::size_t(length));
    if (url.compare(0, 4, "http") != 0 || url.size() < 4) return std::nullopt;
    return url.substr(0, url.find('\0'));
}

bool is_url_file(const std::string& bytes) {
    return bytes.size() >= 5 && bytes.size() <= 260 && bytes.compare(0, 4, "http") == 0 &&
           bytes.find('\0') == bytes.size() - 1;
}

verdict web_address(const std::string& text) {
    const std::string schemes[] = {"http://", "https://"};
    std::size_t reach = 0;
    for (const std::string& scheme : schemes) {
        if (text.compare(0, scheme.size(), scheme) == 0) {
            if (text.size() == scheme.size()) return {fault::nothing_after_scheme, text.size()};
            const std::string unsafe = " \"<>\\^`{|}";
            for (std::size_t i = 0; i < text.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(text[i]);
                if (c < 0x20 || c > 0x7E || unsafe.find(char(c)) != std::string::npos) return {fault::bad_byte, i};
            }
            return {fault::none, text.size()};
        }
        std::size_t common = 0;
        while (common < text.size() && common < scheme.size() && text[common] == scheme[common]) ++common;
        if (common > reach) reach = common;
    }
    return {fault::no_scheme, reach};
}

static std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

host_verdict host(const std::string& address, const std::string& allowed) {
    if (allowed == "*") return {host_fault::none, 0};
    std::size_t start = address.find("://") + 3;
    std::size_t end = address.find_first_of("/?#", start);
    if (end == std::string::npos) end = address.size();
    std::string name = address.substr(start, end - start);

    if (name.find('@') != std::string::npos) return {host_fault::user_info, start + name.find('@')};
    if (name.find(':') != std::string::npos) return {host_fault::port, start + name.find(':')};
    if (name.empty()) return {host_fault::bad_host, start};
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool empty_label = name[i] == '.' && (i == 0 || i + 1 == name.size() || name[i - 1] == '.');
        if (letters.find(name[i]) == std::string::npos || empty_label) return {host_fault::bad_host, start + i};
    }

    std::size_t from = 0;
    while (true) {
        std::size_t to = allowed.find_first_of(";,", from);
        std::string entry = lower(allowed.substr(from, to == std::string::npos ? std::string::npos : to - from));
        std::string host = lower(name);
        if (!entry.empty() && (host == entry || (host.size() > entry.size() &&
                                                 host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                                                 host[host.size() - entry.size() - 1] == '.'))) {
            return {host_fault::none, start};
        }
        if (to == std::string::npos) return {host_fault::not_allowed, start};
        from = to + 1;
    }
}

std::optional<std::string> address_in_url_file(const std::string& first_bytes, const std::string& allowed) {
    std::size_t nul = first_bytes.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::string text = first_bytes.substr(0, nul);
    if (web_address(text).kind != fault::none) return std::nullopt;
    if (host(text, allowed).kind != host_fault::none) return std::nullopt;
    return text;
}

std::size_t argument_text_offset(const std::string& line) {
    const char* blanks = " \t";
    std::size_t name = line.find_first_not_of(blanks);
    if (name == std::string::npos) return line.size();
    std::size_t after_name;
    if (line[name] == '"') {
        std::size_t end = line.find_first_of("\"\t", name + 1);
        if (end == std::string::npos) return line.size();
        after_name = line[end] == '"' ? end + 1 : end;
    } else {
        after_name = line.find_first_of(blanks, name);
        if (after_name == std::string::npos) return line.size();
    }
    std::size_t text = line.find_first_not_of(blanks, after_name);
    return text == std::string::npos ? line.size() : text;
}

std::optional<der_element> der_read(const std::string& data, std::size_t at, std::size_t limit) {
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
    return der_element{at, p, p + std::size_t(length), *tag};
}

bool der_tree_reads(const std::string& data, const der_element& e) {
    std::vector<der_element> open;
    if (e.tag & 0x20) open.push_back(e);
    while (!open.empty()) {
        der_element parent = open.back();
        open.pop_back();
        for (std::size_t p = parent.content; p < parent.end;) {
            std::optional<der_element> child = der_read(data, p, parent.end);
            if (!child) return false;
            if (child->tag & 0x20) open.push_back(*child);
            p = child->end;
        }
    }
    return true;
}

std::optional<std::vector<std::size_t>> der_lengths(const std::string& data, std::size_t from, std::size_t end) {
    std::vector<std::size_t> lengths;
    for (std::size_t p = from; p < end;) {
        std::optional<der_element> e = der_read(data, p, end);
        if (!e) return std::nullopt;
        lengths.push_back(e->end - e->content);
        if (e->tag & 0x20) {
            std::optional<std::vector<std::size_t>> inner = der_lengths(data, e->content, e->end);
            if (!inner) return std::nullopt;
            lengths.insert(lengths.end(), inner->begin(), inner->end());
        }
        p = e->end;
    }
    return lengths;
}

std::optional<std::vector<der_element>> der_children(const std::string& data, const der_element& e) {
    std::vector<der_element> children;
    for (std::size_t p = e.content; p < e.end;) {
        std::optional<der_element> child = der_read(data, p, e.end);
        if (!child) return std::nullopt;
        children.push_back(*child);
        p = child->end;
    }
    return children;
}

namespace {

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

}  // namespace

std::optional<std::string> der_dotted_oid(const std::string& content) {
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

bool der_sorts_before(const std::string& a, const std::string& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        if (x != y) return x < y;
    }
    return false;
}

std::optional<pe_fields> pe_locate(const std::string& file) {
    if (file.size() < 0x40 || file.compare(0, 2, "MZ") != 0) return std::nullopt;
    std::uint64_t nt = le(file, 0x3C, 4), optional = nt + 24;
    if (optional + 2 > file.size() || file.compare(std::size_t(nt), 4, std::string("PE\0\0", 4)) != 0) {
        return std::nullopt;
    }
    std::uint32_t magic = le(file, optional, 2);
    if (magic != 0x10B && magic != 0x20B) return std::nullopt;
    pe_fields f{optional + 64, optional + (magic == 0x10B ? 96 : 112) + 4 * 8};
    if (f.security + 8 > file.size()) return std::nullopt;
    return f;
}

std::uint32_t pe_checksum(const std::string& file, std::uint64_t field) {
    std::uint32_t sum = 0;
    auto byte = [&](std::uint64_t at) -> std::uint32_t {
        if (at >= file.size() || (at >= field && at < field + 4)) return 0;
        return static_cast<unsigned char>(file[std::size_t(at)]);
    };
    for (std::uint64_t at = 0; at < file.size(); at += 2) {
        sum += byte(at) | byte(at + 1) << 8;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + std::uint32_t(file.size());
}

std::optional<std::string> applied(const std::string& file, const tool::edit& change) {
    if (change.keep > file.size()) return std::nullopt;
    std::string out = file.substr(0, std::size_t(change.keep));
    for (const tool::patch& p : change.patches) {
        if (p.offset > change.keep || p.bytes.size() > change.keep - p.offset) return std::nullopt;
        out.replace(std::size_t(p.offset), p.bytes.size(), p.bytes);
    }
    return out + change.tail;
}

namespace {

// A decimal without its leading zeros ("0" for none but zeros).
std::string plain_decimal(const std::string& digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

bool decimal_below(const std::string& a, const std::string& b) {
    const std::string x = plain_decimal(a), y = plain_decimal(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// The value, or 2^64 - 1 for any larger one.
std::uint64_t decimal_value(const std::string& digits) {
    const std::string x = plain_decimal(digits);
    if (decimal_below("18446744073709551615", x)) return UINT64_MAX;
    return std::stoull(x);
}

}  // namespace

std::string range_answer(const std::vector<std::string>& range, const std::vector<std::string>& if_range,
                         std::uint64_t size, const std::string& etag) {
    static const std::regex one_range("bytes=[ \t]*([0-9]*)-([0-9]*)[ \t]*");
    std::smatch m;
    if (range.size() != 1 || !std::regex_match(range[0], m, one_range)) return "whole";
    const std::string first = m[1], last = m[2];
    std::string answer;
    if (first.empty() && last.empty()) return "whole";
    if (first.empty()) {
        const std::uint64_t count = decimal_value(last);
        if (count == 0 || size == 0) {
            answer = "unsatisfiable";
        } else {
            answer = std::to_string(count >= size ? 0 : size - count) + "-" + std::to_string(size - 1);
        }
    } else if (!last.empty() && decimal_below(last, first)) {
        return "whole";
    } else if (!decimal_below(first, std::to_string(size))) {
        answer = "unsatisfiable";
    } else {
        const std::string end = last.empty() || !decimal_below(last, std::to_string(size)) ? std::to_string(size - 1)
                                                                                           : plain_decimal(last);
        answer = plain_decimal(first) + "-" + end;
    }
    if (if_range.empty()) return answer;
    const bool strong = std::regex_match(etag, std::regex("\"[^\"]*\""));
    if (if_range.size() != 1 || !strong) return "whole";
    const std::string& v = if_range[0];
    const std::size_t from = v.find_first_not_of(" \t");
    const std::string named = from == std::string::npos ? "" : v.substr(from, v.find_last_not_of(" \t") - from + 1);
    return named == etag ? answer : "whole";
}

}  // namespace reference

namespace reference {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-decoding of the URL standard: "%" and two hex digits is the
// byte, anything else as it is.
std::string percent_decode(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
            out += char(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += char(code_point);
    } else if (code_point < 0x800) {
        out += char(0xC0 | code_point >> 6);
        out += char(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += char(0xE0 | code_point >> 12);
        out += char(0x80 | (code_point >> 6 & 0x3F));
        out += char(0x80 | (code_point & 0x3F));
    } else {
        out += char(0xF0 | code_point >> 18);
        out += char(0x80 | (code_point >> 12 & 0x3F));
        out += char(0x80 | (code_point >> 6 & 0x3F));
        out += char(0x80 | (code_point & 0x3F));
    }
}

// The WHATWG Encoding standard's UTF-8 decoder, step by step as it is
// written there (bytes needed, seen, the lower and upper boundary), with
// U+FFFD for each error, and the code points written out again as UTF-8.
std::string utf8_decode(const std::string& in) {
    std::string out;
    std::uint32_t code_point = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (i == in.size()) {
            if (needed != 0) append_utf8(out, 0xFFFD);
            break;
        }
        const std::uint32_t byte = std::uint8_t(in[i]);
        if (needed == 0) {
            if (byte <= 0x7F) {
                append_utf8(out, byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                append_utf8(out, 0xFFFD);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            code_point = needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, 0xFFFD);
            --i;  // the byte is read again
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        code_point = code_point << 6 | (byte & 0x3F);
        if (++seen != needed) continue;
        append_utf8(out, code_point);
        code_point = needed = seen = 0;
    }
    return out;
}

std::string form_decode(const std::string& in) {
    std::string plus;
    for (char c : in) plus += c == '+' ? ' ' : c;
    return utf8_decode(percent_decode(plus));
}

bool all_of(const std::string& text, const char* set) { return text.find_first_not_of(set) == std::string::npos; }

}  // namespace

std::optional<link_parts> read_link(const std::string& query, const std::string& path_segment) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string field = query.substr(at, amp - at);
        at = amp + 1;
        if (field.empty()) continue;
        const std::size_t eq = field.find('=');
        fields.emplace_back(form_decode(field.substr(0, eq)),
                            eq == std::string::npos ? "" : form_decode(field.substr(eq + 1)));
    }
    link_parts link;
    bool u = false, e = false, s = false, g = false;
    for (const auto& [name, value] : fields) {
        bool* seen = name == "u" ? &u : name == "e" ? &e : name == "s" ? &s : name == "g" ? &g : nullptr;
        if (seen == nullptr || *seen) return std::nullopt;
        *seen = true;
        (name == "u" ? link.url : name == "e" ? link.expiry : name == "s" ? link.mac_hex : link.signature_hex) = value;
    }
    if (!u || !e || !s) return std::nullopt;
    if (link.expiry.empty() || link.expiry.size() > 15 || !all_of(link.expiry, "0123456789")) return std::nullopt;
    if (link.mac_hex.size() != 64 || !all_of(link.mac_hex, "0123456789abcdef")) return std::nullopt;
    if (g && (link.signature_hex.size() != 128 || !all_of(link.signature_hex, "0123456789abcdef"))) {
        return std::nullopt;
    }
    // decodeURIComponent: a '%' without two hex digits is an error.
    for (std::size_t i = 0; i < path_segment.size(); ++i) {
        if (path_segment[i] == '%') {
            if (i + 2 >= path_segment.size()) return std::nullopt;
            if (hex_digit(path_segment[i + 1]) < 0 || hex_digit(path_segment[i + 2]) < 0) return std::nullopt;
        }
    }
    link.name = percent_decode(path_segment);
    if (link.name.empty() || link.name.size() > 255 || link.name[0] == '.' ||
        !all_of(link.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")) {
        return std::nullopt;
    }
    return link;
}

std::string link_message(const link_parts& link) {
    if (link.signature_hex.empty()) return "trailurl-link-1\n" + link.name + "\n" + link.expiry + "\n" + link.url;
    return "trailurl-link-2\n" + link.name + "\n" + link.expiry + "\n" + link.signature_hex + "\n" + link.url;
}

}  // namespace reference
