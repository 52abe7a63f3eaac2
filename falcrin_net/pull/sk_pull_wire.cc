/*
 * Builds and parses the pull message payloads laid out in sk_pull_wire.h, using the wireField
 * helpers for CRID text, fixed-width decimal and big-endian fields. Each builder starts from a
 * zero-filled buffer of the exact message size and writes the CRID first, then the numbers at
 * their offsets. The parsers check the payload length before reading any field and return nothing
 * when the length or a number does not fit, so callers can pass received bytes directly.
 */
#include "falcrin_net/pull/sk_pull_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "falcrin_net/util/wire_field.h"

void pullWire_putCrid(uint8_t* out, std::string_view crid) {
    wireField_putCrid(std::span(out, kWireCridSize), crid);
}

// Builds a std::string from the parsed text, so the result does not point into the received
// payload.
std::optional<std::string> pullWire_getCrid(std::span<const uint8_t> bytes) {
    auto crid = wireField_getCrid(bytes);
    if (!crid) return std::nullopt;
    return std::string(*crid);
}

bool pullWire_cridMatches(std::span<const uint8_t> bytes, std::string_view crid) {
    return wireField_cridMatches(bytes, crid);
}

std::array<uint8_t, kFeedRequestSize> pullWire_makeFeedRequest(std::string_view crid, int slice,
                                                               int64_t offset, int length,
                                                               const uint8_t* digest16) {
    // Value-initialised, so when no digest is given, the digest bytes and the unused last byte go
    // out as zeros.
    std::array<uint8_t, kFeedRequestSize> r{};
    pullWire_putCrid(r.data(), crid);
    // The numbers of a pull's own slices fit their fields. One that did not would leave its
    // field NUL, which the holder refuses, instead of sending another number.
    wireField_putDecimal(r, kFeedSliceOffset, kFeedSliceDigits, static_cast<uint64_t>(slice));
    wireField_putDecimal(r, kFeedOffsetOffset, kFeedOffsetDigits, static_cast<uint64_t>(offset));
    wireField_putDecimal(r, kFeedLengthOffset, kFeedLengthDigits, static_cast<uint64_t>(length));
    // Exactly 16 bytes at offset 156; byte 172 is never written and stays zero.
    if (digest16 != nullptr) std::memcpy(r.data() + kFeedDigestOffset, digest16, 16);
    return r;
}

// Only the first 156 bytes are read, so the same parser serves a full request and the echo at the
// head of a feed response; the digest is not returned.
std::optional<FeedRequest> pullWire_parseFeedRequest(std::span<const uint8_t> payload) {
    if (payload.size() < static_cast<std::size_t>(kFeedEchoSize)) return std::nullopt;
    const auto slice = wireField_getDecimal(payload, kFeedSliceOffset, kFeedSliceDigits);
    const auto offset = wireField_getDecimal(payload, kFeedOffsetOffset, kFeedOffsetDigits);
    const auto length = wireField_getDecimal(payload, kFeedLengthOffset, kFeedLengthDigits);
    if (!slice || !offset || !length) return std::nullopt;
    return FeedRequest{static_cast<int>(*slice), static_cast<int64_t>(*offset),
                       static_cast<int>(*length)};
}

std::optional<std::vector<FileCheckEntry>> pullWire_parseFileCheckResponse(
    std::span<const uint8_t> payload) {
    // The length must be 136 + 5k + 1. For example, 147 bytes gives 11 after the CRID, 11 % 5 ==
    // 1, so k is 2; 146 bytes is refused.
    if (payload.size() < static_cast<std::size_t>(kPullCridField) + 1 ||
        (payload.size() - kPullCridField) % kFileCheckEntrySize != 1)
        return std::nullopt;
    const std::size_t k = (payload.size() - kPullCridField) / kFileCheckEntrySize;
    std::vector<FileCheckEntry> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        const auto entry = payload.subspan(kPullCridField + i * kFileCheckEntrySize);
        // Every entry lies inside the checked length. The slice number keeps any
        // kFileCheckIncomplete flag, and the size is read as a 3-byte field.
        out.push_back({*wireField_getU16(entry, kFileCheckSliceAt),
                       static_cast<uint32_t>(*wireField_getUint(entry, kFileCheckSizeAt, 3))});
    }
    return out;
}

std::vector<uint8_t> pullWire_makeFileCheckResponse(std::string_view crid,
                                                    std::span<const FileCheckEntry> entries) {
    // The buffer holds one byte more than the entries, for the closing '*'; with no entries it is
    // 137 bytes, the CRID then '*'.
    std::vector<uint8_t> out(kPullCridField + entries.size() * kFileCheckEntrySize + 1);
    pullWire_putCrid(out.data(), crid);
    std::size_t at = kPullCridField;
    for (const auto& e : entries) {
        wireField_putU16(out, at + kFileCheckSliceAt, static_cast<uint16_t>(e.slice));
        wireField_putUint(out, at + kFileCheckSizeAt, 3, e.size);
        at += kFileCheckEntrySize;
    }
    out[at] = '*';
    return out;
}

std::array<uint8_t, kCheckSliceRequestSize> pullWire_makeCheckSliceRequest(std::string_view crid,
                                                                           int slice) {
    std::array<uint8_t, kCheckSliceRequestSize> r{};
    pullWire_putCrid(r.data(), crid);
    // The slice goes out as five decimal digits right after the CRID, making the 141-byte request.
    wireField_putDecimal(r, kPullCridField, 5, static_cast<uint64_t>(slice));
    return r;
}
