// The signature record, the signed message and where a trailer and a URL
// file hold a record, over bytes built here.
#include "format/signed_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes signature_of(unsigned char seed) {
    bytes s(format::signature_size);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(seed + 3 * i);
    return s;
}

bytes record_of(const bytes& signature) {
    unsigned char record[format::signature_record_size];
    format::encode_signature_record(signature.data(), record);
    return bytes(record, record + sizeof record);
}

bytes of(const std::string& text) { return bytes(text.begin(), text.end()); }

bytes joined(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(SignatureRecord, LayoutIsMarkVersionAlgorithmThenRAndS) {
    const bytes signature = signature_of(7);
    const bytes record = record_of(signature);
    ASSERT_EQ(record.size(), 80u);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 13), "trailurl/sig/");
    EXPECT_EQ(record[13], 1);  // version
    EXPECT_EQ(record[14], 1);  // ECDSA P-256 with SHA-256
    EXPECT_EQ(record[15], 0);
    EXPECT_EQ(bytes(record.begin() + 16, record.end()), signature);

    const unsigned char* found = format::find_signature(record.data());
    ASSERT_EQ(found, record.data() + 16);
}

TEST(SignatureRecord, EachByteOfTheMarkCounts) {
    const bytes record = record_of(signature_of(1));
    for (std::size_t i = 0; i < format::signature_mark_size; ++i) {
        bytes changed = record;
        changed[i] ^= (i == 15 ? 0x01 : 0x20);
        EXPECT_EQ(format::find_signature(changed.data()), nullptr) << "mark byte " << i;
    }
    bytes version2 = record;
    version2[13] = 2;
    EXPECT_EQ(format::find_signature(version2.data()), nullptr);
    bytes algorithm2 = record;
    algorithm2[14] = 2;
    EXPECT_EQ(format::find_signature(algorithm2.data()), nullptr);
    // The signature's bytes are not the record's business.
    const bytes zero = record_of(bytes(64, 0));
    EXPECT_NE(format::find_signature(zero.data()), nullptr);
}

TEST(SignedMessage, IsThePrefixThenTheUrlBytes) {
    unsigned char out[format::max_signed_message_size + 8];
    for (std::size_t n : {0u, 1u, 8u, 100u, 259u}) {
        const std::string url = helpers::url_of_length(n);
        std::fill(std::begin(out), std::end(out), 0xEE);
        ASSERT_EQ(format::signed_message(url.data(), url.size(), out), 22 + n);
        EXPECT_EQ(std::string(out, out + 22), "trailurl/signed-url/1\n");
        EXPECT_EQ(std::string(out + 22, out + 22 + n), url);
        EXPECT_EQ(out[22 + n], 0xEE) << "wrote past the message";
    }
}

TEST(SignedMessage, RefusesAUrlLongerThan259) {
    const std::string url = helpers::url_of_length(260);
    unsigned char out[format::max_signed_message_size + 1];
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(format::signed_message(url.data(), url.size(), out), 0u);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(TrailerSignature, TheRecordRightBeforeTheUrl) {
    const bytes record = record_of(signature_of(9));
    const bytes host = of("some host content, longer than a record so that its bytes come before it; "
                          "and a little more of it");
    const bytes before = joined({host, record});
    const unsigned char* found = format::find_trailer_signature(before.data(), before.size());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(bytes(found, found + 64), signature_of(9));
    // The record alone in front of the URL, as in a file that is the trailer.
    EXPECT_EQ(format::find_trailer_signature(record.data(), record.size()), record.data() + 16);
    // Only the 160 bytes before the URL are needed.
    const unsigned char* last160 = before.data() + before.size() - 160;
    EXPECT_EQ(format::find_trailer_signature(last160, 160), last160 + 160 - 64);
}

TEST(TrailerSignature, NoneWhenShortCutOrDoubled) {
    const bytes record = record_of(signature_of(9));
    const bytes host(200, 'x');
    // Fewer than 80 bytes before the URL.
    EXPECT_EQ(format::find_trailer_signature(record.data() + 1, 79), nullptr);
    EXPECT_EQ(format::find_trailer_signature(record.data(), 0), nullptr);
    // A record that lost its first byte: host content where its mark starts.
    bytes cut = joined({host, bytes(record.begin() + 1, record.end())});
    EXPECT_EQ(format::find_trailer_signature(cut.data(), cut.size()), nullptr);
    // A record that follows another one, equal or not.
    for (const bytes& first : {record, record_of(signature_of(20))}) {
        bytes doubled = joined({host, first, record});
        EXPECT_EQ(format::find_trailer_signature(doubled.data(), doubled.size()), nullptr);
    }
    // A record right after a file's first 79 bytes is no doubled one.
    bytes short_host = joined({bytes(79, 'y'), record});
    EXPECT_NE(format::find_trailer_signature(short_host.data(), short_host.size()), nullptr);
}

TEST(UrlFileSignature, UrlNulThenTheRecordAndNothingMore) {
    const bytes record = record_of(signature_of(3));
    for (std::size_t n : {1u, 4u, 30u, 259u}) {
        const bytes file = joined({of(helpers::url_of_length(n)), bytes(1, 0), record});
        const unsigned char* found = format::find_url_file_signature(file.data(), file.size());
        ASSERT_NE(found, nullptr) << n;
        EXPECT_EQ(found, file.data() + n + 1 + 16);
    }
}

TEST(UrlFileSignature, NoneForOtherFiles) {
    const bytes record = record_of(signature_of(3));
    const bytes url = of("https://www.example.com/buy");
    const bytes nul(1, 0);
    struct named {
        const char* name;
        bytes file;
    };
    const named cases[] = {
        {"unsigned", joined({url, nul})},
        {"no NUL", url},
        {"record cut short", joined({url, nul, bytes(record.begin(), record.end() - 1)})},
        {"record doubled", joined({url, nul, record, record})},
        {"a byte after the record", joined({url, nul, record, nul})},
        {"record with no NUL before it", joined({url, record})},
        {"empty URL", joined({nul, record})},
        {"URL of 260 bytes", joined({of(helpers::url_of_length(260)), nul, record})},
        {"no mark", joined({url, nul, bytes(80, 'z')})},
    };
    for (const named& c : cases)
        EXPECT_EQ(format::find_url_file_signature(c.file.data(), c.file.size()), nullptr) << c.name;
}

}  // namespace
