// PE files for the unit tests, built byte by byte around the SignedData of
// test_der.h rather than with the tool's own writers, small enough to
// vary every length that matters.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_der.h"
#include "tests/support/reference.h"
#include "tool/edit.h"
#include "tool/formats/pe.h"

namespace pe_fixture {

using namespace test_der;

// A WIN_CERTIFICATE around `der`, zero-padded to a multiple of 8 as signing
// tools write it.
inline std::string table_of(const std::string& der) {
    const std::size_t size = (8 + der.size() + 7) / 8 * 8;
    std::string t = le(size, 4) + le(0x0200, 2) + le(0x0002, 2) + der;
    t.resize(size, '\0');
    return t;
}

// A PE file: DOS header, "PE\0\0" at 0x80, COFF header, optional header
// (PE32 or PE32+) with 16 data directories, `body`, then the table at the
// next multiple of 8 with the Security directory pointing at it. The
// CheckSum is the file's own unless `with_checksum` is false.
struct pe_file {
    std::string bytes;
    std::size_t checksum_offset;
    std::size_t security_entry;
};

inline pe_file make_pe(const std::string& table, bool plus = true, bool with_checksum = true, std::size_t body_size = 700) {
    pe_file f;
    std::string& b = f.bytes;
    b.assign(0x80, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put_le(b, 0x3C, 0x80, 4);
    b += std::string("PE\0\0", 4);
    const std::size_t optional_size = plus ? 240 : 224;
    b += le(plus ? 0x8664 : 0x14C, 2) + le(0, 2) + le(0x5F000000, 4) + le(0, 4) + le(0, 4) + le(optional_size, 2) +
         le(0x22, 2);
    const std::size_t optional = b.size();
    b += std::string(optional_size, '\0');
    put_le(b, optional, plus ? 0x20B : 0x10B, 2);
    put_le(b, optional + (plus ? 108 : 92), 16, 4);
    f.checksum_offset = optional + 64;
    f.security_entry = optional + (plus ? 112 : 96) + 4 * 8;
    std::mt19937 random(static_cast<unsigned>(table.size() + body_size));
    for (std::size_t i = 0; i < body_size; ++i) b.push_back(static_cast<char>(random()));
    b.resize((b.size() + 7) / 8 * 8, '\0');
    put_le(b, f.security_entry, b.size(), 4);
    put_le(b, f.security_entry + 4, table.size(), 4);
    b += table;
    if (with_checksum) put_le(b, f.checksum_offset, tool::pe::checksum(b, f.checksum_offset), 4);
    return f;
}

// What `e` makes of `file`, as the reference applies an edit; fails the
// test for an edit that keeps more than the file has or patches past it.
using helpers::applied;

}  // namespace pe_fixture
