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
static_assert(sizeof TRAILURL_PURCHASE_HOST - 1 + sizeof TRAILURL_ALLOWED_HOSTS - 1 <= format::settings_hosts_room,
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

bool render_box(const unsigned char* block, char (&box)[box_size], char (&allowed)[allowed_hosts_size],
                bool& right_to_left) {
    format::settings s;
    if (format::read_settings(block, s) != format::settings_fault::none) return false;

    // read_settings has checked the lengths: the caption and the text with
    // the marked host in place of "{host}" fit the box's room, and the list
    // the list's.
    right_to_left = false;
    if (s.texts_count == 0) {
        char* end = put(box, confirm_caption, sizeof "Vollversion erwerben");
        end = put(end, confirm_text_before, sizeof confirm_text_before - 1);
        end = put(end, s.purchase_host, s.purchase_host_length);
        put(end, confirm_text_after, sizeof confirm_text_after);
    } else {
        char language[2];
        const format::settings_texts t =
            format::texts_entry(s, format::choose_texts(s, platform::user_language(language) ? language : nullptr));
        right_to_left = format::is_right_to_left(t.language);
        format::render_texts(t, s.purchase_host, s.purchase_host_length, box);
    }

    const char* list = s.allowed_hosts;
    std::size_t list_length = s.allowed_hosts_length;
    if (list_length == 0) {
        std::size_t start = format::default_hosts_start(s.purchase_host, s.purchase_host_length);
        list = s.purchase_host + start;
        list_length = s.purchase_host_length - start;
    }
    put(allowed, list, list_length)[0] = '\0';
    return true;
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
    bool right_to_left = false;
    if (!render_box(block, box, allowed, right_to_left)) return;
    std::size_t length = std::strlen(url);
    if (format::check_allowed_host(url, length, allowed).fault != format::host_fault::none) return;
    // A launcher that holds the vendor's key opens only what the vendor
    // signed: a re-pointed address fails here even on an allowed host.
    if (public_key != nullptr && !is_signed_by(public_key, url, count)) return;

    const char* text = box + std::strlen(box) + 1;
    if (!platform::confirm(box, text, right_to_left)) return;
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
