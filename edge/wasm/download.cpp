// trailurl-tail.wasm's answer to a request for a copy, the format unit's
// download.h, so that the Worker answers Range and If-Range and makes the
// copy's ETag as the nginx module does:
//
//   tu_range_field()     address of 16384 bytes: the Range field's value
//   tu_if_range_field()  address of 16384 bytes: the If-Range field's value
//   tu_etag()            address of 36 bytes: the copy's ETag
//   tu_range(range_count, range_length, if_range_count, if_range_length,
//            size, etag_length)
//                        the answer for a copy of size bytes (an i64, a
//                        BigInt in JavaScript) with the ETag in tu_etag()
//                        (etag_length 0: none): tu_range_whole(),
//                        tu_range_part() or tu_range_unsatisfiable(); a
//                        field longer than its buffer is no range and no
//                        ETag (the whole copy)
//   tu_range_answer()    address of 2 uint64 that tu_range fills for a
//                        part: its first and last byte
//   tu_etag_capacity()   36, the room for an ETag
//   tu_validator()       address of 4096 bytes: the template's validator
//   tu_validator_capacity()  4096, its room
//   tu_strong(length)    1 when the validator's first length bytes are a
//                        strong ETag, else 0
//   tu_etag_message(validator_length, url_length, kind)
//                        writes the message hashed for the copy's ETag, of
//                        the validator, the URL in tu_url() and, for kind 1,
//                        the signature in tu_signature(), to
//                        tu_etag_message_buffer() and gives its length; 0 for
//                        a validator or URL longer than its buffer. kind:
//                        tu_copy_unsigned(), tu_copy_signed_in_link() or
//                        tu_copy_signed_per_request()
//   tu_etag_message_buffer()  address of the message
//   tu_etag_digest()     address of 32 bytes: the message's SHA-256
//   tu_copy_etag(kind)   writes the ETag for that digest to tu_etag() and
//                        gives its length
//   tu_field_capacity()  16384, the room of each field's buffer
//   tu_range_whole(), tu_range_part(), tu_range_unsatisfiable(),
//   tu_copy_unsigned(), tu_copy_signed_in_link(), tu_copy_signed_per_request()
//                        the codes above
//   tu_url_capacity()    4096, the most bytes of an address tu_tail takes
//   tu_hosts_capacity()  1024, the room for the hosts' list and its NUL
#include <stdint.h>

#include "format/download.h"
#include "buffers.h"

namespace {

constexpr size_t field_capacity = 16384;
constexpr size_t validator_capacity = 4096;

char range_field[field_capacity];
char if_range_field[field_capacity];
char etag[format::max_etag_size];
uint64_t range_part[2];
char validator[validator_capacity];
unsigned char etag_message[validator_capacity + 2 + 2 * format::etag_signature_size + format::url_capacity];
unsigned char etag_digest[32];

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

format::copy_signature kind_of(uint32_t kind) {
    return kind == uint32_t(format::copy_signature::in_link)       ? format::copy_signature::in_link
           : kind == uint32_t(format::copy_signature::per_request) ? format::copy_signature::per_request
                                                                   : format::copy_signature::none;
}

// A field as the unit reads it: one too long for its buffer is one that
// is no range and names no ETag.
format::header_field field(uint32_t count, const char* value, uint32_t length) {
    if (count == 0) return {0, nullptr, 0};
    if (length > field_capacity) return {2, nullptr, 0};
    return {count, value, length};
}

}  // namespace

extern "C" {

__attribute__((export_name("tu_range_field"))) uint32_t tu_range_field() { return address(range_field); }
__attribute__((export_name("tu_if_range_field"))) uint32_t tu_if_range_field() { return address(if_range_field); }
__attribute__((export_name("tu_etag"))) uint32_t tu_etag() { return address(etag); }
__attribute__((export_name("tu_range_answer"))) uint32_t tu_range_answer() { return address(range_part); }
__attribute__((export_name("tu_etag_capacity"))) uint32_t tu_etag_capacity() { return sizeof etag; }

__attribute__((export_name("tu_range"))) int32_t tu_range(uint32_t range_count, uint32_t range_length,
                                                          uint32_t if_range_count, uint32_t if_range_length,
                                                          uint64_t size, uint32_t etag_length) {
    if (etag_length > sizeof etag) etag_length = 0;
    const format::range_answer answer =
        format::answer_range(field(range_count, range_field, range_length),
                             field(if_range_count, if_range_field, if_range_length), size, etag, etag_length);
    range_part[0] = answer.first;
    range_part[1] = answer.last;
    return static_cast<int32_t>(answer.kind);
}

__attribute__((export_name("tu_validator"))) uint32_t tu_validator() { return address(validator); }

__attribute__((export_name("tu_validator_capacity"))) uint32_t tu_validator_capacity() {
    return validator_capacity;
}

__attribute__((export_name("tu_strong"))) int32_t tu_strong(uint32_t length) {
    return length <= sizeof validator && format::is_strong_etag(validator, length) ? 1 : 0;
}

__attribute__((export_name("tu_etag_message"))) uint32_t tu_etag_message(uint32_t validator_length,
                                                                        uint32_t url_length, uint32_t kind) {
    if (validator_length > sizeof validator || url_length > format::url_capacity) return 0;
    return static_cast<uint32_t>(format::etag_message(validator, validator_length, wasm_buffers::url, url_length,
                                                      wasm_buffers::signature, kind_of(kind), etag_message));
}

__attribute__((export_name("tu_etag_message_buffer"))) uint32_t tu_etag_message_buffer() {
    return address(etag_message);
}
__attribute__((export_name("tu_etag_digest"))) uint32_t tu_etag_digest() { return address(etag_digest); }

__attribute__((export_name("tu_copy_etag"))) uint32_t tu_copy_etag(uint32_t kind) {
    return static_cast<uint32_t>(format::copy_etag(etag_digest, kind_of(kind), etag));
}

__attribute__((export_name("tu_field_capacity"))) uint32_t tu_field_capacity() { return field_capacity; }
// The codes, so that callers name them rather than repeat them.
__attribute__((export_name("tu_range_whole"))) int32_t tu_range_whole() { return int32_t(format::range_kind::whole); }
__attribute__((export_name("tu_range_part"))) int32_t tu_range_part() { return int32_t(format::range_kind::part); }
__attribute__((export_name("tu_range_unsatisfiable"))) int32_t tu_range_unsatisfiable() {
    return int32_t(format::range_kind::unsatisfiable);
}
__attribute__((export_name("tu_copy_unsigned"))) uint32_t tu_copy_unsigned() {
    return uint32_t(format::copy_signature::none);
}
__attribute__((export_name("tu_copy_signed_in_link"))) uint32_t tu_copy_signed_in_link() {
    return uint32_t(format::copy_signature::in_link);
}
__attribute__((export_name("tu_copy_signed_per_request"))) uint32_t tu_copy_signed_per_request() {
    return uint32_t(format::copy_signature::per_request);
}

__attribute__((export_name("tu_url_capacity"))) uint32_t tu_url_capacity() { return format::url_capacity; }
__attribute__((export_name("tu_hosts_capacity"))) uint32_t tu_hosts_capacity() { return format::hosts_capacity; }

}  // extern "C"

static_assert(sizeof etag_message >= validator_capacity + 1 + 2 * format::etag_signature_size + 1 + format::url_capacity,
              "room for the longest message");
