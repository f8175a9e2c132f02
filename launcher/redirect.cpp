#include <cstring>

#include "format/address.h"
#include "format/signed_url.h"
#include "platform/launcher_os.h"
#include "launcher/modes.h"

#ifndef TRAILURL_PURCHASE_HOST
#error "the build sets TRAILURL_PURCHASE_HOST, the host name that the confirmation box names"
#endif
#ifndef TRAILURL_ALLOWED_HOSTS
#error "the build sets TRAILURL_ALLOWED_HOSTS, the hosts whose pages OK may open (empty: the default)"
#endif

namespace launcher {

// The program's settings block, as the build's settings give it. It lies in
// the read-only data, where trailurl-tool finds it by its mark. Defined here,
// beside its one reader, so that the x64 build reaches it directly rather
// than through an address that the loader must relocate.
static_assert(sizeof TRAILURL_PURCHASE_HOST - 1 <= format::max_purchase_host_length,
              "TRAILURL_PURCHASE_HOST is too long for the settings block");
static_assert(sizeof TRAILURL_PURCHASE_HOST - 1 + sizeof TRAILURL_ALLOWED_HOSTS - 1 <= format::settings_text_room,
              "TRAILURL_PURCHASE_HOST and TRAILURL_ALLOWED_HOSTS are too long for the settings block");

constexpr format::settings_block settings =
    format::encode_settings(TRAILURL_PURCHASE_HOST, sizeof TRAILURL_PURCHASE_HOST - 1, TRAILURL_ALLOWED_HOSTS,
                            sizeof TRAILURL_ALLOWED_HOSTS - 1);

const char confirm_caption[] = "Vollversion erwerben";
static_assert(sizeof confirm_caption == sizeof "Vollversion erwerben", "the caption that box_size counts");

namespace {

// Copies `length` bytes of `from` to `to` and gives the byte after them.
char* put(char* to, const char* from, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    return to + length;
}

}  // namespace

const unsigned char* signing_key(const unsigned char* block) {
    format::settings s;
    if (format::read_settings(block, s) != format::settings_fault::none) return nullptr;
    return s.public_key;
}

namespace {

// The languages written from right to left that have ISO 639-1 codes.
constexpr char right_to_left_languages[] = "ardvfahepssduguryi";

bool is_right_to_left(const char* code) {
    for (std::size_t i = 0; i + 1 < sizeof right_to_left_languages; i += 2) {
        if (right_to_left_languages[i] == code[0] && right_to_left_languages[i + 1] == code[1]) return true;
    }
    return false;
}

}  // namespace

box_texts take_settings(const unsigned char* block, char (&box)[box_size], char (&allowed)[allowed_hosts_size]) {
    format::settings s;
    if (format::read_settings(block, s) != format::settings_fault::none) return box_texts::none;

    // read_settings has checked the lengths: the caption and the text with
    // the host in place of "{host}" fit the box's room, and the list the
    // list's.
    box_texts kind = box_texts::built_in;
    if (s.texts_count == 0) {
        char* end = put(box, confirm_caption, sizeof "Vollversion erwerben");
        end = put(end, confirm_text_before, sizeof confirm_text_before - 1);
        end = put(end, s.purchase_host, s.purchase_host_length);
        put(end, confirm_text_after, sizeof confirm_text_after);
    } else {
        char language[2];
        const format::settings_texts t =
            format::texts_entry(s, format::choose_texts(s, platform::user_language(language) ? language : nullptr));
        kind = is_right_to_left(t.language) ? box_texts::vendor_right_to_left : box_texts::vendor;
        char* end = put(box, t.caption, t.caption_length);
        *end++ = '\0';
        // The text holds "{host}" once: the host goes in its place.
        std::size_t at = 0;
        while (std::memcmp(t.text + at, format::host_placeholder, format::host_placeholder_size) != 0) ++at;
        end = put(end, t.text, at);
        end = put(end, s.purchase_host, s.purchase_host_length);
        at += format::host_placeholder_size;
        put(end, t.text + at, t.text_length - at)[0] = '\0';
    }

    const char* list = s.allowed_hosts;
    std::size_t list_length = s.allowed_hosts_length;
    if (list_length == 0) {
        std::size_t start = format::default_hosts_start(s.purchase_host, s.purchase_host_length);
        list = s.purchase_host + start;
        list_length = s.purchase_host_length - start;
    }
    put(allowed, list, list_length)[0] = '\0';
    return kind;
}

bool is_signed_by(const unsigned char* public_key, const char* file, int count) {
    if (count <= 0) return false;
    const unsigned char* signature =
        format::find_url_file_signature(reinterpret_cast<const unsigned char*>(file), std::size_t(count));
    if (signature == nullptr) return false;
    unsigned char message[format::max_signed_message_size];
    const std::size_t length = format::signed_message(file, std::strlen(file), message);
    return length != 0 && platform::verify_signature(public_key, message, length, signature);
}

void redirect_with(const unsigned char* block, const char* url_file_path) {
    // With a key the URL file is the URL, its NUL and a signature record;
    // one byte more shows whether anything follows the record.
    const unsigned char* public_key = signing_key(block);
    char url[format::url_file_read_size];
    platform::file f = platform::open_source(url_file_path);
    if (f == platform::no_file) return;
    int count = platform::read_bytes(f, url, public_key != nullptr ? int(sizeof url) : int(buffer_size));
    platform::close_file(f);

    // Only a web address reaches the desktop: a URL file that names a
    // program or a document must not turn the click on OK into running it.
    if (!format::is_web_address(url, count < int(buffer_size) ? count : int(buffer_size))) return;

    // The box names one site: OK opens pages of that site (and of those the
    // settings add) only, whatever a trailer outside the signature was made
    // to say. Settings that do not check promise nothing.
    char box[box_size];
    char allowed[allowed_hosts_size];
    const box_texts kind = take_settings(block, box, allowed);
    if (kind == box_texts::none) return;
    std::size_t length = std::strlen(url);
    if (format::check_allowed_host(url, length, allowed).fault != format::host_fault::none) return;
    // A launcher that holds the vendor's key opens only what the vendor
    // signed: a re-pointed address fails here even on an allowed host.
    if (public_key != nullptr && !is_signed_by(public_key, url, count)) return;

    // The built-in texts through the box of old; the vendor's, in any
    // script, through the one that takes UTF-8.
    const char* text = box + std::strlen(box) + 1;
    if (kind == box_texts::built_in ? !platform::confirm(box, text)
                                    : !platform::confirm_utf8(box, text, kind == box_texts::vendor_right_to_left)) {
        return;
    }
    platform::open_url(url);
}

void redirect(const char* url_file_path) {
    // The block is data that trailurl-tool rewrites in the built program:
    // the compiler must read it as it is in the file, never fold in the
    // value it was built with.
    const unsigned char* block = settings.bytes;
    __asm__("" : "+r"(block));
    redirect_with(block, url_file_path);
}

}  // namespace launcher
