#include "format/slot.h"

#include "format/address.h"
#include "format/bytes.h"
#include "format/trailer.h"

namespace format {

namespace {

constexpr char mark_text[] = "trailurl/slot/";  // 14 bytes, then the version and the flags
constexpr size_t mark_text_size = sizeof mark_text - 1;
constexpr unsigned char plain_version = 1;
constexpr unsigned char signed_version = 2;
constexpr size_t url_size = max_url_length;

static_assert(mark_text_size + 2 == slot_mark_size, "the mark is its text, the version and the flags");
static_assert(signed_slot_size <= tail_input_size, "the slot lies within the bytes an edge fetches");
static_assert(signed_slot_size - slot_mark_size <= max_tail_size, "room for the longest tail");

// Where the parts of a slot begin, counted from its start; a slot of
// version 1 has no record, and its URL follows the balance.
constexpr size_t balance_at = slot_mark_size;
constexpr size_t record_at = balance_at + slot_balance_size;

// A slot found at the end of a file: where it starts and what it is.
struct found_slot {
    const unsigned char* start;  // nullptr: none
    bool is_signed;
    unsigned char flags;
};

constexpr size_t size_of(bool is_signed) { return is_signed ? signed_slot_size : slot_size; }
constexpr size_t url_at(bool is_signed) { return record_at + (is_signed ? signature_record_size : 0); }

// Whether `slot` (size_of(is_signed) bytes) is a slot of that version, and
// its flags in `flags`.
bool is_slot(const unsigned char* slot, bool is_signed, unsigned char& flags) {
    for (size_t i = 0; i < mark_text_size; ++i) {
        if (slot[i] != static_cast<unsigned char>(mark_text[i])) return false;
    }
    if (slot[mark_text_size] != (is_signed ? signed_version : plain_version)) return false;
    flags = slot[mark_text_size + 1];
    if ((flags & ~slot_balanced) != 0) return false;
    const size_t url = url_at(is_signed);
    if (load_le32(slot + url + url_size) != url_size) return false;
    // Only a slot that extraction reads as a trailer: otherwise the file
    // carries no URL, and stamp and strip must treat it as any other file.
    if (!has_url_prefix(reinterpret_cast<const char*>(slot + url), url_size)) return false;
    return !is_signed || find_signature(slot + record_at) != nullptr;
}

// The slot that the last `n` bytes at `end` end with. The signed slot is
// looked for first: for its last 281 bytes to read as a slot of version 1,
// that slot's mark would have to stand among the signature's bytes.
found_slot find_slot(const unsigned char* end, size_t n) {
    unsigned char flags = 0;
    if (n >= signed_slot_size && is_slot(end + n - signed_slot_size, true, flags)) {
        return {end + n - signed_slot_size, true, flags};
    }
    if (n >= slot_size && is_slot(end + n - slot_size, false, flags)) return {end + n - slot_size, false, flags};
    return {nullptr, false, 0};
}

size_t tail_size_for(const found_slot& slot) {
    return size_of(slot.is_signed) - ((slot.flags & slot_balanced) != 0 ? balance_at : record_at);
}

void put_url(const char* url, size_t url_length, unsigned char* to) {
    for (size_t i = 0; i < url_size; ++i) to[i] = i < url_length ? static_cast<unsigned char>(url[i]) : 0;
    store_le32(url_size, to + url_size);
}

void put_mark(bool is_signed, unsigned char flags, unsigned char* slot) {
    for (size_t i = 0; i < mark_text_size; ++i) slot[i] = static_cast<unsigned char>(mark_text[i]);
    slot[mark_text_size] = is_signed ? signed_version : plain_version;
    slot[mark_text_size + 1] = flags;
    slot[balance_at] = slot[balance_at + 1] = 0;
}

}  // namespace

uint32_t word_sum(const unsigned char* bytes, size_t count, bool odd) {
    uint32_t low = 0, high = 0;
    for (size_t i = 0; i < count; ++i) {
        if (((i & 1) != 0) != odd)
            high += bytes[i];
        else
            low += bytes[i];
    }
    // At most 2^24 bytes of 255 each: no overflow before the reduction.
    return (low + (high % 0xFFFF) * 256) % 0xFFFF;
}

void encode_slot(const char* url, size_t url_length, unsigned char flags, unsigned char (&slot)[slot_size]) {
    put_mark(false, flags, slot);
    put_url(url, url_length, slot + url_at(false));
}

void encode_signed_slot(const char* url, size_t url_length, unsigned char flags, const unsigned char* signature,
                        unsigned char (&slot)[signed_slot_size]) {
    put_mark(true, flags, slot);
    unsigned char record[signature_record_size];
    encode_signature_record(signature, record);
    for (size_t i = 0; i < signature_record_size; ++i) slot[record_at + i] = record[i];
    put_url(url, url_length, slot + url_at(true));
}

size_t slot_tail_size(const unsigned char* end, size_t n) {
    const found_slot slot = find_slot(end, n);
    return slot.start == nullptr ? 0 : tail_size_for(slot);
}

size_t slot_length(const unsigned char* end, size_t n) {
    const found_slot slot = find_slot(end, n);
    return slot.start == nullptr ? 0 : size_of(slot.is_signed);
}

url_verdict check_url(const char* url, size_t url_length, const char* allowed_hosts) {
    if (url_length > url_size) return {address_refused, url_size, 0, 0};
    const address_check address = check_web_address(url, url_length);
    if (address.fault != address_fault::none) return {address_refused, address.position, 0, 0};
    if (allowed_hosts[0] == '\0') {
        const host_part host = find_host_part(url, url_length);
        return {0, host.start, host.start, host.end};
    }
    const host_check host = check_allowed_host(url, url_length, allowed_hosts);
    return {host.fault == host_fault::none ? 0 : int{host_not_allowed}, host.position, host.host.start, host.host.end};
}

int tail(const unsigned char* end, size_t n, const char* url, size_t url_length, const char* allowed_hosts,
         unsigned char* out, const unsigned char* signature) {
    if (n < slot_size || n > tail_input_size) return too_few_bytes;
    const found_slot slot = find_slot(end, n);
    if (slot.start == nullptr) return not_a_template;

    const int refused = check_url(url, url_length, allowed_hosts).result;
    if (refused != 0) return refused;
    if (slot.is_signed && signature == nullptr) return signature_missing;

    // The copy's slot after the balance (the record, the URL and the
    // count), and before it the balance when it is kept; the rest of the
    // slot is the template's.
    const size_t size = size_of(slot.is_signed);
    const size_t k = tail_size_for(slot);
    const size_t rest = size - record_at - length_size;  // the record and the URL
    unsigned char* copy = out + k - (size - record_at);
    if (slot.is_signed) {
        unsigned char record[signature_record_size];
        encode_signature_record(signature, record);
        for (size_t i = 0; i < signature_record_size; ++i) copy[i] = record[i];
    }
    put_url(url, url_length, copy + url_at(slot.is_signed) - record_at);

    if ((slot.flags & slot_balanced) != 0) {
        // The file's size is even, so a byte's file offset has the parity
        // of its distance from the end; the balance's first byte is 265 (or
        // 345) from the end: odd, the high byte of its word.
        const bool balance_odd = ((size - balance_at) & 1) != 0;
        const bool rest_odd = ((size - record_at) & 1) != 0;
        // What the balance, the record and the URL add in the template must
        // be what they add in the copy.
        const uint32_t before = (word_sum(slot.start + balance_at, slot_balance_size, balance_odd) +
                                 word_sum(slot.start + record_at, rest, rest_odd)) %
                                0xFFFF;
        const uint32_t after = word_sum(copy, rest, rest_odd);
        const uint32_t balance = (before + 0xFFFF - after) % 0xFFFF;
        const unsigned char high = static_cast<unsigned char>(balance >> 8);
        const unsigned char low = static_cast<unsigned char>(balance & 0xFF);
        out[0] = balance_odd ? high : low;
        out[1] = balance_odd ? low : high;
    }
    return static_cast<int>(k);
}

const unsigned char* template_signature(const unsigned char* end, size_t n, const char** url, size_t* url_length) {
    const found_slot slot = find_slot(end, n);
    if (slot.start == nullptr || !slot.is_signed) return nullptr;
    const unsigned char* at = slot.start + url_at(true);
    size_t length = 0;
    while (length < url_size && at[length] != 0) ++length;
    *url = reinterpret_cast<const char*>(at);
    *url_length = length;
    return find_signature(slot.start + record_at);
}

}  // namespace format
