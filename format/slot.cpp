#include "format/slot.h"

#include "format/address.h"
#include "format/bytes.h"
#include "format/trailer.h"

namespace format {

namespace {

constexpr char mark_text[] = "trailurl/slot/";  // 14 bytes, then the version and the flags
constexpr size_t mark_text_size = sizeof mark_text - 1;
constexpr unsigned char version = 1;
constexpr size_t url_size = max_url_length;

static_assert(mark_text_size + 2 == slot_mark_size, "the mark is its text, the version and the flags");
static_assert(slot_size <= tail_input_size, "the slot lies within the bytes an edge fetches");

// Where the parts of the slot begin, counted from its start.
constexpr size_t balance_at = slot_mark_size;
constexpr size_t url_at = balance_at + slot_balance_size;
constexpr size_t count_at = url_at + url_size;

// The slot's flags when `slot` (slot_size bytes) is one, else -1.
int slot_flags(const unsigned char* slot) {
    for (size_t i = 0; i < mark_text_size; ++i) {
        if (slot[i] != static_cast<unsigned char>(mark_text[i])) return -1;
    }
    if (slot[mark_text_size] != version) return -1;
    const unsigned char flags = slot[mark_text_size + 1];
    if ((flags & ~slot_balanced) != 0) return -1;
    unsigned char count[length_size];
    for (size_t i = 0; i < length_size; ++i) count[i] = slot[count_at + i];
    if (load_le32(count) != url_size) return -1;
    // Only a slot that extraction reads as a trailer: otherwise the file
    // carries no URL, and stamp and strip must treat it as any other file.
    if (!has_url_prefix(reinterpret_cast<const char*>(slot + url_at), url_size)) return -1;
    return flags;
}

size_t tail_size_for(int flags) {
    return (flags & slot_balanced) != 0 ? slot_size - balance_at : slot_size - url_at;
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
    for (size_t i = 0; i < mark_text_size; ++i) slot[i] = static_cast<unsigned char>(mark_text[i]);
    slot[mark_text_size] = version;
    slot[mark_text_size + 1] = flags;
    slot[balance_at] = slot[balance_at + 1] = 0;
    for (size_t i = 0; i < url_size; ++i) slot[url_at + i] = i < url_length ? static_cast<unsigned char>(url[i]) : 0;
    unsigned char count[length_size];
    store_le32(url_size, count);
    for (size_t i = 0; i < length_size; ++i) slot[count_at + i] = count[i];
}

size_t slot_tail_size(const unsigned char* end, size_t n) {
    if (n < slot_size) return 0;
    const int flags = slot_flags(end + n - slot_size);
    return flags < 0 ? 0 : tail_size_for(flags);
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
         unsigned char* out) {
    if (n < slot_size || n > tail_input_size) return too_few_bytes;
    const unsigned char* slot = end + n - slot_size;
    const int flags = slot_flags(slot);
    if (flags < 0) return not_a_template;

    const int refused = check_url(url, url_length, allowed_hosts).result;
    if (refused != 0) return refused;

    const size_t k = tail_size_for(flags);
    unsigned char* copy_url = out + k - (slot_size - url_at);
    for (size_t i = 0; i < url_size; ++i) copy_url[i] = i < url_length ? static_cast<unsigned char>(url[i]) : 0;
    for (size_t i = 0; i < length_size; ++i) copy_url[url_size + i] = slot[count_at + i];

    if ((flags & slot_balanced) != 0) {
        // The file's size is even, so a byte's file offset has the parity
        // of its distance from the end; the balance's first byte is 265
        // from the end: odd, the high byte of its word.
        const bool balance_odd = ((slot_size - balance_at) & 1) != 0;
        const bool url_odd = ((slot_size - url_at) & 1) != 0;
        // What the balance and the URL add in the template must be what
        // they add in the copy.
        const uint32_t before =
            (word_sum(slot + balance_at, slot_balance_size, balance_odd) + word_sum(slot + url_at, url_size, url_odd)) %
            0xFFFF;
        const uint32_t url_sum = word_sum(copy_url, url_size, url_odd);
        const uint32_t balance = (before + 0xFFFF - url_sum) % 0xFFFF;
        const unsigned char high = static_cast<unsigned char>(balance >> 8);
        const unsigned char low = static_cast<unsigned char>(balance & 0xFF);
        out[0] = balance_odd ? high : low;
        out[1] = balance_odd ? low : high;
    }
    return static_cast<int>(k);
}

}  // namespace format
