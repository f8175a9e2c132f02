// Fuzz target: the signed link's rules (format/link.h) over arbitrary
// queries and path segments, held against reference.cpp's reading (the
// URL standard's form decoding and the Encoding standard's UTF-8 decoder,
// written out step by step): the same verdict, the same URL, expiry, HMAC
// and signature, the same name, and the same message; what the unit reads
// it writes again as a link that reads back the same; a room for the URL
// with less room for the URL, a link is refused or read the same.
//
// Input: u16 the smaller room (modulo three bytes per byte of the query and
// one), text query, text path segment.
#include <cstdint>
#include <string>
#include <vector>

#include "format/link.h"
#include "fuzz.h"
#include "tests/support/reference.h"

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string text(const unsigned char* bytes, std::size_t n) { return std::string(reinterpret_cast<const char*>(bytes), n); }

const unsigned char* data(const std::vector<unsigned char>& v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    fuzz::input in(input, size);
    const std::uint16_t room_seed = in.u16();
    const std::string query_text = in.text(), path_text = in.text();
    // Copies of exactly their length, so that a read past one is one that
    // the sanitizers see.
    const std::vector<unsigned char> query(query_text.begin(), query_text.end());
    const std::vector<unsigned char> path(path_text.begin(), path_text.end());

    const std::optional<reference::link_parts> expected = reference::read_link(query_text, path_text);

    std::vector<unsigned char> url(3 * query.size());
    const format::link_query q = format::read_link_query(data(query), query.size(), url.data(), url.size());
    unsigned char name[format::link_name_max];
    std::size_t name_length = 0;
    const bool named = format::decode_link_name(data(path), path.size(), name, &name_length);
    const bool read = q.fault == format::link_fault::none && named;
    FUZZ_CHECK(read == expected.has_value(), "read_link_query and decode_link_name gave another verdict");
    if (!read) return 0;

    FUZZ_CHECK(text(name, name_length) == expected->name, "decode_link_name gave another name");
    FUZZ_CHECK(text(url.data(), q.url_length) == expected->url, "read_link_query gave another URL");
    FUZZ_CHECK(text(q.expiry, q.expiry_length) == expected->expiry, "read_link_query gave another expiry");
    FUZZ_CHECK(hex(q.mac, sizeof q.mac) == expected->mac_hex, "read_link_query gave another HMAC");
    FUZZ_CHECK(q.has_signature == !expected->signature_hex.empty() &&
                   (!q.has_signature || hex(q.signature, sizeof q.signature) == expected->signature_hex),
               "read_link_query gave another signature");

    const unsigned char* signature = q.has_signature ? q.signature : nullptr;
    std::vector<unsigned char> message(format::link_message_overhead + q.url_length);
    const std::size_t n = format::link_message(name, name_length, q.expiry, q.expiry_length, signature, url.data(),
                                               q.url_length, message.data(), message.size());
    FUZZ_CHECK(text(message.data(), n) == reference::link_message(*expected), "link_message gave another message");
    FUZZ_CHECK(n == 0 || format::link_message(name, name_length, q.expiry, q.expiry_length, signature, url.data(),
                                              q.url_length, message.data(), n - 1) == 0,
               "link_message wrote a message into less room than it takes");

    // Minted again, the link reads back the same.
    std::vector<unsigned char> link(format::link_text_room(q.url_length));
    const std::size_t length = format::link_text(name, name_length, url.data(), q.url_length, q.expiry,
                                                 q.expiry_length, signature, q.mac, link.data(), link.size());
    FUZZ_CHECK(length > 0, "link_text made no link of what read_link_query read");
    const std::string minted = text(link.data(), length);
    const std::size_t mark = minted.find('?');
    FUZZ_CHECK(mark != std::string::npos, "link_text made a link without a query");
    const std::optional<reference::link_parts> again =
        reference::read_link(minted.substr(mark + 1), minted.substr(1, mark - 1));
    FUZZ_CHECK(again && again->name == expected->name && again->url == expected->url &&
                   again->expiry == expected->expiry && again->mac_hex == expected->mac_hex &&
                   again->signature_hex == expected->signature_hex,
               "the link that link_text made reads back otherwise: " + fuzz::show(minted));

    // Less room for the URL: the link is refused, or read the same into a
    // buffer of just that room.
    const std::size_t room = room_seed % (url.size() + 1);
    std::vector<unsigned char> less(room);
    const format::link_query r = format::read_link_query(data(query), query.size(), less.data(), room);
    FUZZ_CHECK(r.fault != format::link_fault::none || text(less.data(), r.url_length) == expected->url,
               "read_link_query read another URL into less room");
    return 0;
}
