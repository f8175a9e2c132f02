// trailurl-tail.wasm: the format unit's tail function for an edge server.
// The module imports nothing and exports its memory and these functions:
//
//   tu_template_tail()  address of 512 bytes: the template's last n bytes
//   tu_url()            address of 4096 bytes: the URL's bytes
//   tu_allowed_hosts()  address of 1024 bytes: a NUL-terminated host list
//                       as stamp --allowed-hosts takes it; empty: no list
//   tu_out()            address of 512 bytes: the copy's last K bytes
//   tu_tail(n, length)  K > 0, or one of the result codes below
//   tu_signature()      address of 64 bytes: the copy's signature (r, s)
//   tu_signed_tail(n, length)  tu_tail, with the signature in tu_signature()
//                       for a signed template (a template of version 1
//                       ignores it)
//   tu_message()        address of 281 bytes: the message to sign
//   tu_signed_message(length)  writes the message signed for the URL in
//                       tu_url() (its first length bytes) to tu_message()
//                       and gives its length, or 0 for a URL of more than
//                       259 bytes
//   tu_check(length)    0 when tu_tail would take the URL in tu_url() with
//                       the list in tu_allowed_hosts(), else the result code
//                       it would give (address refused, host not allowed)
//   tu_verdict()        address of 3 uint32 that tu_check fills: the index of
//                       the byte at fault (for a host not allowed, where the
//                       host starts), and where the host part starts and ends
//                       (0 and 0 when the address rule refuses the URL)
//
// and the result codes, so that callers name them rather than repeat them:
//
//   tu_not_a_template()    -1: not a template's end
//   tu_address_refused()   -2: the address rule refuses the URL
//   tu_host_not_allowed()  -3: its host is not allowed
//   tu_too_few_bytes()     -4: n is too small for the slot (or above 512)
//   tu_signature_missing() -5: a signed template, and tu_tail was called
//                              (tu_signed_tail takes the signature)
#include <stdint.h>

#include "buffers.h"
#include "format/download.h"
#include "format/signed_url.h"
#include "format/slot.h"
#include "format/trailer.h"

namespace wasm_buffers {

char url[format::url_capacity];
unsigned char signature[format::signature_size];
unsigned char template_tail[format::tail_input_size];

}  // namespace wasm_buffers

using wasm_buffers::signature;
using wasm_buffers::template_tail;
using wasm_buffers::url;

namespace {

char allowed_hosts[format::hosts_capacity];
unsigned char out[512];
uint32_t verdict[3];
unsigned char message[format::max_signed_message_size];

static_assert(sizeof template_tail == format::tail_input_size, "the caller writes at most this much");
static_assert(sizeof out >= format::max_tail_size, "room for any tail");

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

__attribute__((export_name("tu_template_tail"))) uint32_t tu_template_tail() { return address(template_tail); }
__attribute__((export_name("tu_url"))) uint32_t tu_url() { return address(url); }
__attribute__((export_name("tu_allowed_hosts"))) uint32_t tu_allowed_hosts() { return address(allowed_hosts); }
__attribute__((export_name("tu_out"))) uint32_t tu_out() { return address(out); }

static int32_t copy_tail(uint32_t n, uint32_t url_length, const unsigned char* with) {
    if (n > sizeof template_tail) return format::too_few_bytes;
    // A longer URL is refused like any the address rule refuses; the list
    // ends within its buffer whatever the caller wrote.
    if (url_length > sizeof url) return format::address_refused;
    allowed_hosts[sizeof allowed_hosts - 1] = '\0';
    return format::tail(template_tail, n, url, url_length, allowed_hosts, out, with);
}

__attribute__((export_name("tu_tail"))) int32_t tu_tail(uint32_t n, uint32_t url_length) {
    return copy_tail(n, url_length, nullptr);
}

__attribute__((export_name("tu_signed_tail"))) int32_t tu_signed_tail(uint32_t n, uint32_t url_length) {
    return copy_tail(n, url_length, signature);
}

__attribute__((export_name("tu_signature"))) uint32_t tu_signature() { return address(signature); }
__attribute__((export_name("tu_message"))) uint32_t tu_message() { return address(message); }

__attribute__((export_name("tu_signed_message"))) uint32_t tu_signed_message(uint32_t url_length) {
    if (url_length > format::max_url_length) return 0;
    return static_cast<uint32_t>(format::signed_message(url, url_length, message));
}

__attribute__((export_name("tu_verdict"))) uint32_t tu_verdict() { return address(verdict); }

__attribute__((export_name("tu_check"))) int32_t tu_check(uint32_t url_length) {
    if (url_length > sizeof url) {
        verdict[0] = format::max_url_length;
        verdict[1] = verdict[2] = 0;
        return format::address_refused;
    }
    allowed_hosts[sizeof allowed_hosts - 1] = '\0';
    const format::url_verdict v = format::check_url(url, url_length, allowed_hosts);
    verdict[0] = static_cast<uint32_t>(v.position);
    verdict[1] = static_cast<uint32_t>(v.host_start);
    verdict[2] = static_cast<uint32_t>(v.host_end);
    return v.result;
}

__attribute__((export_name("tu_not_a_template"))) int32_t tu_not_a_template() { return format::not_a_template; }
__attribute__((export_name("tu_address_refused"))) int32_t tu_address_refused() { return format::address_refused; }
__attribute__((export_name("tu_host_not_allowed"))) int32_t tu_host_not_allowed() { return format::host_not_allowed; }
__attribute__((export_name("tu_too_few_bytes"))) int32_t tu_too_few_bytes() { return format::too_few_bytes; }
__attribute__((export_name("tu_signature_missing"))) int32_t tu_signature_missing() {
    return format::signature_missing;
}

}  // extern "C"
