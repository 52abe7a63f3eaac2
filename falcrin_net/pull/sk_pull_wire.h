// Payloads of the pull messages: layouts, builders and bounded parsers.
//
// Every CRID field is 136 bytes: the CRID text, padded with NULs (index and tracking texts pad
// it with blanks).
//
//   index request "62", tracking request "41", file check request "B2":
//       [0,136) CRID
//   file check response "20":
//       [0,136) CRID | k entries of 5 bytes | '*'
//       entry: [0,2) slice number, big-endian, +0x1000 when stored incomplete
//              [2,5) slice file size, big-endian 24 bits
//   file feed request "61" / limited "6T" (173 bytes):
//       [0,136) CRID | [136,141) slice "%05d" | [141,151) offset "%010d" | [151,156) length "%05d"
//       | [156,172) the slice's header digest | [172] unused
//   file feed response "88": the first 156 bytes of the request, then the chunk (none: a miss)
//   check slice request "G3": [0,136) CRID | [136,141) slice "%05i"
//   check slice response "G4": [0,136) CRID | [136,141) slice | [141] answer
//
// The parsers take the bytes as received and check every length before reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "falcrin_net/util/crid_util.h"

// --- Types
inline constexpr const char* kPullIndexRequest = "62";
inline constexpr const char* kPullIndexResponse = "43";
inline constexpr const char* kPullTrackingRequest = "41";
inline constexpr const char* kPullTrackingResponse = "B6";
inline constexpr const char* kPullFileCheckRequest = "B2";
inline constexpr const char* kPullFileCheckResponse = "20";
inline constexpr const char* kPullFileFeedRequest = "61";
inline constexpr const char* kPullLimitedFileFeedRequest = "6T";
inline constexpr const char* kPullFileFeedResponse = "88";
inline constexpr const char* kPullCheckSliceRequest = "G3";
inline constexpr const char* kPullCheckSliceResponse = "G4";

// --- Layout
inline constexpr int kPullCridField = CRIDSIZE;
inline constexpr int kFeedSliceOffset = 136;
inline constexpr int kFeedSliceDigits = 5;
inline constexpr int kFeedOffsetOffset = 141;
inline constexpr int kFeedOffsetDigits = 10;
inline constexpr int kFeedLengthOffset = 151;
inline constexpr int kFeedLengthDigits = 5;
inline constexpr int kFeedEchoSize = 156;
inline constexpr int kFeedDigestOffset = 156;
inline constexpr int kFeedRequestSize = 173;
inline constexpr int kFileCheckEntrySize = 5;
inline constexpr int kFileCheckSliceAt = 0;  // in an entry
inline constexpr int kFileCheckSizeAt = 2;
inline constexpr int kFileCheckIncomplete = 0x1000;
inline constexpr int kCheckSliceRequestSize = 141;
inline constexpr int kCheckSliceResponseSize = 142;
inline constexpr int kPullChunkSize = 51200;
// A feed answer is the echo plus the chunk; it must stay below the message limit.
inline constexpr int kFeedMaxRegularLength = 65380;
inline constexpr int kFeedMaxLimitedPayload = 65536;
inline constexpr std::string_view kFeedBusy = " BUSY";

// --- CRID fields
// Writes the 136-byte field of `crid` (NUL-padded).
void pullWire_putCrid(uint8_t* out, std::string_view crid);
// The CRID text of a field (up to its first NUL), or nothing when `bytes` is shorter than the
// field.
std::optional<std::string> pullWire_getCrid(std::span<const uint8_t> bytes);
// True when the field names `crid`: its text, then only padding (NULs or blanks).
bool pullWire_cridMatches(std::span<const uint8_t> bytes, std::string_view crid);

// --- File feed
struct FeedRequest {
    int slice;
    int64_t offset;
    int length;
};
// The 173-byte request.
std::array<uint8_t, kFeedRequestSize> pullWire_makeFeedRequest(std::string_view crid, int slice,
                                                               int64_t offset, int length,
                                                               const uint8_t* digest16);
// The numbers of a request or of the echo of a response; nothing when shorter than the echo or
// a number field holds other than digits.
std::optional<FeedRequest> pullWire_parseFeedRequest(std::span<const uint8_t> payload);

// --- File check response
struct FileCheckEntry {
    int slice;  // with kFileCheckIncomplete added when incomplete
    uint32_t size;
};
// The entries, or nothing when the length is not 136 + 5k + 1.
std::optional<std::vector<FileCheckEntry>> pullWire_parseFileCheckResponse(
    std::span<const uint8_t> payload);
std::vector<uint8_t> pullWire_makeFileCheckResponse(std::string_view crid,
                                                    std::span<const FileCheckEntry> entries);

// --- Check slice
std::array<uint8_t, kCheckSliceRequestSize> pullWire_makeCheckSliceRequest(std::string_view crid,
                                                                           int slice);
