// trailurl-tail.wasm's reading of the vendor's signing key file, the format
// unit's read_private_key, so that the Worker and sign-link.mjs take a key
// as the nginx module and trailurl-tool do, and the signed template's own
// record, which a server holding the key checks against it:
//
//   tu_key_file()       address of 65536 bytes (format::max_key_file_size):
//                       the key file's bytes
//   tu_key(n)           0 for a private key in the file's first n bytes,
//                       else its fault (n above 65536 is one)
//   tu_key_parts()      address of 96 bytes that tu_key fills: d, then the
//                       public point X, Y (32 bytes each, big-endian)
//   tu_key_clear()      zeros the file's bytes and the key's parts
//   tu_key_reason(f)    address of the NUL-terminated reason for fault f
//   tu_key_capacity()   65536
//   tu_template_signature(n)  for a signed template whose last n bytes are
//                       in tu_template_tail(): writes its URL to tu_url()
//                       and its record's signature to tu_signature() and
//                       gives the URL's length + 1; 0 for any other end
#include <stdint.h>

#include "buffers.h"
#include "format/key_file.h"
#include "format/slot.h"

namespace {

char key_file[format::max_key_file_size];
unsigned char key_parts[format::key_scalar_size + format::key_point_size];

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void clear(void* bytes, size_t n) {
    volatile unsigned char* p = static_cast<unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace

extern "C" {

__attribute__((export_name("tu_key_file"))) uint32_t tu_key_file() { return address(key_file); }
__attribute__((export_name("tu_key_parts"))) uint32_t tu_key_parts() { return address(key_parts); }
__attribute__((export_name("tu_key_capacity"))) uint32_t tu_key_capacity() { return sizeof key_file; }

__attribute__((export_name("tu_key"))) int32_t tu_key(uint32_t n) {
    if (n > sizeof key_file) return static_cast<int32_t>(format::key_fault::file_too_large);
    format::key_pair key;
    const format::key_fault fault = format::read_private_key(key_file, n, key);
    for (size_t i = 0; i < format::key_scalar_size; ++i) key_parts[i] = key.d[i];
    for (size_t i = 0; i < format::key_point_size; ++i) key_parts[format::key_scalar_size + i] = key.point[i];
    clear(key.d, sizeof key.d);
    return static_cast<int32_t>(fault);
}

__attribute__((export_name("tu_key_clear"))) void tu_key_clear() {
    clear(key_file, sizeof key_file);
    clear(key_parts, sizeof key_parts);
}

__attribute__((export_name("tu_key_reason"))) uint32_t tu_key_reason(int32_t fault) {
    return address(format::key_reason(static_cast<format::key_fault>(fault)));
}

__attribute__((export_name("tu_template_signature"))) uint32_t tu_template_signature(uint32_t n) {
    if (n > sizeof wasm_buffers::template_tail) return 0;
    const char* url = nullptr;
    size_t url_length = 0;
    const unsigned char* signature = format::template_signature(wasm_buffers::template_tail, n, &url, &url_length);
    if (signature == nullptr) return 0;
    for (size_t i = 0; i < url_length; ++i) wasm_buffers::url[i] = url[i];
    for (size_t i = 0; i < format::signature_size; ++i) wasm_buffers::signature[i] = signature[i];
    return static_cast<uint32_t>(url_length + 1);
}

}  // extern "C"

static_assert(static_cast<int>(format::key_fault::none) == 0, "the code tu_key gives for a key it takes");
