// Slice files: the 1024-byte header, the info slice's header checksum list and info section, and
// the MD5 checks of a slice.
//
// A slice file is a header of 64 fields of 16 bytes followed by the payload:
//
//   byte 0                16                32               ...              1008       1024
//   +-----------------+-----------------+-----------------+-----+-----------------+---------...
//   | field 0         | field 1         | field 2         | ... | field 63        | payload
//   +-----------------+-----------------+-----------------+-----+-----------------+---------...
//
// A header whose first 15 bytes are "Pkglayout 0.22 " is a text header: its numeric fields hold
// decimal text read up to the first non-digit (never the field's 16th byte). Any other header is
// binary: a numeric field is a big-endian number at the start of its 16 bytes.
//
// The info slice (slice 0) additionally carries, inside its own bytes:
//   - at the byte offset in field 8: field 3 entries of 16 bytes, entry s the MD5 of slice s's
//     header (consulted only when the layout number is above 40);
//   - binary header, at the byte offset in field 10: three arrays of n big-endian 32-bit numbers
//     (slice file sizes, slice payload sizes, a third per-slice number), then one big-endian
//     32-bit content-allowed ratio in percent;
//   - text header, from byte 1024: n slice file sizes, then n payload sizes, one decimal number
//     per 16-byte field.
// Slice files come from other nodes: every reader here takes the bytes it was given and checks
// each offset and count against them before it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "falcrin_net/util/list.h"

// --- Layout constants
inline constexpr size_t kSliceHeaderSize = 1024;
inline constexpr size_t kHeaderFieldSize = 16;
inline constexpr int kHeaderFieldCount = 64;
inline constexpr std::string_view kTextHeaderTag = "Pkglayout 0.22 ";

inline constexpr int kFieldLayoutNumber = 0;   // 64-bit
inline constexpr int kFieldSliceCount = 3;     // 32-bit, info slice
inline constexpr int kFieldContentNumber = 4;  // 32-bit, carried to the pull session
inline constexpr int kFieldContentSize = 5;    // 64-bit, info slice
inline constexpr int kFieldChecksumListOffset = 8;
inline constexpr int kFieldInfoSectionOffset = 10;
inline constexpr int kFieldHeaderLength = 12;
inline constexpr int kFieldPayloadLength = 13;
inline constexpr int kFieldPayloadMd5Old = 14;  // layout number below 50
inline constexpr int kFieldPayloadMd5 = 15;     // layout number 50 or more
// A text header keeps the header and payload lengths in these fields instead.
inline constexpr int kTextFieldHeaderLength = 18;
inline constexpr int kTextFieldPayloadLength = 19;

inline constexpr uint64_t kLayoutNewMd5Field = 50;
inline constexpr uint64_t kLayoutWithChecksumList = 40;  // the list counts when above this
inline constexpr size_t kMd5Size = 16;

using Md5Digest = std::array<uint8_t, kMd5Size>;

// Registers the `sk_sliceLayout` log handle (called by the storage module's init).
void sliceLayout_initLog();

// --- Header fields (each REQUIRES: `header` holds kSliceHeaderSize bytes)
// A field number outside 0..63 logs and yields 0 (the copy leaves `target` untouched).
uint32_t get_uint32_FromHeaderField(const uint8_t* header, int field);
uint64_t get_uint64_FromHeaderField(const uint8_t* header, int field);
void get_unformated_FromHeaderField(const uint8_t* header, int field, uint8_t* target);

// True when the first 15 bytes are the text-header tag.
bool sliceLayout_isTextHeader(const uint8_t* header);

// --- Info slice
struct InfoSection {
    std::vector<uint32_t> file_sizes;
    std::vector<uint32_t> payload_sizes;
    std::vector<uint32_t> third;    // binary headers only
    std::optional<uint32_t> ratio;  // binary headers only
};

// The header checksum list of an info slice, or nullopt when the list would lie outside
// `info_slice`.
std::optional<std::vector<Md5Digest>> sliceLayout_readChecksumList(
    std::span<const uint8_t> info_slice);

// The info section, or nullopt when the header is short or a part lies outside `info_slice`.
std::optional<InfoSection> sliceLayout_readInfo(std::span<const uint8_t> info_slice);

struct SliceGeometry {
    uint32_t file_size;
    uint32_t payload_size;
    uint32_t header_size;
    uint64_t content_offset;
};

// Per slice: sizes and content offset (slices 0 and 1 start at 0, slice i at the offset of i - 1
// plus its payload). nullopt when the lists differ in length, a file size is below its payload
// size, or the payload sizes do not add up to `content_size` (a broken info slice).
std::optional<std::vector<SliceGeometry>> sliceLayout_geometry(const InfoSection& info,
                                                               uint64_t content_size);

// Content size × ratio / 100, a ratio outside 20..100 (or none) taken as 100.
int64_t sliceLayout_contentAllowed(int64_t content_size, std::optional<uint32_t> ratio);

// --- Checksums
Md5Digest sliceLayout_md5(std::span<const uint8_t> bytes);
// True when the MD5 of the first 1024 bytes of `slice` is `expected`.
bool sliceLayout_verifyHeader(std::span<const uint8_t> slice, const Md5Digest& expected);
// True when the payload (field 13 bytes after the field-12 header length) lies within `slice`
// and its MD5 equals field 14 (layout below 50) or field 15.
bool sliceLayout_verifyPayload(std::span<const uint8_t> slice);

// --- Info section data in the node's lists (items: heap uint32_t numbers, freed by the lists)
struct infoSectionData {
    List<uint32_t>* fileSizes;
    List<uint32_t>* payloadSizes;
    List<uint32_t>* third;
    uint32_t ratio;  // 100 when the header carries none
};
// Three empty lists; null when memory runs out.
infoSectionData* allocateInfoSectionData();
void freeInfoSectionData(infoSectionData* data);
// Fills `data` (REQUIRES: its lists empty) from the info slice. 0, or -1 when memory runs out
// or the info slice is malformed.
int readInfoSection(std::span<const uint8_t> info_slice, infoSectionData* data);
