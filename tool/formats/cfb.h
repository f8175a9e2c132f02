// All that trailurl-tool knows of compound files (the container of Windows
// Installer packages) and of where an MSI keeps its signature.
//
// An MSI's signature, the PKCS#7 SignedData in the root storage's
// "\x05DigitalSignature" stream, covers the contents of the other streams
// and the root's CLSID, not where any sector lies. So a trailer can live
// inside the signature, as the last unauthenticated attribute (as in a
// signed PE), with the signature stream moved to contiguous sectors that end
// the file: the stream a whole number of sectors long and at least the mini
// stream cutoff (4096 bytes), so that its last bytes, the trailer, are the
// file's last bytes and no byte lies outside an allocated sector. The old
// signature's sectors (or mini sectors) are freed and their bytes zeroed, so
// that every allocated sector belongs to a stream; the attribute records
// where that stream was, the chain it formed and how many sectors the file
// had, so that strip gives the original back byte for byte: the old
// signature is the stamped one without our attribute (or, when that would not
// give it back, the record holds it). Packages stamped before the sectors
// were freed (the record's first form) strip as they were made.
//
// Every function reads through a tool::reader and returns offsets or an edit;
// none writes. Each failed check throws tool::failure with one precise
// reason. Sector numbers are 32-bit, offsets 64-bit, and every sum is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/edit.h"
#include "tool/formats/signed_data.h"

namespace tool::cfb {

// Bytes from the start of the file that looks_like needs.
constexpr std::size_t signature_size = 8;

// Whether `head` (the file's first bytes) starts with the compound file
// signature. Such a file is read as one or refused; any other is not one.
bool looks_like(std::string_view head);

// The largest compound file the tool reads: Windows Installer packages stay
// well below it.
constexpr std::uint64_t max_file_size = std::uint64_t(1) << 32;

// Where the compound file ends in a file of `file_size` bytes whose last
// `trailer_size` bytes (0 for none) are a trailer that may have been
// appended after its last sector: the whole file, or all of it but the
// trailer when the whole file is not a multiple of 512 bytes (every sector
// size is, and a trailer is never one).
std::uint64_t extent(std::uint64_t file_size, std::uint64_t trailer_size);

// Streams shorter than this live in the mini stream.
constexpr std::uint32_t mini_stream_cutoff = 4096;

// A stream's directory entry.
struct stream {
    std::uint32_t entry = 0;          // its index in the directory
    std::uint64_t entry_offset = 0;   // the entry's file offset
    std::uint32_t start = 0;          // first sector (mini sector when in_mini)
    std::uint64_t size = 0;           // bytes
    bool in_mini = false;             // size < mini_stream_cutoff
};

// What a stamp needs of a compound file, checked whole.
struct layout {
    unsigned version = 0;              // 3 (512-byte sectors) or 4 (4096)
    std::uint32_t sector_size = 0;
    std::uint64_t size = 0;            // of the compound file: the header and every sector
    std::uint32_t sectors = 0;         // after the header
    std::vector<std::uint32_t> fat;            // the entries of every FAT sector, in order
    std::vector<std::uint32_t> fat_sectors;    // where those FAT sectors lie
    std::vector<std::uint32_t> difat_sectors;  // the DIFAT chain
    std::vector<std::uint32_t> mini_fat;       // the entries of the mini FAT
    std::vector<std::uint32_t> mini_fat_sectors;  // where those lie (the mini FAT's chain)
    std::vector<std::uint32_t> mini_stream;    // the sectors of the mini stream (the root's chain)
    std::optional<stream> signature;           // "\x05DigitalSignature" in the root storage

    std::uint64_t offset(std::uint32_t sector) const { return (std::uint64_t(sector) + 1) * sector_size; }
};

// Reads and checks the compound file that takes the first `size` bytes of
// `file` (size <= file.size). Throws, with the first check that fails: not a
// whole number of sectors, a header field out of its range (a version 3
// header that counts directory sectors among them), a DIFAT or FAT
// naming sectors past the end, FAT entries past the end or DIFAT slots
// after the last FAT sector that are not free, chains that loop, overlap,
// stop short or run on, directory entries that point out of range.
layout read(const tool::reader& file, std::uint64_t size);

// The contents of the signature stream, at most signed_data::max_size bytes.
std::string read_signature(const tool::reader& file, const layout& l);

// Where a stamp stands in a signed package: none, last (ours is the last
// attribute and the signature stream is contiguous, a whole number of
// sectors long and ends the file: this tool's layout), or elsewhere.
signed_data::stamp_place find_stamp(const tool::reader& file, const layout& l);

// The edit that stamps `trailer` (URL bytes and count) into the signed
// package `l` describes: the signature with our attribute, in new sectors
// after the file's last, with the FAT and DIFAT grown as needed, the
// directory entry pointing at it, and the record of the old entry and the
// file's sector count inside the attribute; the old signature's sectors
// freed and zeroed, its chain in the record. A package in a stamp's layout is
// first taken back to what it was, so that stamping again does not grow it.
// Throws when the result would not read back in a stamp's layout.
tool::edit stamp(const tool::reader& file, const layout& l, std::string_view trailer);

// The edit that gives back the package as it was before stamp: the
// directory entry, FAT, DIFAT and header as recorded, the file cut to its old
// sector count, and the old signature's chain and bytes where the stamp freed
// them. `l` must be in a stamp's layout (find_stamp() == last).
tool::edit strip(const tool::reader& file, const layout& l);

}  // namespace tool::cfb
