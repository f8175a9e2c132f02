#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "url/url.h"

namespace url {

bool read_trailer(const char* source_path, char (&url)[buffer_size]) {
    platform::file f = platform::open_source(source_path);
    if (f == platform::file_error) return false;

    if (platform::seek_from_end(f, -4) == platform::file_error) {
        platform::close(f);
        return false;
    }

    unsigned char length_bytes[4];
    if (platform::read(f, length_bytes, 4) != 4) {
        platform::close(f);
        return false;
    }
    std::uint32_t length = std::uint32_t(length_bytes[0]) | std::uint32_t(length_bytes[1]) << 8 |
                           std::uint32_t(length_bytes[2]) << 16 | std::uint32_t(length_bytes[3]) << 24;

    if (length >= buffer_size) {
        platform::close(f);
        return false;
    }

    if (platform::seek_from_end(f, -std::int64_t(length) - 4) == platform::file_error) {
        platform::close(f);
        return false;
    }

    // A source that shrank since the positioning, or a failing device, gives
    // fewer bytes than the trailer promised: no URL then.
    if (platform::read(f, url, int(length)) != int(length)) {
        platform::close(f);
        return false;
    }
    platform::close(f);

    url[length] = '\0';
    return std::strncmp(url, "http", 4) == 0;
}

bool write_url_file(const char* target_path, const char* url) {
    char temp_path[platform::temp_path_size];
    platform::file f = platform::create_beside(target_path, temp_path);
    if (f == platform::file_error) return false;

    int count = int(std::strlen(url)) + 1;
    if (platform::write(f, url, count) != count) {
        platform::close(f);
        platform::remove(temp_path);
        return false;
    }

    if (!platform::commit(f)) {
        platform::remove(temp_path);
        return false;
    }

    if (!platform::replace(temp_path, target_path)) {
        platform::remove(temp_path);
        return false;
    }
    return true;
}

void extract(const char* source_path, const char* target_path) {
    char url[buffer_size];
    if (!read_trailer(source_path, url)) return;
    write_url_file(target_path, url);
}

}  // namespace url
