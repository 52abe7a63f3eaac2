// Feeds arbitrary bytes to the tracking file parser, merges the result into a second parse and
// produces the text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "falcrin_net/balance/trackingfile.h"

namespace {
int no_closeness(const sk_nodeid_t*) { return -1; }
void count_added(const sk_nodeid_t*, void* context) { ++*static_cast<int*>(context); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set again on each input, so every run sees a closeness of -1 for every node.
    balance_setClosenessSource(no_closeness);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* crid = "c-000000001-b000001-fuzz";
    int added = 0;
    // count_added is called once for each node added, so `added` must end equal to the node count.
    TrackingFilePtr f(trackingFile_parse(text.data(), static_cast<int>(text.size()), crid,
                                         count_added, &added, 1700000000));
    if (!f) return 0;
    if (added != static_cast<int>(f->nodes.size())) __builtin_trap();
    int length = 0;
    const char* again = trackingFile_getAscii(f.get(), &length);
    // The printed text must parse again under the same CRID and time whenever the first parse kept
    // nodes; an empty file may fail.
    trackingFile* g = trackingFile_parse(again, length, crid, nullptr, nullptr, 1700000000);
    if (g == nullptr && !f->nodes.empty()) __builtin_trap();
    // Merges the second parse into the first, then counts over the merged file.
    if (g != nullptr) trackingFile_merge(f.get(), g);
    trackingFile_countNodesWithSlices(f.get());
    return 0;
}
