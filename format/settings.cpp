#include "format/settings.h"

#include "format/address.h"

namespace format {

namespace {

size_t load16(const unsigned char* bytes) { return size_t(bytes[0]) | size_t(bytes[1]) << 8; }

void store16(unsigned char* bytes, size_t value) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

// The ISO 639-1 codes, two letters each, in order.
constexpr char language_codes[] =
    "aaabaeafakamanarasavayazbabebgbhbibmbnbobrbscacechcocrcscucvcydadedvdzeeeleneoeseteufafffifjfofrfygagdglgn"
    "gugvhahehihohrhthuhyhziaidieigiiikioisitiujajvkakgkikjkkklkmknkokrkskukvkwkylalblglilnloltlulvmgmhmimkmlmn"
    "mrmsmtmynanbndnengnlnnnonrnvnyocojomorospapiplpsptqurmrnrorurwsascsdsesgsiskslsmsnsosqsrssstsusvswtatetgth"
    "titktltntotrtstttwtyugukuruzvevivowawoxhyiyozazhzu";

// Where an entry's fields lie, from its first byte: the language code (2
// bytes), then c and t.
constexpr size_t entry_caption_length_at = 2;
constexpr size_t entry_text_length_at = 4;

// The languages written from right to left that have ISO 639-1 codes.
constexpr char right_to_left_languages[] = "ardvfahepssduguryi";

// The UTF-8 of the marks that render_texts puts around the host.
constexpr size_t mark_size = 3;
constexpr char left_to_right_mark[] = "\xE2\x80\x8E";          // U+200E
constexpr char right_to_left_mark[] = "\xE2\x80\x8F";          // U+200F
constexpr char left_to_right_embedding[] = "\xE2\x80\xAA";     // U+202A
constexpr char pop_directional_formatting[] = "\xE2\x80\xAC";  // U+202C
static_assert(4 * mark_size == host_marks_size, "the marks that box_room counts");

// Copies `length` bytes of `from` to `to` and gives the byte after them.
char* copy(char* to, const char* from, size_t length) {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
    return to + length;
}

// Decodes the UTF-8 sequence at `text[at]` (of `length` bytes in all) into
// `c` and gives its length, or 0 when it is not a well-formed sequence.
size_t decode(const char* text, size_t length, size_t at, unsigned long& c) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text) + at;
    unsigned long lead = p[0];
    size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
             : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    if (n == 0 || n > length - at) return 0;
    c = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

// Checks what a caption and a text share: UTF-8, no control character, no
// bidirectional control; braces are the caller's.
text_check check_characters(const char* text, size_t length) {
    for (size_t at = 0; at < length;) {
        unsigned long c = 0;
        size_t n = decode(text, length, at, c);
        if (n == 0) return {text_fault::utf8, at};
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return {text_fault::control, at};
        if (c == 0x2028 || c == 0x2029) return {text_fault::line_break, at};
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return {text_fault::bidi, at};
        at += n;
    }
    return {text_fault::none, 0};
}

// What continues a host name, as a host name reads it: a letter, digit or
// '-' (ASCII, or their fullwidth forms U+FF21 to U+FF3A, U+FF41 to U+FF5A,
// U+FF10 to U+FF19 and U+FF0D), or a full stop ('.', or U+3002, U+FF0E or
// U+FF61, which host names take as '.').
enum class name_part { none, letter, dot };

constexpr size_t wide_size = 3;  // the UTF-8 of each wide form above

name_part ascii_part(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
        return name_part::letter;
    }
    return c == '.' ? name_part::dot : name_part::none;
}

name_part wide_part(const char* p) {
    const unsigned char a = p[0], b = p[1], c = p[2];
    if (a == 0xE3) return b == 0x80 && c == 0x82 ? name_part::dot : name_part::none;
    if (a != 0xEF) return name_part::none;
    if (b == 0xBC) {
        if (c == 0x8E) return name_part::dot;
        return c == 0x8D || (c >= 0x90 && c <= 0x99) || (c >= 0xA1 && c <= 0xBA) ? name_part::letter : name_part::none;
    }
    if (b == 0xBD) {
        if (c == 0xA1) return name_part::dot;
        return c >= 0x81 && c <= 0x9A ? name_part::letter : name_part::none;
    }
    return name_part::none;
}

// The part of a host name that ends at `text[end - 1]`, and its length in
// `size`.
name_part part_before(const char* text, size_t end, size_t& size) {
    size = 1;
    const name_part ascii = end > 0 ? ascii_part(text[end - 1]) : name_part::none;
    if (ascii != name_part::none) return ascii;
    size = wide_size;
    return end >= wide_size ? wide_part(text + end - wide_size) : name_part::none;
}

// The part of a host name that begins at `text[at]` (of `length`), and its
// length in `size`.
name_part part_at(const char* text, size_t length, size_t at, size_t& size) {
    size = 1;
    if (at >= length) return name_part::none;
    const name_part ascii = ascii_part(text[at]);
    if (ascii != name_part::none) return ascii;
    size = wide_size;
    return length - at >= wide_size ? wide_part(text + at) : name_part::none;
}

// Whether `c` shows as nothing between two characters: the soft hyphen,
// the joiners and marks of direction, the variation selectors and the like.
// A host name drops or never shows them, so that what stands beyond them
// reads as touching {host}.
constexpr unsigned short invisible_ranges[] = {0xAD,   0xAD,   0x34F,  0x34F,  0x61C,  0x61C,  0x180E, 0x180E,
                                               0x200B, 0x200F, 0x2060, 0x2064, 0xFE00, 0xFE0F, 0xFEFF, 0xFEFF};

bool is_invisible(unsigned long c) {
    for (size_t i = 0; i < sizeof invisible_ranges / sizeof invisible_ranges[0]; i += 2) {
        if (c >= invisible_ranges[i] && c <= invisible_ranges[i + 1]) return true;
    }
    return false;
}

// The first byte at or after `at` that is not of an invisible character.
size_t skip_invisible(const char* text, size_t length, size_t at) {
    unsigned long c = 0;
    for (size_t n; at < length && (n = decode(text, length, at, c)) != 0 && is_invisible(c);) at += n;
    return at;
}

// The end of the text before `end` without the invisible characters there
// (each of which takes two or three bytes).
size_t skip_invisible_before(const char* text, size_t end) {
    for (size_t n = 2; n <= 3 && n <= end;) {
        unsigned long c = 0;
        if (decode(text, end, end - n, c) == n && is_invisible(c)) {
            end -= n;
            n = 2;
        } else {
            ++n;
        }
    }
    return end;
}

bool is_placeholder_at(const char* text, size_t length, size_t at) {
    if (length - at < host_placeholder_size) return false;
    for (size_t i = 0; i < host_placeholder_size; ++i) {
        if (text[at + i] != host_placeholder[i]) return false;
    }
    return true;
}

}  // namespace

text_check check_utf8(const char* text, size_t length) {
    for (size_t at = 0; at < length;) {
        unsigned long c = 0;
        const size_t n = decode(text, length, at, c);
        if (n == 0) return {text_fault::utf8, at};
        at += n;
    }
    return {text_fault::none, 0};
}

size_t decode_utf8(const char* text, size_t length, size_t at, unsigned long& c) {
    return decode(text, length, at, c);
}

text_check check_caption(const char* caption, size_t length) {
    if (length == 0) return {text_fault::empty, 0};
    text_check check = check_characters(caption, length);
    if (check.fault != text_fault::none) return check;
    for (size_t i = 0; i < length; ++i) {
        if (caption[i] == '{' || caption[i] == '}') return {text_fault::placeholder, i};
    }
    return {text_fault::none, 0};
}

text_check check_box_text(const char* text, size_t length) {
    text_check check = check_characters(text, length);
    if (check.fault != text_fault::none) return check;
    size_t found = length, brace = length;
    for (size_t i = 0; i < length; ++i) {
        if (is_placeholder_at(text, length, i)) {
            if (found != length) return {text_fault::host_twice, i};
            found = i;
            i += host_placeholder_size - 1;
        } else if ((text[i] == '{' || text[i] == '}') && brace == length) {
            brace = i;
        }
    }
    if (found == length) return {text_fault::no_host, length};
    if (brace != length) return {text_fault::placeholder, brace};
    // The box must not read as naming a longer host than the purchase host:
    // "shop.{host}", "{host}.evil.example", "{host}-shop", and the same in
    // the wide forms that a host name reads as those.
    // What shows as nothing between them is looked past.
    size_t size = 0;
    const size_t before = skip_invisible_before(text, found);
    if (part_before(text, before, size) != name_part::none) return {text_fault::glued_host, before - size};
    const size_t after = skip_invisible(text, length, found + host_placeholder_size);
    const name_part next = part_at(text, length, after, size);
    if (next == name_part::letter ||
        (next == name_part::dot &&
         part_at(text, length, skip_invisible(text, length, after + size), size) == name_part::letter)) {
        return {text_fault::glued_host, after};
    }
    return {text_fault::none, 0};
}

bool is_language_code(const char* code) {
    for (size_t i = 0; i + 1 < sizeof language_codes; i += 2) {
        if (language_codes[i] == code[0] && language_codes[i + 1] == code[1]) return true;
    }
    return false;
}

bool is_settings_host_list(const char* list, size_t length) {
    if (length == 1 && list[0] == '*') return true;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && list[i] != ',') continue;
        // An entry ends here: a comma or the end. An empty one (a list that
        // begins or ends with a comma, or two commas) is refused, except for
        // the empty list itself.
        if (length != 0 && !is_plain_host(list + start, i - start)) return false;
        start = i + 1;
    }
    return true;
}

size_t default_hosts_start(const char* host, size_t length) {
    if (length < 4 || host[3] != '.') return 0;
    for (size_t i = 0; i < 3; ++i) {
        if (host[i] != 'w' && host[i] != 'W') return 0;
    }
    return 4;
}

settings_fault read_settings(const unsigned char* block, settings& out) {
    for (size_t i = 0; i < settings_mark_text_size; ++i) {
        if (block[i] != static_cast<unsigned char>(settings_mark_text[i])) return settings_fault::no_mark;
    }
    const unsigned char version = block[settings_version_at];
    const size_t size = settings_block_size(version);
    if (size == 0) return settings_fault::version;
    const size_t header = version == settings_version ? settings_header_size : settings_v1_header_size;
    const size_t host_length = load16(block + settings_host_length_at);
    const size_t list_length = load16(block + settings_list_length_at);
    if (host_length == 0 || host_length > max_purchase_host_length) return settings_fault::host_length;
    if (host_length + list_length > settings_hosts_room) return settings_fault::lists_length;

    size_t count = 0, fallback = 0;
    const unsigned char* key = nullptr;
    if (version == settings_version) {
        const unsigned char kind = block[settings_key_kind_at];
        if (kind > static_cast<unsigned char>(key_kind::ecdsa_p256)) return settings_fault::key_kind;
        if (kind == static_cast<unsigned char>(key_kind::ecdsa_p256)) {
            key = block + settings_public_key_at;
        } else {
            for (size_t i = settings_public_key_at; i < settings_header_size; ++i) {
                if (block[i] != 0) return settings_fault::key;
            }
        }
        if (block[settings_reserved_at] != 0) return settings_fault::reserved;
        count = block[settings_texts_count_at];
        fallback = block[settings_fallback_at];
        if (count == 0 ? fallback != 0 : fallback >= count) return settings_fault::fallback;
    }

    const char* host = reinterpret_cast<const char*>(block + header);
    const char* list = host + host_length;
    if (!is_plain_host(host, host_length)) return settings_fault::purchase_host;
    if (!is_settings_host_list(list, list_length)) return settings_fault::allowed_hosts;

    // The entries, each checked, and no code twice: one bit per pair of
    // letters.
    const size_t entries = header + host_length + list_length;
    size_t at = entries;
    unsigned char seen[(26 * 26 + 7) / 8] = {};
    for (size_t i = 0; i < count; ++i) {
        if (size - at < texts_entry_header_size) return settings_fault::entries_length;
        const char* code = reinterpret_cast<const char*>(block + at);
        const size_t caption_length = load16(block + at + entry_caption_length_at),
                     text_length = load16(block + at + entry_text_length_at);
        at += texts_entry_header_size;
        if (caption_length > size - at || text_length > size - at - caption_length) {
            return settings_fault::entries_length;
        }
        if (code[0] < 'a' || code[0] > 'z' || code[1] < 'a' || code[1] > 'z' || !is_language_code(code)) {
            return settings_fault::language;
        }
        const size_t bit = size_t(code[0] - 'a') * 26 + size_t(code[1] - 'a');
        if (seen[bit / 8] & (1u << bit % 8)) return settings_fault::same_language;
        seen[bit / 8] = static_cast<unsigned char>(seen[bit / 8] | 1u << bit % 8);
        const char* caption = reinterpret_cast<const char*>(block + at);
        if (check_caption(caption, caption_length).fault != text_fault::none) return settings_fault::caption;
        if (check_box_text(caption + caption_length, text_length).fault != text_fault::none) {
            return settings_fault::text;
        }
        at += caption_length + text_length;
    }
    for (size_t i = at; i < size; ++i) {
        if (block[i] != 0) return settings_fault::padding;
    }
    out = {host, host_length, list, list_length, version, key, count, fallback, block + entries};
    return settings_fault::none;
}

settings_texts texts_entry(const settings& s, size_t index) {
    const unsigned char* at = s.entries;
    for (;;) {
        const size_t caption_length = load16(at + entry_caption_length_at),
                     text_length = load16(at + entry_text_length_at);
        if (index-- == 0) {
            const char* caption = reinterpret_cast<const char*>(at + texts_entry_header_size);
            return {reinterpret_cast<const char*>(at), caption, caption_length, caption + caption_length, text_length};
        }
        at += texts_entry_header_size + caption_length + text_length;
    }
}

bool is_right_to_left(const char* code) {
    for (size_t i = 0; i + 1 < sizeof right_to_left_languages; i += 2) {
        if (right_to_left_languages[i] == code[0] && right_to_left_languages[i + 1] == code[1]) return true;
    }
    return false;
}

void render_texts(const settings_texts& t, const char* host, size_t host_length, char* box) {
    const char* outer = is_right_to_left(t.language) ? right_to_left_mark : left_to_right_mark;
    char* end = copy(box, t.caption, t.caption_length);
    *end++ = '\0';
    size_t at = 0;
    while (!is_placeholder_at(t.text, t.text_length, at)) ++at;
    end = copy(end, t.text, at);
    end = copy(end, outer, mark_size);
    end = copy(end, left_to_right_embedding, mark_size);
    end = copy(end, host, host_length);
    end = copy(end, pop_directional_formatting, mark_size);
    end = copy(end, outer, mark_size);
    at += host_placeholder_size;
    copy(end, t.text + at, t.text_length - at)[0] = '\0';
}

size_t choose_texts(const settings& s, const char* code) {
    if (code != nullptr) {
        for (size_t i = 0; i < s.texts_count; ++i) {
            const settings_texts t = texts_entry(s, i);
            if (t.language[0] == code[0] && t.language[1] == code[1]) return i;
        }
    }
    return s.fallback;
}

bool add_texts(settings_block& block, const settings_texts* texts, size_t count, size_t fallback) {
    size_t at = settings_header_size + load16(block.bytes + settings_host_length_at) +
                load16(block.bytes + settings_list_length_at);
    size_t need = 0;
    for (size_t i = 0; i < count; ++i) need += texts_entry_header_size + texts[i].caption_length + texts[i].text_length;
    if (count > max_texts_count || need > settings_size - at) return false;
    block.bytes[settings_texts_count_at] = static_cast<unsigned char>(count);
    block.bytes[settings_fallback_at] = static_cast<unsigned char>(fallback);
    for (size_t i = 0; i < count; ++i) {
        const settings_texts& t = texts[i];
        block.bytes[at] = static_cast<unsigned char>(t.language[0]);
        block.bytes[at + 1] = static_cast<unsigned char>(t.language[1]);
        store16(block.bytes + at + entry_caption_length_at, t.caption_length);
        store16(block.bytes + at + entry_text_length_at, t.text_length);
        at += texts_entry_header_size;
        for (size_t j = 0; j < t.caption_length; ++j) block.bytes[at++] = static_cast<unsigned char>(t.caption[j]);
        for (size_t j = 0; j < t.text_length; ++j) block.bytes[at++] = static_cast<unsigned char>(t.text[j]);
    }
    return true;
}

void set_public_key(settings_block& block, const unsigned char* key) {
    block.bytes[settings_key_kind_at] = static_cast<unsigned char>(key == nullptr ? key_kind::none : key_kind::ecdsa_p256);
    for (size_t i = 0; i < public_key_size; ++i) block.bytes[settings_public_key_at + i] = key == nullptr ? 0 : key[i];
}

}  // namespace format
