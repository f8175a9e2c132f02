// The room of the Windows box's UTF-16 buffer, which the start-up checks
// against the longest caption and text that the launcher renders.
#pragma once

#include <cstddef>

namespace platform {

// The box's caption and text as UTF-16, back to back with their NULs: one
// unit for each of their UTF-8 bytes.
constexpr std::size_t box_units = 3072;

}  // namespace platform
