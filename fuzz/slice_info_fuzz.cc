// Slice header and info-slice parser: slices come from other nodes, so every reader must stay
// within the bytes it was given whatever the header claims.
#include <cstdint>
#include <span>
#include <vector>

#include "falcrin_net/sliceLayout/sliceLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
    // Short inputs are padded to a whole header so that the fuzzer reaches the header fields at
    // once; the bytes after the header stay exactly the input's.
    std::vector<uint8_t> buf(input, input + input_size);
    if (buf.size() < kSliceHeaderSize && (input_size == 0 || (input[0] & 1) != 0))
        buf.resize(kSliceHeaderSize + buf.size(), 0);
    const uint8_t* data = buf.data();
    const size_t size = buf.size();
    std::span<const uint8_t> bytes(data, size);
    if (size >= kSliceHeaderSize) {
        for (int field = -1; field <= kHeaderFieldCount; ++field) {
            (void)get_uint32_FromHeaderField(data, field);
            (void)get_uint64_FromHeaderField(data, field);
        }
    }
    (void)sliceLayout_verifyPayload(bytes);
    if (auto list = sliceLayout_readChecksumList(bytes); list && !list->empty())
        (void)sliceLayout_verifyHeader(bytes, list->front());
    if (auto info = sliceLayout_readInfo(bytes)) {
        uint64_t total = 0;
        for (uint32_t p : info->payload_sizes) total += p;
        if (auto geo = sliceLayout_geometry(*info, total))
            (void)sliceLayout_contentAllowed(static_cast<int64_t>(total), info->ratio);
    }
    return 0;
}
