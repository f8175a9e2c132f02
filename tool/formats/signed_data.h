// All that trailurl-tool knows of PKCS#7 SignedData, which a signed PE keeps
// in its certificate table and an MSI package in a stream of its own.
//
// A trailer lives inside the signature's own data: as the value of an
// unauthenticated attribute of the SignerInfo, which the signature does not
// cover. That attribute is the last element of the SignerInfo's last SET,
// which makes its value's last bytes the last bytes of the PKCS#7 blob, and
// with the container's layout the file's last bytes, so that the launcher
// reads it like any other trailer.
//
// Every function works on byte buffers the caller has read; none does I/O.
// Each failed check throws tool::failure with one precise reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/formats/der.h"

namespace tool::signed_data {

// The largest signature the tool reads into memory, with what holds it (a
// certificate table, a signature stream).
constexpr std::uint32_t max_size = 16u << 20;

// The object identifier of the attribute that carries the trailer: a
// UUID-derived arc, which needs no registration.
extern const char stamp_oid[];  // "2.25.257981426019307366475499045401086960429"

// Where a stamp stands in a signature.
enum class stamp_place {
    none,       // no attribute of ours
    last,       // ours, and the last bytes of the signature: the launcher reads it
    elsewhere,  // ours, but no longer last (the file was signed or timestamped again)
};

// A signature taken apart along the path that leads to the SignerInfo's
// unauthenticated attributes: ContentInfo, its [0], SignedData, the
// SignerInfos SET, the one SignerInfo, its [1] SET. Each of these must be
// the last element of the one before, so that whatever ends the [1] SET ends
// the DER. Offsets are into `der`.
struct signature {
    std::string_view der;  // the PKCS#7 blob, without what holds it or padding
    std::size_t padding = 0;
    der::element content_info, explicit_content, signed_data, signer_infos, signer_info;
    std::size_t unauthenticated_start = 0;     // where [1] starts, or would start, inside signer_info
    std::vector<std::string_view> attributes;  // the [1] SET's elements, in order
    std::optional<std::size_t> ours;           // the index of our attribute among them
};

// Takes apart `body`: the DER of a ContentInfo holding SignedData with
// exactly one SignerInfo, every length inside its container, then nothing
// but zero bytes. `container` names what holds it in the reasons. The
// result points into `body`.
signature parse(std::string_view body, const char* container);

// Where the stamp stands in `s`: last only when ours is the last attribute
// and no padding follows the DER.
stamp_place stamp_place_of(const signature& s);

// One enclosing element on the way to the part that changes: its tag, and
// the content before the next (inner) level or the innermost bytes.
struct level {
    unsigned char tag;
    std::string_view prefix;
};

// The size of the nest of `levels` around `inner` bytes.
std::size_t nested_size(const std::vector<level>& levels, std::size_t inner);

// Writes the nest of `levels` around `inner`, every length in its shortest form.
void put_nested(std::string& out, const std::vector<level>& levels, std::string_view inner);

// The levels from the ContentInfo down to the SignerInfo, whose content is
// cut where its [1] starts.
std::vector<level> outer_levels(const signature& s);

// A signature with our attribute put last: the nest of levels and the
// innermost bytes, and the DER's size.
struct stamped {
    std::string others;  // the other attributes, which one level points into
    stamped() = default;
    stamped(const stamped&) = delete;
    stamped& operator=(const stamped&) = delete;
    std::vector<level> levels;
    std::string inner;
    std::size_t size = 0;
};

// Our attribute in place of any old one, its value `record`, filler zeros and
// `trailer`; the filler makes it sort last in its SET (DER order) and the
// DER's size a multiple of `multiple` and at least `at_least`.
// `d` is filled in place, since its levels point into its own bytes.
void stamp(stamped& d, const signature& s, std::string_view record, std::string_view trailer, std::size_t multiple,
           std::size_t at_least);

// What goes inside the SignerInfo's outer levels once our attribute is
// taken out, wherever it stands: the [1] SET without it, or nothing when it
// was all the SET held.
std::string unstamped_inner(const signature& s);

// A signature on its own, as an MSI package keeps it in a stream: `der` is a
// ContentInfo as parse() takes it. check_signature tells where a stamp
// stands.
stamp_place check_signature(std::string_view der);

// `der` (check_signature must accept it) with our attribute in place of any
// old one: its value is `record`, filler zeros and `trailer`, in that order,
// and it sorts last in its SET. The filler makes the result a multiple of
// `multiple` bytes long and at least `at_least`. No padding follows.
std::string stamp_signature(std::string_view der, std::string_view record, std::string_view trailer,
                            std::size_t multiple, std::size_t at_least);

// The value of our attribute in `der` (record, filler, trailer). Throws when
// there is none.
std::string stamp_value(std::string_view der);

// `der` without our attribute, wherever it stands in its SET (and without
// the SET when ours was all it held), every enclosing length in its shortest
// form: the signature as it was before stamp_signature, when that was DER
// without an attribute of ours. Throws when there is none.
std::string unstamp_signature(std::string_view der);

}  // namespace tool::signed_data
