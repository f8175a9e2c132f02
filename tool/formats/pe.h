// All that trailurl-tool knows of PE files: the headers, the certificate
// table and the CheckSum. The table holds one PKCS#7 SignedData, which
// carries the trailer as signed_data.h describes; its last bytes are the
// table's and the file's.
//
// Every function works on byte buffers the caller has read; none does I/O.
// Each failed check throws tool::failure with one precise reason, such as
// "certificate table is not at end of file". Offsets and sizes are 64-bit and
// every sum is checked for overflow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tool/edit.h"
#include "tool/formats/signed_data.h"

namespace tool::pe {

// Bytes from the start of the file that read_pe needs at most.
constexpr std::size_t header_bytes = 4096;

// The largest certificate table the tool reads into memory.
constexpr std::uint32_t max_table_size = signed_data::max_size;

// Where the PE headers put what a stamp touches. All offsets are file offsets.
struct pe_layout {
    bool is_pe = false;                       // "MZ", e_lfanew inside the file, "PE\0\0" there
    std::uint64_t checksum_offset = 0;        // the optional header's CheckSum field
    std::uint32_t checksum = 0;               // its value; 0 means none is kept
    std::uint64_t security_entry_offset = 0;  // data directory 4: 4 bytes offset, 4 bytes size
    std::uint32_t table_offset = 0;           // the certificate table; both 0 when the PE is unsigned
    std::uint32_t table_size = 0;
    bool is_signed() const { return table_size != 0; }
};

// Reads the headers. `head` is the file's first min(file_size, header_bytes)
// bytes. A file that does not start like a PE returns is_pe == false; a PE
// whose headers are cut short (or lie beyond `head`), whose optional header is
// neither PE32 nor PE32+, or whose Security directory points outside the file,
// overflows, overlaps the headers, is not 8-aligned or names a table larger
// than max_table_size, throws. It does not check that the table ends at the
// end of the file: check_table_at_end does.
pe_layout read_pe(std::string_view head, std::uint64_t file_size);

// Throws "certificate table is not at end of file" unless the table ends
// exactly at `end`.
void check_table_at_end(const pe_layout& pe, std::uint64_t end);

// Checks the certificate table (its bytes, table_size of them): one
// WIN_CERTIFICATE, revision 0x0200, type PKCS_SIGNED_DATA, dwLength equal to
// the table's size and a multiple of 8, DER that parses with every length
// inside its container, exactly one SignerInfo, nothing but zero bytes after
// the DER. Throws on the first check that fails; tells where a stamp stands.
signed_data::stamp_place check_table(std::string_view table);

// The edit that stamps `trailer` (the URL's bytes and their count, 32-bit
// little-endian) into the signed PE: an existing stamp of ours is replaced,
// the new attribute sorts last in its SET (DER order), the table's new length
// is a multiple of 8 with nothing after the DER, the directory's Size and
// dwLength agree, and a non-zero CheckSum is brought up to date.
// `table` is the certificate table; check_table must accept it.
tool::edit stamp(const pe_layout& pe, std::uint64_t file_size, std::string_view table, std::string_view trailer);

// The edit that takes our attribute out again, wherever it stands in its SET,
// and restores the table as it was before stamp: the DER without it and the
// zero padding to a multiple of 8. Throws when there is no stamp.
tool::edit strip(const pe_layout& pe, std::uint64_t file_size, std::string_view table);

// The PE CheckSum of a whole file, as the image loader computes it: the
// 16-bit one's-complement sum of its 16-bit little-endian words (the CheckSum
// field counted as 0, an odd last byte padded with 0) plus the file's length.
std::uint32_t checksum(std::string_view file, std::uint64_t checksum_offset);

// What `bytes`, lying at file offset `offset`, add to that word sum, modulo
// 0xFFFF (one's-complement addition is addition modulo 0xFFFF). A byte at an
// even offset is the low byte of its word, one at an odd offset the high byte.
// The caller leaves the CheckSum field out.
std::uint32_t word_sum(std::string_view bytes, std::uint64_t offset);

// The CheckSum after a change that took the file from old_size to new_size
// bytes, where the bytes that went had word_sum `removed` and the bytes that
// came have word_sum `added` (each at its own offset). Only the changed bytes
// are needed, never the whole file. A CheckSum of 0 stays 0; one that no file
// of old_size bytes can have (the loader's word sum of a file with a non-zero
// byte is 1 to 0xFFFF) is left as it is, since there is nothing to correct.
std::uint32_t adjust_checksum(std::uint32_t checksum, std::uint64_t old_size, std::uint64_t new_size,
                              std::uint32_t removed, std::uint32_t added);

}  // namespace tool::pe
