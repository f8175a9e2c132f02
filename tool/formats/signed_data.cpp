/*
 * Takes a PKCS#7 blob apart by offsets and rebuilds it with or without one extra attribute in the
 * SignerInfo's unauthenticated set. Parsing checks the whole DER tree first, then records where
 * each enclosing element begins. Rebuilding turns those offsets into a list of levels, copies the
 * bytes between them unchanged and writes only new headers, because every enclosing length depends
 * on the size of what lies inside. The parsed result and the levels are views, so the caller's
 * buffer must outlive both.
 */
#include "tool/formats/signed_data.h"

#include <algorithm>

#include "tool/error.h"

namespace tool::signed_data {

// A const array at namespace scope has internal linkage by default. The extern declaration in the
// included header is what makes this one visible to other translation units.
const char stamp_oid[] = "2.25.257981426019307366475499045401086960429";

namespace {

// These are whole identifier bytes, compared as they stand. For example, 0x30 is SEQUENCE's number
// 0x10 with the constructed bit 0x20, and 0xA0 is the context class 0x80 plus 0x20 plus number 0.
constexpr unsigned char tag_integer = 0x02;
constexpr unsigned char tag_octet_string = 0x04;
constexpr unsigned char tag_oid = 0x06;
constexpr unsigned char tag_sequence = 0x30;
constexpr unsigned char tag_set = 0x31;
constexpr unsigned char tag_context_0 = 0xA0;        // [0], constructed
// The same byte also marks the optional [1] crls of SignedData, which is why parse_der uses it at
// two depths.
constexpr unsigned char tag_unauthenticated = 0xA1;  // [1], constructed: SignerInfo's unsignedAttrs

constexpr char signed_data_oid[] = "1.2.840.113549.1.7.2";

// The object identifier of an attribute (SEQUENCE { type OID, values SET }).
std::string_view attribute_type(std::string_view attribute) {
    const der::element e = der::read(attribute, 0, attribute.size());
    if (e.tag != tag_sequence || e.end != attribute.size())
        throw tool::failure("unauthenticated attribute is not a SEQUENCE");
    const std::vector<der::element> parts = der::children(attribute, e);
    if (parts.size() != 2 || parts[0].tag != tag_oid || parts[1].tag != tag_set)
        throw tool::failure("unauthenticated attribute is not an object identifier and a SET of values");
    // The view includes the identifier's own header. our_type has the same form, so the two
    // compare directly and stamp can use our_type as the start of a SEQUENCE's content.
    return der::bytes(attribute, parts[0]);
}

const std::string& our_type() {
    // Encoded on first use and kept for the life of the program, since the levels built in stamp
    // hold a view of it.
    static const std::string oid = der::object_identifier(stamp_oid);
    return oid;
}

// The one child of a container that must hold exactly one.
der::element only_child(std::string_view data, const der::element& parent, const char* what_if_not) {
    const std::vector<der::element> list = der::children(data, parent);
    // An empty parent fails here too, so list[0] exists.
    if (list.size() != 1) throw tool::failure(what_if_not);
    return list[0];
}

// Walks down one container at a time, demanding at each depth that the next container is the last
// element. outer_levels relies on this: it keeps only the bytes before the next container, so
// anything after it would be lost. A der::malformed thrown on the way is turned into a
// tool::failure by parse.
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
    // Three fields are mandatory, so i starts after them and steps over each optional one. With
    // certificates but no crls i ends at 4 and there must be 5 elements. The size test comes first
    // below and makes the indexes after it valid.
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
    // With signed attributes j becomes 4, the signature is element 5 and [1], if present, is
    // element 6, for 6 or 7 elements in all. Without them each index is one lower.
    std::size_t j = 3;
    if (j < si.size() && si[j].tag == tag_context_0) ++j;
    const std::size_t signature_at = j + 1;
    const bool has_unauthenticated = signature_at + 1 < si.size() && si[signature_at + 1].tag == tag_unauthenticated;
    if (si.size() != signature_at + 1 + (has_unauthenticated ? 1 : 0) || si[0].tag != tag_integer ||
        si[2].tag != tag_sequence || si[j].tag != tag_sequence || si[signature_at].tag != tag_octet_string)
        throw tool::failure("signature's SignerInfo has fields out of place");
    // Without a [1] the start is the SignerInfo's end, so its whole content becomes the prefix and
    // a new [1] is added behind it.
    s.unauthenticated_start = has_unauthenticated ? si.back().start : s.signer_info.end;
    if (!has_unauthenticated) return;

    const std::vector<der::element> attributes = der::children(d, si.back());
    if (attributes.empty()) throw tool::failure("signature's unauthenticated-attributes SET is empty");
    for (const der::element& a : attributes) {
        const std::string_view bytes = der::bytes(d, a);
        if (attribute_type(bytes) == our_type()) {
            if (s.ours) throw tool::failure("signature holds more than one trailer attribute");
            // Taken before the push_back below, so the current size is this attribute's index.
            s.ours = s.attributes.size();
        }
        s.attributes.push_back(bytes);
    }
}

}  // namespace

signature parse(std::string_view body, const char* container) {
    signature s;
    try {
        const der::element whole = der::read(body, 0, body.size());
        if (body.substr(whole.end).find_first_not_of('\0') != std::string_view::npos)
            throw tool::failure(std::string(container) + " has non-zero bytes after the signature");
        s.der = body.substr(0, whole.end);
        // A body of 104 bytes whose DER ends at 99 gives a padding of 5. The padding is only
        // counted: der leaves it out, so a rebuilt signature does not carry it over.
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

stamp_place stamp_place_of(const signature& s) {
    if (!s.ours) return stamp_place::none;
    return *s.ours + 1 == s.attributes.size() && s.padding == 0 ? stamp_place::last : stamp_place::elsewhere;
}

// Works from the innermost level outwards, since a header's own size depends on the length it
// states. With prefixes of 3 and 2 bytes around 10, the inner element is 2 + 12 = 14 bytes and the
// outer one 2 + 17 = 19.
std::size_t nested_size(const std::vector<level>& levels, std::size_t inner) {
    std::size_t size = inner;
    for (auto l = levels.rbegin(); l != levels.rend(); ++l) size = der::element_size(l->prefix.size() + size);
    return size;
}

// Two passes, because DER states a length before the content: lengths are found from the inside
// out, then headers are written from the outside in. The result is appended to out and must come
// to the size nested_size gives, since stamp chooses its filler by that.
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

// The prefixes carry versions, certificates, signed attributes and the signature value over byte
// for byte. Those of [0] and of the SignerInfos SET are empty, as each holds a single child.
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

void stamp(stamped& d, const signature& s, std::string_view record, std::string_view trailer, std::size_t multiple,
           std::size_t at_least) {
    // The [1] SET keeps every other attribute in its order; ours goes last.
    std::size_t longest = 0;
    for (std::size_t i = 0; i < s.attributes.size(); ++i) {
        // An empty optional compares unequal to every index, so nothing is skipped when there is
        // no old stamp.
        if (i == s.ours) continue;
        d.others.append(s.attributes[i]);
        longest = std::max(longest, s.attributes[i].size());
    }

    // Ours: SEQUENCE { OID, SET { OCTET STRING { record, filler zeros, trailer } } }.
    d.levels = outer_levels(s);
    // This level is a view of d.others, so the loop above must be finished first: a later append
    // could move the bytes. d must also be fresh, because others is appended to and not cleared.
    d.levels.push_back({tag_unauthenticated, d.others});
    const std::size_t ours_level = d.levels.size();
    d.levels.push_back({tag_sequence, our_type()});
    d.levels.push_back({tag_set, {}});
    d.levels.push_back({tag_octet_string, {}});
    // Our attribute's three levels alone, without the enclosing ones, since the SET order compares
    // complete attributes.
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
            // A tie counts as failure, so ours must sort strictly after each of the others.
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
    // Keeps high at a filler that sorts last and low above those known not to. With no other
    // attributes high starts at 1, the probe at 0 succeeds and no filler is needed for the order.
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
        // multiple must not be 0 here; stamp_signature refuses it beforehand, and a direct caller
        // of stamp has to do the same. If the size is 1003 and multiple is 8, five more zeros give
        // 1008, provided no length field grows on the way.
        if (size % multiple == 0 && size >= at_least) break;
        // Each filler byte adds at least one byte to the size, so at_least is reached within that
        // many steps; the rest is room to find a multiple past any jumps. The limit keeps the loop
        // from running forever.
        if (filler > low + at_least + multiple + 64)
            throw tool::failure("internal error: no filler gives the signature its size");
    }
    d.inner = value(filler);
    d.size = nested_size(d.levels, d.inner.size());
}

// The remaining attributes keep their order. An empty result makes put_nested end the SignerInfo
// at its signature value, so no empty [1] is written, which parse_der would reject.
std::string unstamped_inner(const signature& s) {
    std::string others;
    for (std::size_t i = 0; i < s.attributes.size(); ++i) {
        if (i != s.ours) others.append(s.attributes[i]);
    }
    std::string inner;
    if (!others.empty()) {
        der::put_header(inner, tag_unauthenticated, others.size());
        inner.append(others);
    }
    return inner;
}

stamp_place check_signature(std::string_view der) {
    const signature s = parse(der, "signature stream");
    return stamp_place_of(s);
}

std::string stamp_signature(std::string_view der, std::string_view record, std::string_view trailer,
                            std::size_t multiple, std::size_t at_least) {
    // Tested before any work because stamp takes the size modulo this number.
    if (multiple == 0) throw tool::failure("internal error: signature size must be a multiple of 0");
    const signature s = parse(der, "signature stream");
    stamped d;
    stamp(d, s, record, trailer, multiple, at_least);
    std::string out;
    put_nested(out, d.levels, d.inner);
    return out;
}

std::string unstamp_signature(std::string_view der) {
    const signature s = parse(der, "signature stream");
    if (!s.ours) throw tool::failure("signature holds no trailer attribute");
    std::string out;
    put_nested(out, outer_levels(s), unstamped_inner(s));
    return out;
}

std::string stamp_value(std::string_view der) {
    const signature s = parse(der, "signature stream");
    if (!s.ours) throw tool::failure("signature holds no trailer attribute");
    try {
        const std::string_view a = s.attributes[*s.ours];
        const der::element e = der::read(a, 0, a.size());
        // parse has already put this attribute through attribute_type, which demands exactly two
        // children, so parts[1] exists.
        const std::vector<der::element> parts = der::children(a, e);
        const der::element value = only_child(a, parts[1], "trailer attribute holds more than one value");
        if (value.tag != tag_octet_string) throw tool::failure("trailer attribute's value is not an OCTET STRING");
        // Returned as a copy without the OCTET STRING's header. The filler zeros are still in it,
        // so the caller has to tell record and trailer apart.
        return std::string(a.substr(value.content, value.length()));
    } catch (const der::malformed& e) {
        throw tool::failure(std::string("trailer attribute is not valid DER: ") + e.what());
    }
}

}  // namespace tool::signed_data
