#include <cstdint>
#include <cstring>

#include "format/bytes.h"
#include "format/trailer.h"
#include "platform/launcher_os.h"
#include "launcher/modes.h"

namespace launcher {

bool read_trailer(const char* source_path, char (&url)[buffer_size]) {
    platform::file f = platform::open_source(source_path);
    if (f == platform::no_file) return false;

    std::int64_t length_position = platform::seek_from_end(f, -std::int64_t(format::length_size));
    if (length_position == platform::seek_error) {
        platform::close_file(f);
        return false;
    }

    unsigned char length_bytes[format::length_size];
    if (platform::read_bytes(f, length_bytes, int(sizeof length_bytes)) != int(sizeof length_bytes)) {
        platform::close_file(f);
        return false;
    }
    std::uint32_t length = format::load_le32(length_bytes);

    if (!format::length_is_acceptable(length) || !format::url_lies_inside(std::uint64_t(length_position), length)) {
        platform::close_file(f);
        return false;
    }

    // From the start, relative to where the count was found: a file that
    // grows meanwhile must not lend the old count to bytes at its new end.
    if (platform::seek_from_start(f, length_position - std::int64_t(length)) == platform::seek_error) {
        platform::close_file(f);
        return false;
    }

    // A source that shrank since the positioning, or a failing device, gives
    // fewer bytes than the trailer promised: no URL then.
    if (platform::read_bytes(f, url, int(length)) != int(length)) {
        platform::close_file(f);
        return false;
    }
    platform::close_file(f);

    url[length] = '\0';
    return format::has_url_prefix(url, length);
}

bool write_url_file(const char* target_path, const char* url) {
    char temp_name[platform::temp_name_size];
    platform::file f = platform::create_beside(target_path, temp_name);
    if (f == platform::no_file) return false;

    int count = int(std::strlen(url)) + 1;
    if (platform::write_bytes(f, url, count) != count) {
        platform::close_file(f);
        platform::discard(target_path, temp_name);
        return false;
    }

    if (!platform::commit(f)) {
        platform::discard(target_path, temp_name);
        return false;
    }

    if (!platform::replace(target_path, temp_name)) {
        platform::discard(target_path, temp_name);
        return false;
    }
    return true;
}

void extract(const char* source_path, const char* target_path) {
    char url[buffer_size];
    if (!read_trailer(source_path, url)) return;
    write_url_file(target_path, url);
}

}  // namespace launcher
