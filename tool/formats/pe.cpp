#include "tool/formats/pe.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "format/slot.h"
#include "tool/error.h"
#include "tool/formats/der.h"
#include "tool/formats/le_fields.h"

namespace tool::pe {

const char stamp_oid[] = "2.25.257981426019307366475499045401086960429";

namespace {

// WIN_CERTIFICATE: dwLength (4 bytes), wRevision (2), wCertificateType (2),
// then the certificate itself.
constexpr std::size_t entry_header_size = 8;
constexpr unsigned revision_2_0 = 0x0200;
constexpr unsigned type_pkcs_signed_data = 0x0002;

constexpr unsigned char tag_integer = 0x02;
constexpr unsigned char tag_octet_string = 0x04;
constexpr unsigned char tag_oid = 0x06;
constexpr unsigned char tag_sequence = 0x30;
constexpr unsigned char tag_set = 0x31;
constexpr unsigned char tag_context_0 = 0xA0;        // [0], constructed
constexpr unsigned char tag_unauthenticated = 0xA1;  // [1], constructed: SignerInfo's unsignedAttrs

constexpr char signed_data_oid[] = "1.2.840.113549.1.7.2";

std::string le32_bytes(std::uint32_t v) { return le_bytes(v, 4); }

std::string hex4(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xF]);
    return out;
}

// A certificate table taken apart along the path that leads to the
// SignerInfo's unauthenticated attributes: ContentInfo, its [0], SignedData,
// the SignerInfos SET, the one SignerInfo, its [1] SET. Each of these must be
// the last element of the one before, so that whatever ends the [1] SET ends
// the DER. Offsets are into `der`.
struct signature {
    std::string_view der;  // the PKCS#7 blob, without the entry header or padding
    std::size_t padding = 0;
    der::element content_info, explicit_content, signed_data, signer_infos, signer_info;
    std::size_t unauthenticated_start = 0;     // where [1] starts, or would start, inside signer_info
    std::vector<std::string_view> attributes;  // the [1] SET's elements, in order
    std::optional<std::size_t> ours;           // the index of our attribute among them
};

// The object identifier of an attribute (SEQUENCE { type OID, values SET }).
std::string_view attribute_type(std::string_view attribute) {
    const der::element e = der::read(attribute, 0, attribute.size());
    if (e.tag != tag_sequence || e.end != attribute.size())
        throw tool::failure("unauthenticated attribute is not a SEQUENCE");
    const std::vector<der::element> parts = der::children(attribute, e);
    if (parts.size() != 2 || parts[0].tag != tag_oid || parts[1].tag != tag_set)
        throw tool::failure("unauthenticated attribute is not an object identifier and a SET of values");
    return der::bytes(attribute, parts[0]);
}

const std::string& our_type() {
    static const std::string oid = der::object_identifier(stamp_oid);
    return oid;
}

// The one child of a container that must hold exactly one.
der::element only_child(std::string_view data, const der::element& parent, const char* what_if_not) {
    const std::vector<der::element> list = der::children(data, parent);
    if (list.size() != 1) throw tool::failure(what_if_not);
    return list[0];
}

void parse_der(signature& s) {
    const std::string_view d = s.der;
    s.content_info = der::read(d, 0, d.size());  // the caller cut `der` to this element's size
    if (s.content_info.tag != tag_sequence) throw tool::failure("signature is not a PKCS#7 ContentInfo");
    const std::vector<der::element> ci = der::children(d, s.content_info);
    if (ci.size() < 2 || ci[0].tag != tag_oid || der::bytes(d, ci[0]) != der::object_identifier(signed_data_oid))
        throw tool::failure("signature is not PKCS#7 signed data");
    if (ci.size() != 2 || ci[1].tag != tag_context_0)
        throw tool::failure("signature's ContentInfo does not end with its [0] content");
    s.explicit_content = ci[1];

    s.signed_data = only_child(d, s.explicit_content, "signature's [0] content holds more than the SignedData");
    if (s.signed_data.tag != tag_sequence) throw tool::failure("signature's SignedData is not a SEQUENCE");
    // version, digestAlgorithms, encapContentInfo, [0] certificates
    // (optional), [1] crls (optional), signerInfos.
    const std::vector<der::element> sd = der::children(d, s.signed_data);
    std::size_t i = 3;
    if (i < sd.size() && sd[i].tag == tag_context_0) ++i;
    if (i < sd.size() && sd[i].tag == tag_unauthenticated) ++i;
    if (sd.size() != i + 1 || sd[0].tag != tag_integer || sd[1].tag != tag_set || sd[2].tag != tag_sequence ||
        sd[i].tag != tag_set)
        throw tool::failure("signature's SignedData has fields out of place");
    s.signer_infos = sd[i];

    const std::vector<der::element> signers = der::children(d, s.signer_infos);
    if (signers.empty()) throw tool::failure("signature has no SignerInfo");
    if (signers.size() > 1) throw tool::failure("signature has more than one SignerInfo");
    s.signer_info = signers[0];
    if (s.signer_info.tag != tag_sequence) throw tool::failure("signature's SignerInfo is not a SEQUENCE");

    // version, sid, digestAlgorithm, [0] signed attributes (optional),
    // signatureAlgorithm, signature, [1] unsigned attributes (optional).
    const std::vector<der::element> si = der::children(d, s.signer_info);
    std::size_t j = 3;
    if (j < si.size() && si[j].tag == tag_context_0) ++j;
    const std::size_t signature_at = j + 1;
    const bool has_unauthenticated = signature_at + 1 < si.size() && si[signature_at + 1].tag == tag_unauthenticated;
    if (si.size() != signature_at + 1 + (has_unauthenticated ? 1 : 0) || si[0].tag != tag_integer ||
        si[2].tag != tag_sequence || si[j].tag != tag_sequence || si[signature_at].tag != tag_octet_string)
        throw tool::failure("signature's SignerInfo has fields out of place");
    s.unauthenticated_start = has_unauthenticated ? si.back().start : s.signer_info.end;
    if (!has_unauthenticated) return;

    const std::vector<der::element> attributes = der::children(d, si.back());
    if (attributes.empty()) throw tool::failure("signature's unauthenticated-attributes SET is empty");
    for (const der::element& a : attributes) {
        const std::string_view bytes = der::bytes(d, a);
        if (attribute_type(bytes) == our_type()) {
            if (s.ours) throw tool::failure("signature holds more than one trailer attribute");
            s.ours = s.attributes.size();
        }
        s.attributes.push_back(bytes);
    }
}

// The checks of a signature on its own: `body` is the DER, then nothing but
// zero bytes; `container` names what holds it in the reasons.
signature parse_signature(std::string_view body, const char* container) {
    signature s;
    try {
        const der::element whole = der::read(body, 0, body.size());
        if (body.substr(whole.end).find_first_not_of('\0') != std::string_view::npos)
            throw tool::failure(std::string(container) + " has non-zero bytes after the signature");
        s.der = body.substr(0, whole.end);
        s.padding = body.size() - whole.end;
        // All of it, not only the path to the attributes: a length that is
        // wrong anywhere means the signature is damaged.
        der::check_tree(s.der, whole);
        parse_der(s);
    } catch (const der::malformed& e) {
        throw tool::failure(std::string("signature is not valid DER: ") + e.what());
    }
    return s;
}

// Every check of check_table, keeping what it found.
signature parse(std::string_view table) {
    if (table.size() > max_table_size) throw tool::failure("certificate table is larger than 16 MiB");
    if (table.size() < entry_header_size) throw tool::failure("certificate table is shorter than its 8-byte header");
    const std::uint32_t length = le32(table, 0);
    const unsigned revision = le16(table, 4);
    const unsigned type = le16(table, 6);
    if (revision != revision_2_0)
        throw tool::failure("certificate entry has revision " + hex4(revision) + ", not 0x0200");
    if (type != type_pkcs_signed_data)
        throw tool::failure("certificate entry has type " + hex4(type) + ", not PKCS#7 signed data (0x0002)");
    if (length < table.size()) {
        // Entries follow one another, each starting at a multiple of 8: one
        // more is there when a header that fits the rest follows.
        const std::uint64_t next = (static_cast<std::uint64_t>(length) + 7) / 8 * 8;
        if (length >= entry_header_size && next + entry_header_size <= table.size()) {
            const std::uint64_t next_length = le32(table, next);
            if (next_length >= entry_header_size && next + next_length <= table.size())
                throw tool::failure("certificate table holds more than one certificate entry");
        }
    }
    if (length != table.size())
        throw tool::failure("certificate entry length (" + std::to_string(length) +
                            ") differs from the directory's table size (" + std::to_string(table.size()) + ")");
    if (length % 8 != 0) throw tool::failure("certificate entry length is not a multiple of 8");

    return parse_signature(table.substr(entry_header_size), "certificate entry");
}

// One enclosing element on the way to the part that changes: its tag, and
// the content before the next (inner) level or the innermost bytes.
struct level {
    unsigned char tag;
    std::string_view prefix;
};

// The size of the nest of `levels` around `inner` bytes.
std::size_t nested_size(const std::vector<level>& levels, std::size_t inner) {
    std::size_t size = inner;
    for (auto l = levels.rbegin(); l != levels.rend(); ++l) size = der::element_size(l->prefix.size() + size);
    return size;
}

// Writes the nest of `levels` around `inner`, every length in its shortest form.
void put_nested(std::string& out, const std::vector<level>& levels, std::string_view inner) {
    std::vector<std::size_t> lengths(levels.size());
    std::size_t size = inner.size();
    for (std::size_t i = levels.size(); i-- > 0;) {
        lengths[i] = levels[i].prefix.size() + size;
        size = der::element_size(lengths[i]);
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
        der::put_header(out, levels[i].tag, lengths[i]);
        out.append(levels[i].prefix);
    }
    out.append(inner);
}

// The levels from the ContentInfo down to the SignerInfo, whose content is
// cut where its [1] starts.
std::vector<level> outer_levels(const signature& s) {
    const std::string_view d = s.der;
    const auto between = [d](std::size_t from, std::size_t to) { return d.substr(from, to - from); };
    return {
        {tag_sequence, between(s.content_info.content, s.explicit_content.start)},
        {tag_context_0, between(s.explicit_content.content, s.signed_data.start)},
        {tag_sequence, between(s.signed_data.content, s.signer_infos.start)},
        {tag_set, between(s.signer_infos.content, s.signer_info.start)},
        {tag_sequence, between(s.signer_info.content, s.unauthenticated_start)},
    };
}

// The new table: its entry header, the DER, zero padding.
std::string table_bytes(std::size_t der_size, std::size_t padding, const std::vector<level>& levels,
                        std::string_view inner) {
    std::string t = le32_bytes(static_cast<std::uint32_t>(entry_header_size + der_size + padding));
    t.push_back(static_cast<char>(revision_2_0 & 0xFF));
    t.push_back(static_cast<char>(revision_2_0 >> 8));
    t.push_back(static_cast<char>(type_pkcs_signed_data & 0xFF));
    t.push_back(static_cast<char>(type_pkcs_signed_data >> 8));
    put_nested(t, levels, inner);
    t.append(padding, '\0');
    return t;
}

// The edit that puts `new_table` in place of the table at the end of the
// file: the directory's Size and, when there is one, the CheckSum follow it.
tool::edit replace_table(const pe_layout& pe, std::uint64_t file_size, std::string_view old_table,
                         std::string new_table) {
    const std::uint64_t new_file_size = static_cast<std::uint64_t>(pe.table_offset) + new_table.size();
    if (new_table.size() > max_table_size) throw tool::failure("certificate table would grow larger than 16 MiB");
    if (new_file_size > 0xFFFFFFFFu)
        throw tool::failure("file would grow to 4 GiB or more, past what PE offsets reach");

    const std::uint64_t size_field = pe.security_entry_offset + 4;
    const std::string old_size = le32_bytes(pe.table_size);
    const std::string new_size = le32_bytes(static_cast<std::uint32_t>(new_table.size()));

    tool::edit e;
    e.keep = pe.table_offset;
    e.patches.push_back({size_field, new_size});
    if (pe.checksum != 0) {
        // The security entry and the table are all that change; neither
        // overlaps the CheckSum field.
        const std::uint32_t removed = (word_sum(old_size, size_field) + word_sum(old_table, pe.table_offset)) % 0xFFFF;
        const std::uint32_t added = (word_sum(new_size, size_field) + word_sum(new_table, pe.table_offset)) % 0xFFFF;
        const std::uint32_t sum = adjust_checksum(pe.checksum, file_size, new_file_size, removed, added);
        e.patches.push_back({pe.checksum_offset, le32_bytes(sum)});
    }
    e.tail = std::move(new_table);
    return e;
}

// A signature with our attribute put last: the nest of levels and the
// innermost bytes, and the DER's size.
struct stamped_der {
    std::string others;  // the other attributes, which one level points into
    stamped_der() = default;
    stamped_der(const stamped_der&) = delete;
    stamped_der& operator=(const stamped_der&) = delete;
    std::vector<level> levels;
    std::string inner;
    std::size_t size = 0;
};

// Our attribute in place of any old one, its value `record`, filler zeros and
// `trailer`; the filler makes it sort last in its SET (DER order) and the
// DER's size a multiple of `multiple` and at least `at_least`.
// `d` is filled in place, since its levels point into its own bytes.
void stamp_der(stamped_der& d, const signature& s, std::string_view record, std::string_view trailer,
               std::size_t multiple, std::size_t at_least) {
    // The [1] SET keeps every other attribute in its order; ours goes last.
    std::size_t longest = 0;
    for (std::size_t i = 0; i < s.attributes.size(); ++i) {
        if (i == s.ours) continue;
        d.others.append(s.attributes[i]);
        longest = std::max(longest, s.attributes[i].size());
    }

    // Ours: SEQUENCE { OID, SET { OCTET STRING { record, filler zeros, trailer } } }.
    d.levels = outer_levels(s);
    d.levels.push_back({tag_unauthenticated, d.others});
    const std::size_t ours_level = d.levels.size();
    d.levels.push_back({tag_sequence, our_type()});
    d.levels.push_back({tag_set, {}});
    d.levels.push_back({tag_octet_string, {}});
    const std::vector<level> ours(d.levels.begin() + ours_level, d.levels.end());

    const auto value = [&](std::size_t filler) {
        std::string v(record);
        v.append(filler, '\0');
        v.append(trailer);
        return v;
    };
    const auto sorts_last = [&](std::size_t filler) {
        std::string a;
        put_nested(a, ours, value(filler));
        for (std::size_t i = 0; i < s.attributes.size(); ++i) {
            if (i != s.ours && der::set_order(a, s.attributes[i]) <= 0) return false;
        }
        return true;
    };

    // In DER order an attribute whose content is longer sorts after one
    // whose content is shorter, whatever the bytes, so ours sorts last once
    // its filler alone outgrows the longest; and the longer ours is, the
    // later it sorts. The smallest filler that is enough lies in between.
    std::size_t low = 0, high = longest + 1;
    if (!sorts_last(high)) throw tool::failure("internal error: trailer attribute does not sort last");
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (sorts_last(middle))
            high = middle;
        else
            low = middle + 1;
    }

    // More filler until the size is right. A length that takes one more
    // byte can jump the size past a multiple, so try in turn.
    const std::size_t fixed = record.size() + trailer.size();
    std::size_t filler = low;
    for (;; ++filler) {
        const std::size_t size = nested_size(d.levels, fixed + filler);
        if (size % multiple == 0 && size >= at_least) break;
        if (filler > low + at_least + multiple + 64)
            throw tool::failure("internal error: no filler gives the signature its size");
    }
    d.inner = value(filler);
    d.size = nested_size(d.levels, d.inner.size());
}

void check_edit_input(const pe_layout& pe, std::uint64_t file_size, std::string_view table) {
    if (!pe.is_pe || !pe.is_signed()) throw tool::failure("file is not a signed PE");
    if (table.size() != pe.table_size) throw tool::failure("certificate table was not read whole");
    check_table_at_end(pe, file_size);
}

}  // namespace

pe_layout read_pe(std::string_view head, std::uint64_t file_size) {
    pe_layout pe;
    if (head.size() < 0x40 || head.substr(0, 2) != "MZ") return pe;
    const std::uint64_t nt = le32(head, 0x3C);
    if (nt + 4 > file_size) return pe;
    const auto need = [&](std::uint64_t at, std::uint64_t size) {
        if (at + size <= head.size()) return;
        if (head.size() < file_size) throw tool::failure("PE headers lie beyond the first 4096 bytes");
        throw tool::failure("PE headers are cut short");
    };
    need(nt, 4);
    if (head.substr(nt, 4) != std::string_view("PE\0\0", 4)) return pe;
    pe.is_pe = true;

    // The COFF file header (20 bytes), then the optional header.
    const std::uint64_t coff = nt + 4;
    need(coff, 20);
    const std::uint32_t optional_size = le16(head, coff + 16);
    const std::uint64_t optional = coff + 20;
    need(optional, 2);
    const unsigned magic = le16(head, optional);
    std::uint64_t count_field, directories;
    if (magic == 0x10B) {  // PE32
        count_field = 92;
        directories = 96;
    } else if (magic == 0x20B) {  // PE32+
        count_field = 108;
        directories = 112;
    } else {
        throw tool::failure("PE optional header has magic " + hex4(magic) + ", neither PE32 nor PE32+");
    }
    if (optional_size < count_field + 4) throw tool::failure("PE optional header is too small for its own fields");
    need(optional, count_field + 4);
    pe.checksum_offset = optional + 64;
    pe.checksum = le32(head, pe.checksum_offset);

    // Data directory 4, Security: a file offset and a size.
    constexpr std::uint64_t security = 4;
    const std::uint64_t count = le32(head, optional + count_field);
    const std::uint64_t entry = directories + security * 8;
    if (count <= security || optional_size < entry + 8) return pe;
    need(optional, entry + 8);
    pe.security_entry_offset = optional + entry;
    const std::uint32_t offset = le32(head, pe.security_entry_offset);
    const std::uint32_t size = le32(head, pe.security_entry_offset + 4);
    if (size == 0) return pe;  // unsigned; an offset without a size means nothing

    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > 0xFFFFFFFFu) throw tool::failure("certificate table's offset and size overflow 32 bits");
    if (end > file_size) throw tool::failure("certificate table runs past the end of the file");
    if (offset < pe.security_entry_offset + 8) throw tool::failure("certificate table overlaps the PE headers");
    if (offset % 8 != 0) throw tool::failure("certificate table offset is not a multiple of 8");
    if (size > max_table_size) throw tool::failure("certificate table is larger than 16 MiB");
    pe.table_offset = offset;
    pe.table_size = size;
    return pe;
}

void check_table_at_end(const pe_layout& pe, std::uint64_t end) {
    if (static_cast<std::uint64_t>(pe.table_offset) + pe.table_size != end)
        throw tool::failure("certificate table is not at end of file");
}

stamp_place check_table(std::string_view table) {
    const signature s = parse(table);
    if (!s.ours) return stamp_place::none;
    return *s.ours + 1 == s.attributes.size() && s.padding == 0 ? stamp_place::last : stamp_place::elsewhere;
}

tool::edit stamp(const pe_layout& pe, std::uint64_t file_size, std::string_view table, std::string_view trailer) {
    check_edit_input(pe, file_size, table);
    const signature s = parse(table);
    // The entry header is 8 bytes, so the DER alone must be a multiple of 8.
    stamped_der d;
    stamp_der(d, s, {}, trailer, 8, 0);
    return replace_table(pe, file_size, table, table_bytes(d.size, 0, d.levels, d.inner));
}

tool::edit strip(const pe_layout& pe, std::uint64_t file_size, std::string_view table) {
    check_edit_input(pe, file_size, table);
    const signature s = parse(table);
    if (!s.ours) throw tool::failure("file holds no trailer");

    // The [1] SET without ours; no [1] at all when ours was all it held.
    std::string others;
    for (std::size_t i = 0; i < s.attributes.size(); ++i) {
        if (i != s.ours) others.append(s.attributes[i]);
    }
    std::string inner;
    if (!others.empty()) {
        der::put_header(inner, tag_unauthenticated, others.size());
        inner.append(others);
    }
    const std::vector<level> levels = outer_levels(s);
    const std::size_t der_size = nested_size(levels, inner.size());
    const std::size_t padding = (8 - (entry_header_size + der_size) % 8) % 8;
    return replace_table(pe, file_size, table, table_bytes(der_size, padding, levels, inner));
}

stamp_place check_signature(std::string_view der) {
    const signature s = parse_signature(der, "signature stream");
    if (!s.ours) return stamp_place::none;
    return *s.ours + 1 == s.attributes.size() && s.padding == 0 ? stamp_place::last : stamp_place::elsewhere;
}

std::string stamp_signature(std::string_view der, std::string_view record, std::string_view trailer,
                            std::size_t multiple, std::size_t at_least) {
    if (multiple == 0) throw tool::failure("internal error: signature size must be a multiple of 0");
    const signature s = parse_signature(der, "signature stream");
    stamped_der d;
    stamp_der(d, s, record, trailer, multiple, at_least);
    std::string out;
    put_nested(out, d.levels, d.inner);
    return out;
}

std::string stamp_value(std::string_view der) {
    const signature s = parse_signature(der, "signature stream");
    if (!s.ours) throw tool::failure("signature holds no trailer attribute");
    try {
        const std::string_view a = s.attributes[*s.ours];
        const der::element e = der::read(a, 0, a.size());
        const std::vector<der::element> parts = der::children(a, e);
        const der::element value = only_child(a, parts[1], "trailer attribute holds more than one value");
        if (value.tag != tag_octet_string) throw tool::failure("trailer attribute's value is not an OCTET STRING");
        return std::string(a.substr(value.content, value.length()));
    } catch (const der::malformed& e) {
        throw tool::failure(std::string("trailer attribute is not valid DER: ") + e.what());
    }
}

std::uint32_t checksum(std::string_view file, std::uint64_t checksum_offset) {
    std::uint32_t sum = 0;
    for (std::uint64_t i = 0; i < file.size(); i += 2) {
        std::uint32_t word = static_cast<unsigned char>(file[i]);
        if (i + 1 < file.size()) word |= static_cast<std::uint32_t>(static_cast<unsigned char>(file[i + 1])) << 8;
        // The CheckSum field counts as zero.
        for (std::uint64_t b = 0; b < 2; ++b) {
            if (i + b >= checksum_offset && i + b < checksum_offset + 4) word &= b == 0 ? 0xFF00u : 0x00FFu;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + static_cast<std::uint32_t>(file.size());
}

std::uint32_t word_sum(std::string_view bytes, std::uint64_t offset) {
    // format::word_sum takes at most 2^24 bytes at a time; chunks of an even
    // size keep each one's first byte at the parity of `offset`.
    constexpr std::size_t chunk = std::size_t(1) << 24;
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        sum += format::word_sum(reinterpret_cast<const unsigned char*>(bytes.data()) + at, n, offset % 2 != 0);
    }
    return static_cast<std::uint32_t>(sum % 0xFFFF);
}

std::uint32_t adjust_checksum(std::uint32_t checksum, std::uint64_t old_size, std::uint64_t new_size,
                              std::uint32_t removed, std::uint32_t added) {
    if (checksum == 0) return 0;
    // CheckSum = word sum + file length, the word sum folded to 1..0xFFFF.
    const std::uint64_t old_length = old_size & 0xFFFFFFFFu;
    if (checksum < old_length || checksum - old_length < 1 || checksum - old_length > 0xFFFF) return checksum;
    const std::uint64_t old_sum = checksum - old_length;
    std::uint64_t sum = (old_sum + added % 0xFFFF + (0xFFFF - removed % 0xFFFF)) % 0xFFFF;
    // 0 and 0xFFFF are the same value in one's complement; the loader's sum
    // of a file with a non-zero byte is never 0.
    if (sum == 0) sum = 0xFFFF;
    return static_cast<std::uint32_t>(sum + new_size);
}

}  // namespace tool::pe
