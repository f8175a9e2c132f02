// The buffers of trailurl-tail.wasm that more than one of its files reads:
// the address that tu_url() gives and the signature that tu_signature()
// gives, both defined in tail.cpp.
#pragma once

#include "format/download.h"
#include "format/signed_url.h"

namespace wasm_buffers {

extern char url[format::url_capacity];
extern unsigned char signature[format::signature_size];

}  // namespace wasm_buffers
