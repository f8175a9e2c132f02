#include <cstring>

#include "format/address.h"
#include "platform/launcher_os.h"
#include "launcher/modes.h"

#ifndef TRAILURL_PURCHASE_HOST
#error "the build sets TRAILURL_PURCHASE_HOST, the host name that the confirmation box names"
#endif
#ifndef TRAILURL_ALLOWED_HOSTS
#error "the build sets TRAILURL_ALLOWED_HOSTS, the hosts whose pages OK may open"
#endif

namespace launcher {

const char confirm_caption[] = "Vollversion erwerben";
const char confirm_text[] =
    "Wenn Sie auf \"OK\" klicken, werden Sie zur Seite " TRAILURL_PURCHASE_HOST " weitergeleitet.";
const char allowed_hosts[] = TRAILURL_ALLOWED_HOSTS;

void redirect(const char* url_file_path) {
    char url[buffer_size];
    platform::file f = platform::open_source(url_file_path);
    if (f == platform::no_file) return;
    int count = platform::read_bytes(f, url, int(buffer_size));
    platform::close_file(f);

    // Only a web address reaches the desktop: a URL file that names a
    // program or a document must not turn the click on OK into running it.
    if (!format::is_web_address(url, count)) return;

    // The box names one site: OK opens pages of that site (and of those the
    // build adds) only, whatever a trailer outside the signature was made
    // to say.
    std::size_t length = std::strlen(url);
    if (format::check_allowed_host(url, length, allowed_hosts).fault != format::host_fault::none) return;

    if (!platform::confirm(confirm_caption, confirm_text)) return;
    platform::open_url(url);
}

}  // namespace launcher
