// The signed-PE unit on synthetic files: PE headers and PKCS#7 SignedData
// built here, small enough to vary every length that matters. The headers
// and the table, one row per reason; stamp and strip.
#include "tool/formats/pe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "pe_fixture.h"
#include "test_der.h"
#include "tests/support/reference.h"
#include "tool/error.h"
#include "tool/formats/der.h"

namespace pe = tool::pe;
namespace der = tool::der;

namespace {

using namespace test_der;
using namespace pe_fixture;

using tool::signed_data::stamp_place;

std::string head_of(const std::string& file) {
    return file.substr(0, std::min(file.size(), pe::header_bytes));
}

// What the driver does to a file: the headers, the table at the end, the
// table's own checks. Returns where a stamp stands, or throws.
stamp_place check_file(const std::string& file) {
    const pe::pe_layout pe = pe::read_pe(head_of(file), file.size());
    if (!pe.is_pe) throw std::logic_error("not a PE");
    if (!pe.is_signed()) throw std::logic_error("not signed");
    pe::check_table_at_end(pe, file.size());
    return pe::check_table(std::string_view(file).substr(pe.table_offset, pe.table_size));
}

std::string stamped(const std::string& file, const std::string& url) {
    const pe::pe_layout pe = pe::read_pe(head_of(file), file.size());
    const std::string table = file.substr(pe.table_offset, pe.table_size);
    return applied(file, pe::stamp(pe, file.size(), table, trailer(url)));
}

std::string stripped(const std::string& file) {
    const pe::pe_layout pe = pe::read_pe(head_of(file), file.size());
    const std::string table = file.substr(pe.table_offset, pe.table_size);
    return applied(file, pe::strip(pe, file.size(), table));
}

std::string url_of_length(std::size_t n) { return helpers::url_of_length(n, "http://a"); }

// --- an independent reading of the result -----------------------------------

struct tlv_read {
    unsigned char tag;
    std::size_t header, length;
};

// Reads a header with the reference's DER reader; fails the test where it
// finds no element (a length not in its shortest form, or past `end`).
tlv_read read_tlv(const std::string& d, std::size_t at, std::size_t end) {
    std::optional<reference::der_element> e = reference::der_read(d, at, end);
    EXPECT_TRUE(e.has_value()) << "no DER element at " << at;
    if (!e) return {0, end - at, 0};
    return {e->tag, e->content - e->start, e->end - e->content};
}

// Every length met on the way down through every constructed element of
// `d`, so a test can tell which forms it met.
void walk(const std::string& d, std::size_t from, std::size_t end, std::vector<std::size_t>& lengths) {
    std::optional<std::vector<std::size_t>> all = reference::der_lengths(d, from, end);
    EXPECT_TRUE(all.has_value()) << "the DER does not read all the way down";
    if (all) lengths.insert(lengths.end(), all->begin(), all->end());
}

// The elements of the SignerInfo's [1] SET in a table: ContentInfo > [0] >
// SignedData > last SET > SignerInfo > [1].
std::vector<std::string> unauthenticated_of(const std::string& table) {
    const std::string d = table.substr(8);
    std::size_t p = 0, end = d.size();
    const auto enter = [&](unsigned char tag) {
        const tlv_read r = read_tlv(d, p, end);
        EXPECT_EQ(r.tag, tag);
        end = p + r.header + r.length;
        p += r.header;
    };
    const auto last_child = [&] {
        std::size_t last = p;
        while (p < end) {
            last = p;
            const tlv_read r = read_tlv(d, p, end);
            p += r.header + r.length;
        }
        p = last;
    };
    enter(0x30);
    last_child();
    enter(0xA0);
    enter(0x30);
    last_child();
    enter(0x31);
    enter(0x30);
    last_child();
    std::vector<std::string> list;
    if (static_cast<unsigned char>(d[p]) != 0xA1) return list;
    enter(0xA1);
    while (p < end) {
        const tlv_read r = read_tlv(d, p, end);
        list.push_back(d.substr(p, r.header + r.length));
        p += r.header + r.length;
    }
    return list;
}

// The filler of our attribute: the OCTET STRING's content before the trailer.
std::size_t filler_of(const std::string& attribute, std::size_t trailer_size) {
    const tlv_read a = read_tlv(attribute, 0, attribute.size());
    const std::size_t values = a.header + oid_ours.size();
    const tlv_read v = read_tlv(attribute, values, attribute.size());
    const tlv_read o = read_tlv(attribute, values + v.header, attribute.size());
    EXPECT_EQ(o.tag, 0x04);
    return o.length - trailer_size;
}

bool is_ours(const std::string& attribute) {
    return attribute.compare(read_tlv(attribute, 0, attribute.size()).header, oid_ours.size(), oid_ours) == 0;
}

// Every property a stamped file must have, for `url`.
void expect_stamped(const std::string& file, const std::string& url) {
    const pe::pe_layout pe = pe::read_pe(head_of(file), file.size());
    ASSERT_TRUE(pe.is_signed());
    EXPECT_EQ(pe.table_offset + pe.table_size, file.size());
    EXPECT_EQ(pe.table_size % 8, 0u);
    const std::string table = file.substr(pe.table_offset);
    EXPECT_EQ(get_le32(table, 0), pe.table_size);
    // The DER fills the table: nothing, not even zeros, after it.
    const tlv_read whole = read_tlv(table, 8, table.size());
    EXPECT_EQ(8 + whole.header + whole.length, table.size());
    std::vector<std::size_t> lengths;
    walk(table, 8, table.size(), lengths);
    EXPECT_EQ(file.substr(file.size() - url.size() - 4), trailer(url));
    const std::vector<std::string> attrs = unauthenticated_of(table);
    ASSERT_FALSE(attrs.empty());
    EXPECT_TRUE(is_ours(attrs.back()));
    for (std::size_t i = 0; i + 1 < attrs.size(); ++i) {
        EXPECT_FALSE(is_ours(attrs[i])) << "a second stamp at " << i;
        EXPECT_TRUE(reference::der_sorts_before(attrs[i], attrs.back())) << "attribute " << i << " does not sort before ours";
    }
    if (pe.checksum != 0) {
        EXPECT_EQ(pe.checksum, reference::pe_checksum(file, pe.checksum_offset));
    }
    EXPECT_EQ(pe::check_table(table), stamp_place::last);
}

// --- headers and table: one row per reason -----------------------------------

struct refusal {
    const char* name;
    std::function<std::string()> file;
    std::string reason;
};
void PrintTo(const refusal& row, std::ostream* out) { helpers::print_row(row, out); }

std::string signed_file(const signed_data_shape& shape = {}) { return make_pe(table_of(pkcs7(shape))).bytes; }

// A signed file whose table is replaced by `table`, the directory following it.
std::string with_table(const std::string& table, bool fix_size = true) {
    pe_file f = make_pe(table_of(pkcs7({})));
    const std::size_t offset = get_le32(f.bytes, f.security_entry);
    f.bytes.replace(offset, std::string::npos, table);
    if (fix_size) put_le(f.bytes, f.security_entry + 4, table.size(), 4);
    return f.bytes;
}

// The DER of a signed file with `mutate` applied to it, in a table whose
// dwLength and Size fit it.
std::string with_der(const std::function<std::string(std::string)>& mutate) {
    return with_table(table_of(mutate(pkcs7({}))));
}

std::string entry(const std::string& der, unsigned revision = 0x0200, unsigned type = 2, std::size_t length = 0) {
    std::string t = le(length ? length : 8 + der.size(), 4) + le(revision, 2) + le(type, 2) + der;
    return t;
}

const pe_file reference = make_pe(table_of(pkcs7({})));

// A signature whose size leaves a table of 8 + its size unaligned.
std::string unaligned_der() {
    signed_data_shape shape;
    while ((8 + pkcs7(shape).size()) % 8 == 0) ++shape.certificates;
    return pkcs7(shape);
}

const std::vector<refusal> refusals = {
    {"headers cut in the COFF header", [] { return reference.bytes.substr(0, 0x80 + 12); }, "PE headers are cut short"},
    {"headers cut in the optional header", [] { return reference.bytes.substr(0, 0x80 + 24 + 100); },
     "PE headers are cut short"},
    {"headers cut in the directories", [] { return reference.bytes.substr(0, reference.security_entry + 6); },
     "PE headers are cut short"},
    {"headers beyond the first 4096 bytes",
     [] {
         std::string b = reference.bytes;
         b.resize(8192, '\0');
         put_le(b, 0x3C, 4090, 4);
         b.replace(4090, 4, std::string("PE\0\0", 4));
         return b;
     },
     "PE headers lie beyond the first 4096 bytes"},
    {"unknown optional header magic",
     [] {
         std::string b = reference.bytes;
         put_le(b, 0x80 + 24, 0x107, 2);
         return b;
     },
     "PE optional header has magic 0x0107, neither PE32 nor PE32+"},
    {"optional header too small",
     [] {
         std::string b = reference.bytes;
         put_le(b, 0x80 + 4 + 16, 64, 2);
         return b;
     },
     "PE optional header is too small for its own fields"},
    {"directory overflows",
     [] {
         std::string b = reference.bytes;
         put_le(b, reference.security_entry, 0xFFFFFFF8u, 4);
         return b;
     },
     "certificate table's offset and size overflow 32 bits"},
    {"directory past the end",
     [] {
         std::string b = reference.bytes;
         put_le(b, reference.security_entry + 4, get_le32(b, reference.security_entry + 4) + 8, 4);
         return b;
     },
     "certificate table runs past the end of the file"},
    {"directory into the headers",
     [] {
         std::string b = reference.bytes;
         put_le(b, reference.security_entry, 0x80, 4);
         put_le(b, reference.security_entry + 4, b.size() - 0x80, 4);
         return b;
     },
     "certificate table overlaps the PE headers"},
    {"table offset not a multiple of 8",
     [] {
         std::string b = reference.bytes;
         const std::size_t offset = get_le32(b, reference.security_entry);
         b.insert(offset, "\0\0\0\0", 4);
         put_le(b, reference.security_entry, offset + 4, 4);
         return b;
     },
     "certificate table offset is not a multiple of 8"},
    {"table larger than 16 MiB",
     [] {
         signed_data_shape shape;
         shape.certificates = pe::max_table_size;
         return make_pe(table_of(pkcs7(shape)), true, false).bytes;
     },
     "certificate table is larger than 16 MiB"},
    {"table not at end", [] { return reference.bytes + "http://x.example" + le(16, 4); },
     "certificate table is not at end of file"},
    {"table shorter than its header", [] { return with_table(std::string("\x08\x00\x00\x00", 4)); },
     "certificate table is shorter than its 8-byte header"},
    {"revision 1.0", [] { return with_table(table_of(pkcs7({})).replace(4, 2, le(0x0100, 2))); },
     "certificate entry has revision 0x0100, not 0x0200"},
    {"X.509 entry", [] { return with_table(table_of(pkcs7({})).replace(6, 2, le(0x0001, 2))); },
     "certificate entry has type 0x0001, not PKCS#7 signed data (0x0002)"},
    {"two entries", [] { return with_table(table_of(pkcs7({})) + table_of(pkcs7({}))); },
     "certificate table holds more than one certificate entry"},
    {"dwLength short of Size",
     [] {
         std::string t = table_of(pkcs7({})) + std::string(8, '\0');
         return with_table(t.replace(0, 4, le(t.size() - 8, 4)));
     },
     "certificate entry length (" + std::to_string(table_of(pkcs7({})).size()) +
         ") differs from the directory's table size (" + std::to_string(table_of(pkcs7({})).size() + 8) + ")"},
    {"dwLength past Size",
     [] {
         std::string t = table_of(pkcs7({}));
         return with_table(t.replace(0, 4, le(t.size() + 8, 4)));
     },
     "certificate entry length (" + std::to_string(table_of(pkcs7({})).size() + 8) +
         ") differs from the directory's table size (" + std::to_string(table_of(pkcs7({})).size()) + ")"},
    {"dwLength not a multiple of 8", [] { return with_table(entry(unaligned_der())); },
     "certificate entry length is not a multiple of 8"},
    {"non-zero byte after the DER",
     [] {
         std::string t = table_of(unaligned_der());
         t.back() = '\x01';
         return with_table(t);
     },
     "certificate entry has non-zero bytes after the signature"},
    {"indefinite length", [] { return with_der([](std::string d) { return d.replace(1, 1, "\x80"); }); },
     "signature is not valid DER: indefinite length"},
    {"ContentInfo longer than the table",
     [] { return with_der([](std::string d) { return d.replace(2, 2, "\xFF\xF0"); }); },
     "signature is not valid DER: length runs past its container"},
    {"inner length past its container",
     [] {
         // The certificate inside the [0] certificates claims 16 bytes more
         // than the [0] holds, though the SignedData around it has them.
         return with_der([](std::string d) {
             const std::size_t at = d.find("\xA0\x82\x02\x58\x30\x82\x02\x54");
             return d.replace(at + 6, 2, "\x02\x64");
         });
     },
     "signature is not valid DER: length runs past its container"},
    {"length not in its shortest form",
     [] {
         // The ContentInfo's two length bytes as three, the first zero.
         return with_der([](std::string d) { return d.replace(1, 1, std::string("\x83\x00", 2)); });
     },
     "signature is not valid DER: length not in its shortest form"},
    {"no DER at all", [] { return with_table(entry("")); }, "signature is not valid DER: element header is cut short"},
    {"not a ContentInfo", [] { return with_der([](std::string d) { return d.replace(0, 1, "\x31"); }); },
     "signature is not a PKCS#7 ContentInfo"},
    {"not signed data",
     [] { return with_der([](std::string d) { return d.replace(d.find(oid_signed_data) + 10, 1, "\x03"); }); },
     "signature is not PKCS#7 signed data"},
    {"SignedData not a SEQUENCE",
     [] {
         signed_data_shape shape;
         std::string sd = signed_data(shape, set(signer_info(shape)));
         return with_table(table_of(content_info(sd.replace(0, 1, "\x31"))));
     },
     "signature's SignedData is not a SEQUENCE"},
    {"SignerInfo not a SEQUENCE",
     [] {
         signed_data_shape shape;
         std::string si = signer_info(shape);
         return with_table(table_of(content_info(signed_data(shape, set(si.replace(0, 1, "\x31"))))));
     },
     "signature's SignerInfo is not a SEQUENCE"},
    {"no SignerInfo",
     [] {
         signed_data_shape shape;
         return with_table(table_of(content_info(signed_data(shape, set("")))));
     },
     "signature has no SignerInfo"},
    {"two SignerInfos",
     [] {
         signed_data_shape shape;
         return with_table(table_of(content_info(signed_data(shape, set(signer_info(shape) + signer_info(shape))))));
     },
     "signature has more than one SignerInfo"},
    {"SignedData not ending with its SignerInfos",
     [] {
         signed_data_shape shape;
         return with_table(table_of(content_info(signed_data(shape, set(signer_info(shape)) + octets("x")))));
     },
     "signature's SignedData has fields out of place"},
    {"SignedData without its content",
     [] {
         signed_data_shape shape;
         return with_table(
             table_of(content_info(seq(tlv(0x02, "\x01") + set(seq(oid_sha256)) + set(signer_info(shape))))));
     },
     "signature's SignedData has fields out of place"},
    {"[0] holding more than the SignedData",
     [] {
         signed_data_shape shape;
         return with_table(
             table_of(seq(oid_signed_data + tlv(0xA0, signed_data(shape, set(signer_info(shape))) + octets("x")))));
     },
     "signature's [0] content holds more than the SignedData"},
    {"ContentInfo with more than its content",
     [] {
         signed_data_shape shape;
         return with_table(
             table_of(seq(oid_signed_data + tlv(0xA0, signed_data(shape, set(signer_info(shape)))) + octets("x"))));
     },
     "signature's ContentInfo does not end with its [0] content"},
    {"something after the SignerInfo's [1]",
     [] {
         signed_data_shape shape;
         std::string si = signer_info(shape);
         si = seq(si.substr(read_tlv(si, 0, si.size()).header) + tlv(0xA1, other_attribute(oid_timestamp, 10)) +
                  octets("x"));
         return with_table(table_of(content_info(signed_data(shape, set(si)))));
     },
     "signature's SignerInfo has fields out of place"},
    {"SignerInfo without its signature",
     [] {
         signed_data_shape shape;
         const std::string si = seq(tlv(0x02, "\x01") + seq("") + seq(oid_sha256) + seq(oid_rsa));
         return with_table(table_of(content_info(signed_data(shape, set(si)))));
     },
     "signature's SignerInfo has fields out of place"},
    {"empty [1]",
     [] {
         signed_data_shape shape;
         shape.empty_unauthenticated = true;
         return signed_file(shape);
     },
     "signature's unauthenticated-attributes SET is empty"},
    {"attribute without a type",
     [] {
         signed_data_shape shape;
         shape.unauthenticated = {seq(set(octets("x")))};
         return signed_file(shape);
     },
     "unauthenticated attribute is not an object identifier and a SET of values"},
    {"attribute that is not a SEQUENCE",
     [] {
         signed_data_shape shape;
         shape.unauthenticated = {set(oid_timestamp + set(""))};
         return signed_file(shape);
     },
     "unauthenticated attribute is not a SEQUENCE"},
    {"two stamps",
     [] {
         signed_data_shape shape;
         shape.unauthenticated = {our_attribute(trailer("http://a")), our_attribute(trailer("http://b"))};
         return signed_file(shape);
     },
     "signature holds more than one trailer attribute"},
};

class RefusalRows : public testing::TestWithParam<refusal> {};

TEST_P(RefusalRows, EachCheckHasItsOwnReason) {
    const refusal& r = GetParam();
    const std::string file = r.file();
    try {
        check_file(file);
        ADD_FAILURE() << "accepted";
    } catch (const tool::failure& e) {
        EXPECT_EQ(e.what(), r.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(HeadersAndTable, RefusalRows, testing::ValuesIn(refusals), helpers::named_row());

// The one untouched file passes, so each row fails for its own change.
TEST(Refusals, TheUntouchedFilePasses) { EXPECT_EQ(check_file(reference.bytes), stamp_place::none); }

// The refusals that only a stamp meets: the result would outgrow what the
// format or the tool allows.
TEST(Refusals, StampThatWouldOutgrowTheLimits) {
    signed_data_shape shape;
    // A table just under the limit: a stamp adds more than the rest.
    shape.certificates = 1000;
    const std::size_t overhead = table_of(pkcs7(shape)).size() - shape.certificates;
    shape.certificates = pe::max_table_size - overhead - 64;
    const std::string table = table_of(pkcs7(shape));
    ASSERT_LE(table.size(), pe::max_table_size);
    ASSERT_GE(table.size(), pe::max_table_size - 80);
    pe::pe_layout pe;
    pe.is_pe = true;
    pe.checksum_offset = 0xD8;
    pe.security_entry_offset = 0x128;
    pe.table_offset = 0x1000;
    pe.table_size = static_cast<std::uint32_t>(table.size());
    const std::string url = url_of_length(259);
    try {
        pe::stamp(pe, pe.table_offset + table.size(), table, trailer(url));
        ADD_FAILURE() << "accepted";
    } catch (const tool::failure& e) {
        EXPECT_STREQ(e.what(), "certificate table would grow larger than 16 MiB");
    }

    const std::string small = table_of(pkcs7({}));
    pe.table_offset = 0xFFFFFFFFu - static_cast<std::uint32_t>(small.size()) - 7;
    pe.table_size = static_cast<std::uint32_t>(small.size());
    try {
        pe::stamp(pe, static_cast<std::uint64_t>(pe.table_offset) + small.size(), small, trailer(url));
        ADD_FAILURE() << "accepted";
    } catch (const tool::failure& e) {
        EXPECT_STREQ(e.what(), "file would grow to 4 GiB or more, past what PE offsets reach");
    }

    const pe_file f = make_pe(small);
    EXPECT_THROW(stripped(f.bytes), tool::failure);  // nothing to strip
}

TEST(ReadPe, FilesThatAreNotPeAndUnsignedPe) {
    EXPECT_FALSE(pe::read_pe("", 0).is_pe);
    EXPECT_FALSE(pe::read_pe("MZ", 2).is_pe);
    std::string not_pe = reference.bytes;
    not_pe[0x80] = 'X';
    EXPECT_FALSE(pe::read_pe(head_of(not_pe), not_pe.size()).is_pe);
    std::string far = reference.bytes;
    put_le(far, 0x3C, far.size() - 2, 4);
    EXPECT_FALSE(pe::read_pe(head_of(far), far.size()).is_pe);

    std::string unsigned_pe = reference.bytes.substr(0, get_le32(reference.bytes, reference.security_entry));
    put_le(unsigned_pe, reference.security_entry, 0, 8);
    const pe::pe_layout pe = pe::read_pe(head_of(unsigned_pe), unsigned_pe.size());
    EXPECT_TRUE(pe.is_pe);
    EXPECT_FALSE(pe.is_signed());
    EXPECT_EQ(pe.checksum_offset, reference.checksum_offset);

    for (const bool plus : {true, false}) {
        const pe_file f = make_pe(table_of(pkcs7({})), plus);
        const pe::pe_layout l = pe::read_pe(head_of(f.bytes), f.bytes.size());
        EXPECT_TRUE(l.is_signed());
        EXPECT_EQ(l.checksum_offset, f.checksum_offset);
        EXPECT_EQ(l.checksum, get_le32(f.bytes, f.checksum_offset));
        EXPECT_NE(l.checksum, 0u);
        EXPECT_EQ(l.security_entry_offset, f.security_entry);
        EXPECT_EQ(l.table_offset + l.table_size, f.bytes.size());
    }
}

// --- stamp and strip -----------------------------------------------------------

// What the tool must have written: the signature built again here with our
// attribute (that filler, that trailer) last.
std::string expected_table(signed_data_shape shape, std::size_t filler, const std::string& url) {
    shape.unauthenticated.push_back(our_attribute(std::string(filler, '\0') + trailer(url)));
    return table_of(pkcs7(shape));
}

// The URL lengths a launcher accepts, on signatures whose lengths cross the
// 1-, 2- and 3-byte forms as the attribute grows: a small SignerInfo (its
// lengths pass 127/128 and 255/256) inside a SignedData near 65535/65536.
TEST(Stamp, EveryUrlLengthAcrossTheLengthBoundaries) {
    std::set<std::size_t> seen;
    std::set<std::size_t> fillers;
    for (const std::size_t certificates : {65000u, 65100u, 65200u, 65300u, 65400u}) {
        for (const bool with_attribute : {false, true}) {
            signed_data_shape shape;
            shape.certificates = certificates;
            shape.signature = 16;
            if (with_attribute) shape.unauthenticated = {other_attribute(oid_timestamp, 40)};
            const pe_file original = make_pe(table_of(pkcs7(shape)), certificates % 200 == 0);
            for (std::size_t n = 8; n <= 259; ++n) {
                SCOPED_TRACE("certificates " + std::to_string(certificates) + ", URL length " + std::to_string(n));
                const std::string url = url_of_length(n);
                const std::string file = stamped(original.bytes, url);
                expect_stamped(file, url);
                const std::string table = file.substr(get_le32(file, original.security_entry));
                std::vector<std::size_t> lengths;
                walk(table, 8, table.size(), lengths);
                seen.insert(lengths.begin(), lengths.end());
                const std::size_t filler = filler_of(unauthenticated_of(table).back(), n + 4);
                fillers.insert(filler);
                EXPECT_EQ(table, expected_table(shape, filler, url));
                ASSERT_EQ(stripped(file), original.bytes);
                if (HasFailure()) return;
            }
        }
    }
    // The sweep wrote lengths on both sides of each boundary.
    for (const std::size_t boundary : {128u, 256u, 65536u}) {
        EXPECT_NE(seen.lower_bound(boundary - 8), seen.lower_bound(boundary)) << "nothing just below " << boundary;
        EXPECT_NE(seen.lower_bound(boundary), seen.upper_bound(boundary + 8)) << "nothing from " << boundary;
    }
    EXPECT_GT(fillers.size(), 1u);
}

struct attribute_case {
    const char* name;
    std::vector<std::string> attributes;
};
void PrintTo(const attribute_case& row, std::ostream* out) { helpers::print_row(row, out); }

class StampAttributes : public testing::TestWithParam<attribute_case> {};

TEST_P(StampAttributes, SortsAfterEveryExistingAttribute) {
    const attribute_case& c = GetParam();
    signed_data_shape shape;
    shape.unauthenticated = c.attributes;
    const pe_file original = make_pe(table_of(pkcs7(shape)));
    for (const std::size_t n : {8u, 100u, 259u}) {
        const std::string url = url_of_length(n);
        const std::string file = stamped(original.bytes, url);
        SCOPED_TRACE(std::string(c.name) + ", URL length " + std::to_string(n));
        expect_stamped(file, url);
        const std::vector<std::string> attrs =
            unauthenticated_of(file.substr(get_le32(file, original.security_entry)));
        ASSERT_EQ(attrs.size(), c.attributes.size() + 1);
        for (std::size_t i = 0; i < c.attributes.size(); ++i)
            EXPECT_EQ(attrs[i], c.attributes[i]) << "kept in order";
        const std::size_t filler = filler_of(attrs.back(), n + 4);
        EXPECT_EQ(file.substr(get_le32(file, original.security_entry)), expected_table(shape, filler, url));
        // Ours is as short as sorting last and the alignment allow: no
        // smaller filler does both.
        for (std::size_t smaller = 0; smaller < filler; ++smaller) {
            const std::string shorter = our_attribute(std::string(smaller, '\0') + trailer(url));
            bool after_all = true;
            for (const std::string& a : c.attributes) after_all = after_all && reference::der_sorts_before(a, shorter);
            if (after_all) {
                const std::string t = expected_table(shape, smaller, url);
                EXPECT_NE(8 + read_tlv(t, 8, t.size()).header + read_tlv(t, 8, t.size()).length, t.size())
                    << "filler " << smaller << " would do";
            }
        }
        EXPECT_EQ(stripped(file), original.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StampAttributes,
    testing::ValuesIn(std::vector<attribute_case>{
        {"nested signature", {other_attribute(oid_nested, 1500)}},
        {"timestamp", {other_attribute(oid_timestamp, 2300)}},
        {"both, longer first", {other_attribute(oid_nested, 2300), other_attribute(oid_timestamp, 1500)}},
        {"both, longer last", {other_attribute(oid_timestamp, 1500), other_attribute(oid_nested, 2300)}},
        {"short one", {other_attribute(oid_timestamp, 3)}},
        {"long form boundary", {other_attribute(oid_timestamp, 120)}},
        // At equal length the type decides; this one's first arc sorts after ours.
        {"type after ours",
         {other_attribute(
             tlv(0x06, "\x88\x37\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14"),
             260)}},
    }),
    helpers::named_row());

TEST(Stamp, ReplacesAnExistingStampWhereverItStands) {
    signed_data_shape shape;
    shape.unauthenticated = {other_attribute(oid_nested, 1500)};
    const pe_file original = make_pe(table_of(pkcs7(shape)));
    const std::string once = stamped(original.bytes, "http://first.example/a/long/path/to/replace");
    const std::string twice = stamped(once, "http://second.example");
    expect_stamped(twice, "http://second.example");
    EXPECT_EQ(stripped(twice), original.bytes);
    // Stamping the same URL again gives the same file.
    EXPECT_EQ(stamped(twice, "http://second.example"), twice);

    // Ours ahead of another attribute, as signing again leaves it: no longer
    // last, still replaced and still stripped.
    shape.unauthenticated = {our_attribute(std::string(3, '\0') + trailer("http://old.example")),
                             other_attribute(oid_nested, 1500)};
    const pe_file resigned = make_pe(table_of(pkcs7(shape)));
    EXPECT_EQ(check_file(resigned.bytes), stamp_place::elsewhere);
    const std::string restamped = stamped(resigned.bytes, "http://new.example");
    expect_stamped(restamped, "http://new.example");
    const std::vector<std::string> attrs =
        unauthenticated_of(restamped.substr(get_le32(restamped, resigned.security_entry)));
    EXPECT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0], shape.unauthenticated[1]);

    shape.unauthenticated = {other_attribute(oid_nested, 1500)};
    const std::string without = stripped(resigned.bytes);
    EXPECT_EQ(check_file(without), stamp_place::none);
    EXPECT_EQ(unauthenticated_of(without.substr(get_le32(without, resigned.security_entry))), shape.unauthenticated);

    // Ours last in the SET but followed by zero padding: not the file's last bytes.
    for (std::size_t filler = 0;; ++filler) {
        shape.unauthenticated = {our_attribute(std::string(filler, '\0') + trailer("http://pad.example"))};
        const std::string der = pkcs7(shape);
        if ((8 + der.size()) % 8 == 0) continue;
        EXPECT_EQ(check_file(make_pe(table_of(der)).bytes), stamp_place::elsewhere);
        break;
    }
}

TEST(Stamp, StripRestoresTheFileByteForByte) {
    // Tables with every padding 0 to 7, with and without [1], with and
    // without a CheckSum, PE32 and PE32+.
    std::set<std::size_t> paddings;
    for (std::size_t certificates = 600; certificates < 608; ++certificates) {
        for (const auto& attributes : std::vector<std::vector<std::string>>{
                 {},
                 {other_attribute(oid_timestamp, 2000)},
                 {other_attribute(oid_nested, 900), other_attribute(oid_timestamp, 2000)}}) {
            for (const bool plus : {true, false}) {
                for (const bool with_checksum : {true, false}) {
                    signed_data_shape shape;
                    shape.certificates = certificates;
                    shape.unauthenticated = attributes;
                    const std::string der = pkcs7(shape);
                    paddings.insert(table_of(der).size() - 8 - der.size());
                    const pe_file original = make_pe(table_of(der), plus, with_checksum);
                    const std::string file = stamped(original.bytes, "https://www.example.com/buy?edition=full");
                    expect_stamped(file, "https://www.example.com/buy?edition=full");
                    EXPECT_EQ(get_le32(file, original.checksum_offset) == 0, !with_checksum);
                    EXPECT_EQ(stripped(file), original.bytes);
                }
            }
        }
    }
    EXPECT_EQ(paddings.size(), 8u);
}

}  // namespace
