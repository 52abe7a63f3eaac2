// Balancing's pieces shared by its source files and its tests: the settings, the space and
// availability arithmetic, the receiver plans of the two announcements, and the seam to the
// alive list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "portability/pt_thread.h"

namespace sk::balance {

sk_log_info* log();

// Serialises balancing's work on the store and on index and tracking files (sk_balance.cc).
sk::pt::Mutex& workMutex();

// --- Settings (section sk_balance; a missing key keeps its default)
struct Settings {
    double pushifyRatio = 2.0;
    double minPushifyRatio = 3.0;
    int maxRnUpdateIndexReceivers = 10;
    int maxRnUpdateTrackingReceivers = 5;
    int maxTrackingNodes = 42;
    // Contents kept with nothing but index and tracking files, and contents remembered as asked
    // about: the bounds on what other nodes' updates can make this node keep.
    int maxIndexOnlyContents = 256;
    int askedContentsRemembered = 1024;
};
Settings readSettings();
// The settings in force: read by the module's init, replaceable by tests.
const Settings& settings();
void setSettings(const Settings& s);

// --- Space arithmetic
// Push space kept free besides the kept slices, for a content whose largest slice holds
// `largest` content bytes.
int64_t reserve(int64_t largest);

struct PushLimits {
    int64_t max;
    int64_t min;
    double maxShare;  // of the content, after the reserve
    double minShare;
};
// The most and the least of a content of `total` bytes worth keeping in a push space of
// `pushSpace` bytes. max < min means nothing should be kept.
PushLimits pushLimits(int64_t total, int64_t largest, int64_t pushSpace, const Settings& s);

// --- Availability and slice order
// What the alive list says about a node of a tracking file line.
struct NodeView {
    bool natted;      // access IP flags 1
    bool known;       // in the alive list
    int level;        // trust level
    bool goodEnough;  // close enough at the own level
};
// The weight of a node's statement that it holds a slice (0 for a node nobody can reach).
double nodeWeight(const NodeView& node, int ownLevel);
// Lines whose weight is not above this are skipped.
inline constexpr double kMinWeight = 0.00001;
// Availabilities closer than this are equal.
inline constexpr double kAvailabilityEpsilon = 1.1920929e-7;

// The slice number with its 16 bits in reverse order.
constexpr uint16_t reverseBits(uint16_t v) {
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i) r = static_cast<uint16_t>((r << 1) | ((v >> i) & 1));
    return r;
}

// Weighted availability of each of the `numSlices` slices in the tracking file; the own node's
// line is not counted (what this node keeps is what is being decided).
std::vector<double> availability(const trackingFile& tracking, int numSlices);
// Slice 0, then slices 1.. rarest first; equal availabilities in bit-reversed slice order.
std::vector<uint16_t> sliceOrder(std::span<const double> availability);

// --- Seam to the alive list (tests replace it)
struct Directory {
    bool (*known)(const sk_nodeid_t* nid);
    bool (*goodEnough)(const sk_nodeid_t* nid);
    // Regular nodes by closeness ascending; buddy servers.
    std::vector<sk_nodeid_t> (*regularByCloseness)();
    std::vector<sk_nodeid_t> (*buddies)();
};
// nullptr fields restore the alive list and cluster control.
void setDirectory(const Directory& d);
const Directory& directory();

// --- Announcements
struct Send {
    sk_nodeid_t nid;
    int delayMs;  // 0: at once
};
// Receivers of an UPDATE_INDEX_REQUEST: the nodes of `stored` (the content's stored index file)
// except `own`, spaced kBalanceSendSpacingMs apart; then up to `limit` regular nodes not in it,
// the spacing going on; then buddy servers at once with what is left of `limit`.
std::vector<Send> planIndexReceivers(const indexfile* stored, const sk_nodeid_t& own, int limit);
// Receivers of an UPDATE_TRACKING_REQUEST: the nodes of `stored` except `own`, then regular
// nodes not in it, while fewer than `limit` are planned; spaced kBalanceSendSpacingMs apart.
std::vector<Send> planTrackingReceivers(const indexfile* stored, const sk_nodeid_t& own, int limit);
using PlanFn = std::vector<Send> (*)(const indexfile* stored, const sk_nodeid_t& own, int limit);
// Sends `length` bytes of `text` about `crid` as `type` to the receivers `plan_for` picks from the
// content's stored index file (`fallback` when none can be loaded). 0, or -1 without a text or
// an own node id.
int announce(const char* crid, const char* text, int length, const char* type,
             const indexfile* fallback, PlanFn plan_for, int limit);
// Sends `type` with `payload` to each receiver (with kBalanceRetries retries on errors).
void dispatch(const std::vector<Send>& plan, const char* type, std::vector<uint8_t> payload);
// Timers and requests still pending (tests wait on it).
int pendingSends();
// Drops everything pending (module stop).
void dropPending();

// --- Updates from other nodes
// Whether an update of `crid` may be kept (see sk_balance_handleUpdateIndexRequest); makes room
// among the index-only contents when it adds one.
bool keepUpdateOf(const std::string& crid) REQUIRES(workMutex());
// Forgets the contents asked about (tests).
void forgetAsked();

// --- Room making for a content being balanced: its own push part is never a candidate.
int removePushContents(int64_t needed, const char* keepCrid) REQUIRES(workMutex());

}  // namespace sk::balance
