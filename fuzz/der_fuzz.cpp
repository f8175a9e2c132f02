// Fuzz target: trailurl-tool's DER reader and writer (tool/formats/der.h) against
// X.690 read a second time in tests/support/reference.h: element headers, the children of an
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
#include "tests/support/reference.h"
#include "tool/error.h"
#include "tool/formats/der.h"

namespace der = tool::der;

namespace {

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
    std::optional<reference::der_element> want = reference::der_read(data, at, limit);
    FUZZ_CHECK(got.has_value() == want.has_value(), "read at " + std::to_string(at) + " by " + std::to_string(limit) +
                                                        (got ? " took " : " refused ") +
                                                        fuzz::show(data.substr(at, 16)));
    if (got) {
        FUZZ_CHECK(got->start == want->start && got->content == want->content && got->end == want->end &&
                       got->tag == want->tag,
                   "read gives another element at " + std::to_string(at));
    }

    // The whole data as one element: its children and its tree.
    if (std::optional<reference::der_element> whole = reference::der_read(data, 0, data.size())) {
        der::element e{whole->start, whole->content, whole->end, whole->tag};
        std::optional<std::vector<der::element>> children =
            fuzz::attempt<der::malformed>("children", [&] { return der::children(data, e); });
        std::optional<std::vector<reference::der_element>> want_children = reference::der_children(data, *whole);
        std::vector<reference::der_element> expected = want_children.value_or(std::vector<reference::der_element>{});
        FUZZ_CHECK(children.has_value() == want_children.has_value(), "children of the whole refused or took what X.690 does not");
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
        FUZZ_CHECK(tree == reference::der_tree_reads(data, *whole), "check_tree's verdict on " + fuzz::show(data.substr(0, 32)));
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
        std::optional<reference::der_element> back = reference::der_read(whole, 0, whole.size());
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
        std::optional<reference::der_element> e = reference::der_read(*encoded, 0, encoded->size());
        FUZZ_CHECK(e && e->tag == 0x06 && e->end == encoded->size(), "object_identifier gives no OID element");
        std::optional<std::string> text = reference::der_dotted_oid(encoded->substr(e->content));
        FUZZ_CHECK(text == oid, "object_identifier(" + fuzz::show(oid) + ") reads back as " +
                                    (text ? fuzz::show(*text) : "nothing"));
    }

    // DER's SET OF order: octet strings compared, the shorter padded with
    // zeros at its end.
    int order = reference::der_sorts_before(a, b) ? -1 : reference::der_sorts_before(b, a) ? 1 : 0;
    FUZZ_CHECK(sign(der::set_order(a, b)) == sign(order), "set_order(" + fuzz::show(a) + ", " + fuzz::show(b) + ")");
    return 0;
}
