// The buffers of trailurl-tail.wasm that more than one of its files reads:
// the address that tu_url() gives, the signature that tu_signature() gives
// and the template's end that tu_template_tail() gives, all defined in
// tail.cpp.
#pragma once

#include "format/download.h"
#include "format/signed_url.h"
#include "format/slot.h"

namespace wasm_buffers {

extern char url[format::url_capacity];
extern unsigned char signature[format::signature_size];
extern unsigned char template_tail[format::tail_input_size];

}  // namespace wasm_buffers
