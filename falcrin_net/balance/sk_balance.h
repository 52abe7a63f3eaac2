// Balancing: which slices of a watched content this node keeps for the network (push space),
// rarest in the cluster first, and the UPDATE_INDEX / UPDATE_TRACKING announcements of such
// changes, in both directions.
//
// Everything runs on the work loop, except the read API's calls, which hold the API mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/base/sk_handle.h"

// --- Messages
inline constexpr const char kMsgUpdateIndexRequest[] = "87";
inline constexpr const char kMsgUpdateIndexResponse[] = "86";
inline constexpr const char kMsgUpdateTrackingRequest[] = "76";
inline constexpr const char kMsgUpdateTrackingResponse[] = "84";

// Spacing of UPDATE_INDEX_REQUEST sends, the resend delay after an error, the retries.
inline constexpr int kBalanceSendSpacingMs = 250;
inline constexpr int kBalanceResendDelayMs = 5000;
inline constexpr int kBalanceRetries = 3;
// Least reserve kept free in push space besides 5 × the largest slice, twice.
inline constexpr int64_t kBalanceMinReserve = 165360;
inline constexpr int64_t kBalanceBlockReserve = 52224;

// Balance data of the content being played.
struct sk_balance_data {
    int64_t maxPushifyContentSize = 0;
    int64_t minPushifyContentSize = 0;
    std::string trackingLine;         // one '0'/'1' per slice
    std::vector<int32_t> sliceSizes;  // content size of each slice
    int64_t totalContentSize = 0;
    std::vector<uint16_t> sliceOrder;  // slice 0 first, then rarest first
    int numSlices = 0;
    std::string crid;
    bool calculated = false;
};

// New balance data for `crid` (the content being played), or none (logged).
std::unique_ptr<sk_balance_data> sk_balance_createData(const char* crid, int numSlices);

// Fill the tracking line from the tracking file's availability (all slices) or from what the
// store holds complete. 0 or -1.
int sk_balance_calculateData(trackingFile* tracking, sk_balance_data* data);
int sk_balance_calculateDataFromDisc(trackingFile* tracking, sk_balance_data* data);

// Apply the tracking line to the store: its '1' slices become push slices, push slices it does
// not name become pull slices, older push contents make room. Then the own line goes into
// `tracking` and the own node (with the nodes of `known`, the pull's index file, when given)
// into the content's stored index file, and both are announced. 0, or -1 when nothing changed
// or a slice could not be moved.
int sk_balance_pushifyFromData(trackingFile* tracking, sk_balance_data* data,
                               indexfile* known = nullptr);

// Delete older push contents (their push slices, oldest last use first) until `needed` bytes of
// push space are free; each is announced as no longer held. 0, or -1 when no content is left.
int sk_balance_removePushContents(int64_t needed);

// Announce an index or tracking change to the nodes that should know. 0 or -1.
int sk_balance_sendUpdateIndexRequest(indexfile* index);
int sk_balance_sendUpdateTrackingRequest(trackingFile* tracking);

// Index and tracking updates from other nodes. They are answered, but kept only for a content
// that this node stores (any of its files), pulls, or was asked about (sk_balance_noteAsked);
// a content of which only index and tracking files would be kept counts against
// `sk_balance/max_index_only_contents`, the least recently used one making room.
void sk_balance_handleUpdateIndexRequest(sk_handle_t msg, sk_handle_t conn);
void sk_balance_handleUpdateTrackingRequest(sk_handle_t msg, sk_handle_t conn);
// Another node asked this one about `crid` (an index or tracking request). The last
// `sk_balance/asked_contents_remembered` contents asked about are remembered. Any thread.
void sk_balance_noteAsked(const char* crid);

// Whether `crid` is the content this node is pulling right now: its index and tracking updates
// are kept like those of a stored content. The pull, above balancing, installs it from its init;
// until then no content counts as pulled. Any thread.
using sk_balance_pulling_fn = bool (*)(const std::string& crid);
void sk_balance_setPullingQuery(sk_balance_pulling_fn fn);

int sk_balance_init_function();
int sk_balance_start_function();
int sk_balance_stop_function();
