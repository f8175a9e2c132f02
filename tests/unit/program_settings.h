// What the program's own settings block gives redirect mode: the box's text
// and the hosts that OK may open, for the tests that hold the mode to them.
#pragma once

#include <string>

#include "launcher/modes.h"

namespace program_settings {

struct taken {
    bool ok;
    std::string text;
    std::string allowed;
    std::string caption;
    bool right_to_left;
};

inline taken take(const unsigned char* block) {
    char box[launcher::box_size];
    char allowed[launcher::allowed_hosts_size];
    bool right_to_left = false;
    if (!launcher::render_box(block, box, allowed, right_to_left)) return {false, "", "", "", false};
    return {true, box + std::string(box).size() + 1, allowed, box, right_to_left};
}

// The hosts of the program's block, as a list that check_allowed_host takes.
inline const std::string& allowed_hosts() {
    static const std::string list = take(launcher::settings.bytes).allowed;
    return list;
}

inline const std::string& confirm_text() {
    static const std::string text = take(launcher::settings.bytes).text;
    return text;
}

}  // namespace program_settings
