#include <cstring>

#include "platform/platform.h"
#include "url/url.h"

#ifndef TRAILURL_PURCHASE_HOST
#error "the build sets TRAILURL_PURCHASE_HOST, the host name that the confirmation box names"
#endif

namespace url {

const char confirm_caption[] = "Vollversion erwerben";
const char confirm_text[] =
    "Wenn Sie auf \"OK\" klicken, werden Sie zur Seite " TRAILURL_PURCHASE_HOST " weitergeleitet.";

static bool is_safe_url_byte(unsigned char c) {
    if (c < 0x21 || c > 0x7E) return false;
    return std::strchr("\"<>\\^`{|}", c) == nullptr;
}

bool is_web_address(const char* bytes, int count) {
    const void* nul = count > 0 ? std::memchr(bytes, '\0', std::size_t(count)) : nullptr;
    if (nul == nullptr) return false;

    std::size_t rest;
    if (std::strncmp(bytes, "http://", 7) == 0) {
        rest = 7;
    } else if (std::strncmp(bytes, "https://", 8) == 0) {
        rest = 8;
    } else {
        return false;
    }
    if (bytes[rest] == '\0') return false;

    for (const char* p = bytes; *p != '\0'; ++p) {
        if (!is_safe_url_byte(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

void redirect(const char* url_file_path) {
    char url[buffer_size];
    platform::file f = platform::open_source(url_file_path);
    if (f == platform::file_error) return;
    int count = platform::read(f, url, int(buffer_size));
    platform::close(f);

    // Only a web address reaches the desktop: a URL file that names a
    // program or a document must not turn the click on OK into running it.
    if (!is_web_address(url, count)) return;

    if (!platform::confirm(confirm_caption, confirm_text)) return;
    platform::open_url(url);
}

}  // namespace url
