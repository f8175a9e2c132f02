#include "tool/formats/texts_file.h"

#include <cstdio>
#include <optional>
#include <string>

#include "format/settings.h"
#include "tool/error.h"

namespace tool::texts_file {

namespace {

[[noreturn]] void refuse(std::size_t line, const std::string& reason) {
    throw failure("line " + std::to_string(line) + ": " + reason);
}

std::string_view trim(std::string_view s) {
    const std::size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

// The character at `at` in `value` (where a check found it, so the start of
// a well-formed sequence), as U+XXXX.
std::string character_at(std::string_view value, std::size_t at) {
    unsigned long c = 0;
    format::decode_utf8(value.data(), value.size(), at, c);
    char name[16];
    std::snprintf(name, sizeof name, "U+%04lX", c);
    return name;
}

// The character at `at` in `value` in quotes, named as U+XXXX as well when
// it is not ASCII.
std::string glued_character(std::string_view value, std::size_t at) {
    unsigned long c = 0;
    const std::size_t n = format::decode_utf8(value.data(), value.size(), at, c);
    const std::string quoted = "'" + std::string(value.substr(at, n)) + "'";
    return c < 0x80 ? quoted : quoted + " (" + character_at(value, at) + ")";
}

// Why the caption's or the text's value does not check, in the user's words.
std::string describe(format::text_check check, std::string_view what, std::string_view value) {
    const std::string where = " at byte " + std::to_string(check.position + 1) + " of the " + std::string(what);
    switch (check.fault) {
        case format::text_fault::none:
            break;
        case format::text_fault::empty:
            return "the " + std::string(what) + " is empty";
        case format::text_fault::utf8:
            return "not UTF-8" + where;
        case format::text_fault::control:
            return "a control character (" + character_at(value, check.position) + ")" + where +
                   ": the box shows one line of plain text";
        case format::text_fault::bidi:
            return "a bidirectional control (" + character_at(value, check.position) + ")" + where +
                   ": it can make the box show a host other than the one OK opens";
        case format::text_fault::line_break:
            return "a line break (" + character_at(value, check.position) + ")" + where +
                   ": the box shows one line of plain text";
        case format::text_fault::glued_host:
            return glued_character(value, check.position) + where +
                   " continues the host name at {host}: the box would name a host other than the one OK opens";
        case format::text_fault::no_host:
            return "the text has no {host}: the box must name the site that OK opens";
        case format::text_fault::host_twice:
            return "the text has {host} more than once" + where;
        case format::text_fault::placeholder:
            return what == "caption"
                       ? "a brace" + where + ": the caption takes no placeholder"
                       : "a brace" + where + ": {host} is the only placeholder, and it is filled in once";
    }
    return "";
}

struct section {
    launcher_settings::box_texts entry;
    std::size_t line = 0;
    std::size_t caption_line = 0, text_line = 0;
};

}  // namespace

texts parse(std::string_view file, std::size_t room) {
    if (file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
    std::vector<section> sections;
    std::optional<std::string> fallback;
    std::size_t fallback_line = 0, number = 0;

    while (!file.empty()) {
        ++number;
        const std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        // The whole line must be UTF-8, comments too.
        const format::text_check characters = format::check_utf8(line.data(), line.size());
        if (characters.fault != format::text_fault::none) {
            refuse(number, "not UTF-8 at byte " + std::to_string(characters.position + 1) + " of the line");
        }
        const std::string_view content = trim(line);
        if (content.empty() || content[0] == '#') continue;

        if (content.front() == '[') {
            if (content.back() != ']') refuse(number, "a section's name must end in ']': [en]");
            const std::string code(trim(content.substr(1, content.size() - 2)));
            if (code.size() != 2 || !format::is_language_code(code.data())) {
                refuse(number, "unknown language code '" + code +
                                   "': a section is named by an ISO 639-1 code in lowercase letters, such as "
                                   "[en], [fr], [ja]");
            }
            for (const section& s : sections) {
                if (s.entry.language == code) {
                    refuse(number, "a second [" + code + "] section (the first is on line " +
                                       std::to_string(s.line) + ")");
                }
            }
            if (sections.size() == format::max_texts_count) {
                refuse(number, "more than " + std::to_string(format::max_texts_count) + " languages");
            }
            sections.push_back({{code, "", ""}, number, 0, 0});
            continue;
        }

        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos) {
            refuse(number, "neither a setting (name = value), a [language] section, a comment nor a blank line");
        }
        const std::string_view name = trim(content.substr(0, equals));
        const std::string_view value = trim(content.substr(equals + 1));
        if (name == "fallback") {
            if (!sections.empty()) refuse(number, "fallback = comes before the first section");
            if (fallback) refuse(number, "a second fallback (the first is on line " + std::to_string(fallback_line) + ")");
            fallback = std::string(value);
            fallback_line = number;
        } else if (name == "caption" || name == "text") {
            if (sections.empty()) refuse(number, std::string(name) + " = belongs in a [language] section");
            section& s = sections.back();
            std::size_t& seen = name == "caption" ? s.caption_line : s.text_line;
            if (seen != 0) {
                refuse(number, "a second " + std::string(name) + " in [" + s.entry.language +
                                   "] (the first is on line " + std::to_string(seen) + ")");
            }
            const format::text_check check = name == "caption" ? format::check_caption(value.data(), value.size())
                                                               : format::check_box_text(value.data(), value.size());
            if (check.fault != format::text_fault::none) refuse(number, describe(check, name, value));
            (name == "caption" ? s.entry.caption : s.entry.text) = std::string(value);
            seen = number;
        } else {
            refuse(number, "unknown setting '" + std::string(name) +
                               "': a section takes caption = and text =, and fallback = comes before them");
        }
    }

    if (sections.empty()) throw failure("no [language] section: the file gives no texts");
    texts result;
    std::size_t used = 0;
    for (const section& s : sections) {
        if (s.caption_line == 0) refuse(s.line, "the [" + s.entry.language + "] section has no caption =");
        if (s.text_line == 0) refuse(s.line, "the [" + s.entry.language + "] section has no text =");
        used += format::texts_entry_header_size + s.entry.caption.size() + s.entry.text.size();
        if (used > room) {
            refuse(s.line, "the texts up to [" + s.entry.language + "] take " + std::to_string(used) +
                               " bytes; the settings block has room for " + std::to_string(room) +
                               " beside the purchase host and the allowed hosts (each language takes 6 more than "
                               "its caption and text)");
        }
        if (fallback && *fallback == s.entry.language) result.fallback = result.entries.size();
        result.entries.push_back(s.entry);
    }
    if (fallback && sections[result.fallback].entry.language != *fallback) {
        refuse(fallback_line, "fallback = " + *fallback + " names no section");
    }
    return result;
}

}  // namespace tool::texts_file
