// Feeds arbitrary bytes to the pull message parsers: file check responses, file feed request and
// response headers and CRID fields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "falcrin_net/pull/sk_pull_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (auto entries = pullWire_parseFileCheckResponse(bytes)) {
        // An accepted response must be exactly 136 bytes, plus 5 per entry, plus 1; with 2 entries
        // that is 147 bytes.
        if (size != 136 + entries->size() * 5 + 1) __builtin_trap();
        auto crid = pullWire_getCrid(bytes);
        if (!crid) __builtin_trap();
        // Rebuilding the response from its CRID and entries and parsing it again must give back
        // the same number of entries.
        auto again = pullWire_makeFileCheckResponse(*crid, *entries);
        auto back = pullWire_parseFileCheckResponse(again);
        if (!back || back->size() != entries->size()) __builtin_trap();
    }
    if (auto req = pullWire_parseFeedRequest(bytes)) {
        if (req->slice < 0 || req->slice > 99999 || req->offset < 0 || req->length < 0)
            __builtin_trap();
        auto crid = pullWire_getCrid(bytes);
        // Only a non-empty CRID shorter than 136 characters is written back into a request.
        if (crid && !crid->empty() && crid->size() < 136) {
            auto made =
                pullWire_makeFeedRequest(*crid, req->slice, req->offset, req->length, nullptr);
            if (!pullWire_cridMatches(made, *crid)) __builtin_trap();
        }
    }
    // The result is discarded; the call only makes the matcher read every input.
    pullWire_cridMatches(bytes, "c-000000001-b000001-fuzz");
    return 0;
}
