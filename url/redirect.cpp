#include "format/trailer.h"
#include "platform/platform.h"
#include "url/url.h"

#ifndef TRAILURL_PURCHASE_HOST
#error "the build sets TRAILURL_PURCHASE_HOST, the host name that the confirmation box names"
#endif

namespace url {

const char confirm_caption[] = "Vollversion erwerben";
const char confirm_text[] =
    "Wenn Sie auf \"OK\" klicken, werden Sie zur Seite " TRAILURL_PURCHASE_HOST " weitergeleitet.";

void redirect(const char* url_file_path) {
    char url[buffer_size];
    platform::file f = platform::open_source(url_file_path);
    if (f == platform::no_file) return;
    int count = platform::read_bytes(f, url, int(buffer_size));
    platform::close_file(f);

    // Only a web address reaches the desktop: a URL file that names a
    // program or a document must not turn the click on OK into running it.
    if (!format::is_web_address(url, count)) return;

    if (!platform::confirm(confirm_caption, confirm_text)) return;
    platform::open_url(url);
}

}  // namespace url
