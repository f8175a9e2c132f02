#include "format/signed_url.h"

namespace format {

namespace {

constexpr char mark_text[] = "trailurl/sig/";  // 13 bytes, then the version, the algorithm and 0x00
constexpr size_t mark_text_size = sizeof mark_text - 1;
constexpr unsigned char version = 1;
constexpr unsigned char ecdsa_p256_sha256 = 1;
constexpr char message_prefix[] = "trailurl/signed-url/1\n";

static_assert(mark_text_size + 3 == signature_mark_size, "the mark is its text, the version, the algorithm, 0x00");
static_assert(sizeof message_prefix - 1 == signed_message_prefix_size, "the prefix is 22 bytes");

bool is_record(const unsigned char* record) {
    for (size_t i = 0; i < mark_text_size; ++i) {
        if (record[i] != static_cast<unsigned char>(mark_text[i])) return false;
    }
    return record[mark_text_size] == version && record[mark_text_size + 1] == ecdsa_p256_sha256 &&
           record[mark_text_size + 2] == 0;
}

}  // namespace

void encode_signature_record(const unsigned char* signature, unsigned char (&record)[signature_record_size]) {
    for (size_t i = 0; i < mark_text_size; ++i) record[i] = static_cast<unsigned char>(mark_text[i]);
    record[mark_text_size] = version;
    record[mark_text_size + 1] = ecdsa_p256_sha256;
    record[mark_text_size + 2] = 0;
    for (size_t i = 0; i < signature_size; ++i) record[signature_mark_size + i] = signature[i];
}

const unsigned char* find_signature(const unsigned char* record) {
    return is_record(record) ? record + signature_mark_size : nullptr;
}

size_t signed_message(const char* url, size_t url_length, unsigned char* out) {
    if (url_length > max_signed_message_size - signed_message_prefix_size) return 0;
    for (size_t i = 0; i < signed_message_prefix_size; ++i) out[i] = static_cast<unsigned char>(message_prefix[i]);
    for (size_t i = 0; i < url_length; ++i) out[signed_message_prefix_size + i] = static_cast<unsigned char>(url[i]);
    return signed_message_prefix_size + url_length;
}

const unsigned char* find_trailer_signature(const unsigned char* before, size_t n) {
    if (n < signature_record_size) return nullptr;
    const unsigned char* record = before + n - signature_record_size;
    if (!is_record(record)) return nullptr;
    if (n >= 2 * signature_record_size && is_record(record - signature_record_size)) return nullptr;
    return record + signature_mark_size;
}

const unsigned char* find_url_file_signature(const unsigned char* file, size_t n) {
    size_t k = 0;
    while (k < n && k < 260 && file[k] != 0) ++k;
    if (k == 0 || k >= 260 || k == n) return nullptr;
    if (n != k + 1 + signature_record_size) return nullptr;
    return find_signature(file + k + 1);
}

}  // namespace format
