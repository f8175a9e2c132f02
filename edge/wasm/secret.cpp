// trailurl-tail.wasm's reading of the secret file, the format unit's
// find_secret, so that the edge's JavaScript readers take a secret as the
// nginx module and trailurl-tool do:
//
//   tu_secret_file()    address of 65536 bytes (format::max_secret_file_size):
//                       the secret file's bytes
//   tu_secret(n)        0 for a secret in the file's first n bytes, else its
//                       fault: 1 empty, 2 not printable ASCII, -1 n above
//                       65536
//   tu_secret_span()    address of 3 uint32 that tu_secret fills: where the
//                       secret starts, its length, and the byte at fault
//   tu_secret_reason(f) address of the NUL-terminated reason for fault f
//   tu_secret_capacity()     65536
//   tu_secret_not_printable() 2, the fault that names a byte
#include <stdint.h>

#include "format/secret.h"

namespace {

unsigned char secret_file[format::max_secret_file_size];
uint32_t secret_span[3];

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

__attribute__((export_name("tu_secret_file"))) uint32_t tu_secret_file() { return address(secret_file); }
__attribute__((export_name("tu_secret_span"))) uint32_t tu_secret_span() { return address(secret_span); }

__attribute__((export_name("tu_secret"))) int32_t tu_secret(uint32_t n) {
    if (n > sizeof secret_file) return -1;
    const format::secret_span span = format::find_secret(secret_file, n);
    secret_span[0] = static_cast<uint32_t>(span.start);
    secret_span[1] = static_cast<uint32_t>(span.length);
    secret_span[2] = static_cast<uint32_t>(span.position);
    return static_cast<int32_t>(span.fault);
}

__attribute__((export_name("tu_secret_reason"))) uint32_t tu_secret_reason(int32_t fault) {
    return address(format::secret_reason(static_cast<format::secret_fault>(fault)));
}

__attribute__((export_name("tu_secret_capacity"))) uint32_t tu_secret_capacity() { return sizeof secret_file; }
__attribute__((export_name("tu_secret_not_printable"))) int32_t tu_secret_not_printable() {
    return static_cast<int32_t>(format::secret_fault::not_printable);
}

}  // extern "C"

static_assert(static_cast<int>(format::secret_fault::none) == 0 && static_cast<int>(format::secret_fault::empty) == 1 &&
                  static_cast<int>(format::secret_fault::not_printable) == 2,
              "the codes tu_secret gives");
