#include <cstdint>
#include <cstring>

#include "format/bytes.h"
#include "format/signed_url.h"
#include "format/trailer.h"
#include "platform/launcher_os.h"
#include "launcher/modes.h"

namespace launcher {

bool read_trailer(const char* source_path, char (&url)[buffer_size], unsigned char (&record)[record_size],
                  bool& has_record) {
    has_record = false;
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

    // The URL bytes and, in the same read, up to two records' worth of bytes
    // before them, where a signature record lies (and a second one must
    // not). From the start, relative to where the count was found: a file
    // that grows meanwhile must not lend the old count to bytes at its new
    // end.
    const std::int64_t url_position = length_position - std::int64_t(length);
    const int before = url_position < std::int64_t(2 * record_size) ? int(url_position) : int(2 * record_size);
    if (platform::seek_from_start(f, url_position - before) == platform::seek_error) {
        platform::close_file(f);
        return false;
    }

    // A source that shrank since the positioning, or a failing device, gives
    // fewer bytes than the trailer promised: no URL then.
    unsigned char bytes[2 * record_size + format::max_url_length];
    const int count = before + int(length);
    if (platform::read_bytes(f, bytes, count) != count) {
        platform::close_file(f);
        return false;
    }
    platform::close_file(f);

    std::memcpy(url, bytes + before, length);
    url[length] = '\0';
    if (!format::has_url_prefix(url, length)) return false;

    const unsigned char* signature = format::find_trailer_signature(bytes, std::size_t(before));
    if (signature != nullptr) {
        std::memcpy(record, signature - format::signature_mark_size, record_size);
        has_record = true;
    }
    return true;
}

bool write_url_file(const char* target_path, const char* url, const unsigned char* record) {
    char temp_name[platform::temp_name_size];
    platform::file f = platform::create_beside(target_path, temp_name);
    if (f == platform::no_file) return false;

    int count = int(std::strlen(url)) + 1;
    if (platform::write_bytes(f, url, count) != count ||
        (record != nullptr && platform::write_bytes(f, record, int(record_size)) != int(record_size))) {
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
    unsigned char record[record_size];
    bool has_record;
    if (!read_trailer(source_path, url, record, has_record)) return;
    write_url_file(target_path, url, has_record ? record : nullptr);
}

}  // namespace launcher
