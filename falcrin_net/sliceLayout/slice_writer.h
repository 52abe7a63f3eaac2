// Making slice files: binary headers (layout number 50 or more) and the info slice of a content.
//
// The node itself never writes a header; this is the publishing side's format, used by the
// slice packer and by tests that need real slice files.
//
// Info slice made here, n slices in all (slice 0 included):
//
//   0      1024                      1024 + 16n                          1024 + 28n + 4
//   +------+-------------------------+-----------------------------------+
//   |header| header checksum list    | file sizes | payload sizes | third | ratio
//   |      | n × MD5 (entry 0 zero)  | n × BE32   | n × BE32      | n×BE32| BE32
//   +------+-------------------------+-----------------------------------+
//
// Slice 0 is listed with payload size 0 (its payload is slice information, not content), so the
// payload sizes add up to the content size and content starts at slice 1. Its own checksum entry
// cannot hold its own digest and is left zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "falcrin_net/sliceLayout/sliceLayout.h"

inline constexpr uint64_t kWriterLayoutNumber = 50;

// A slice file: binary header (fields 0, 12, 13, 15) followed by `payload`.
std::vector<uint8_t> sliceWriter_makeSlice(std::span<const uint8_t> payload,
                                           uint64_t layout = kWriterLayoutNumber);

struct InfoSliceInput {
    // Slices 1 .. n-1, in order: each one's header and payload size.
    std::vector<Md5Digest> header_digests;
    std::vector<uint32_t> payload_sizes;
    uint32_t ratio = 100;
    uint32_t content_number = 0;  // header field 4
};

// The info slice for the given content slices.
std::vector<uint8_t> sliceWriter_makeInfoSlice(const InfoSliceInput& in,
                                               uint64_t layout = kWriterLayoutNumber);
