// Balancing's arithmetic: settings, push limits, availability of slices in the cluster, the
// slice order and the tracking line drawn from it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/cc/sk_cc.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"

namespace sk::balance {
namespace {

// Computes how much of a content is worth keeping in push space and which of its slices to keep.
// pushLimits turns the settings and the free push space into a byte range. availability weighs
// each other node's tracking line by nodeWeight, using the directory seam for the alive-list
// answers. sliceOrder turns those sums into a keep order. sk_balance_calculateData and
// sk_balance_calculateDataFromDisc then walk that order, adding slice sizes into a tracking line
// while the total stays under the maximum. g_settings and g_directory are module state that the
// other balancing sources reach through settings() and directory().
constexpr const char* kModule = "sk_balance";

sk_log_info g_log;
Settings g_settings;

bool alive_known(const sk_nodeid_t* nid) { return aliveList_exists(nid) == 1; }
bool cc_goodEnough(const sk_nodeid_t* nid) { return sk_cc_isGoodEnough(nid); }

std::vector<sk_nodeid_t> alive_regular() {
    return aliveList_idsWithOrder(ALIVE_LIST_ORDER_REGULAR_CLOSENESS);
}
std::vector<sk_nodeid_t> alive_buddies() { return aliveList_idsWithOrder(ALIVE_LIST_ORDER_BUDDY); }

Directory g_directory{alive_known, cc_goodEnough, alive_regular, alive_buddies};

bool is_own(const sk_nodeid_t& nid, const sk_nodeid_t* own) {
    return own != nullptr && nodekey_of(nid) == nodekey_of(*own);
}

}  // namespace

sk_log_info* log() {
    // The log is set up on the first call; a blank name marks it as not yet initialised.
    if (g_log.name[0] == '\0') sk_log_initLog(&g_log, kModule);
    return &g_log;
}

Settings readSettings() {
    Settings s;
    double d = 0;
    int32_t v = 0;
    // Both ratios must be positive because pushLimits divides by them, so a zero or negative value
    // keeps the default. The receiver and tracking-node counts take any value read, and the two
    // content bounds take only non-negative ones.
    if (configFile_getDouble(kModule, "pushify_ratio", &d) == 0 && d > 0) s.pushifyRatio = d;
    if (configFile_getDouble(kModule, "min_pushify_ratio", &d) == 0 && d > 0) s.minPushifyRatio = d;
    if (configFile_getInt(kModule, "max_rn_update_index_receivers", &v) == 0)
        s.maxRnUpdateIndexReceivers = v;
    if (configFile_getInt(kModule, "max_rn_update_tracking_receivers", &v) == 0)
        s.maxRnUpdateTrackingReceivers = v;
    if (configFile_getInt(kModule, "max_tracking_nodes", &v) == 0) s.maxTrackingNodes = v;
    if (configFile_getInt(kModule, "max_index_only_contents", &v) == 0 && v >= 0)
        s.maxIndexOnlyContents = v;
    if (configFile_getInt(kModule, "asked_contents_remembered", &v) == 0 && v >= 0)
        s.askedContentsRemembered = v;
    return s;
}

const Settings& settings() { return g_settings; }
void setSettings(const Settings& s) { g_settings = s; }

// Each null field falls back to its alive-list or cluster-control function, so setDirectory({})
// restores all four.
void setDirectory(const Directory& d) {
    g_directory.known = d.known ? d.known : alive_known;
    g_directory.goodEnough = d.goodEnough ? d.goodEnough : cc_goodEnough;
    g_directory.regularByCloseness = d.regularByCloseness ? d.regularByCloseness : alive_regular;
    g_directory.buddies = d.buddies ? d.buddies : alive_buddies;
}
const Directory& directory() { return g_directory; }

// --- Space arithmetic

int64_t reserve(int64_t largest) {
    // The 5·largest term appears twice, but only the first is floored at kBalanceMinReserve. For
    // largest 1000, 5000 is below the minimum, so the minimum is the first term. For largest
    // 100000 the result is 500000 + 500000 + kBalanceBlockReserve.
    return std::max<int64_t>(5 * largest, kBalanceMinReserve) + 5 * largest + kBalanceBlockReserve;
}

PushLimits pushLimits(int64_t total, int64_t largest, int64_t pushSpace, const Settings& s) {
    PushLimits l{};
    // The maximum starts at total/pushifyRatio. If it does not fit beside the reserve, it is cut
    // to what is left. For example, with total 10,000,000, ratio 2, largest 100000 and push
    // 4,000,000: 5,000,000 + 1,052,224 > 4,000,000, so max becomes 2,947,776 and the share becomes
    // 0.2947776.
    l.maxShare = 1.0 / s.pushifyRatio;
    l.max = static_cast<int64_t>(static_cast<double>(total) * l.maxShare);
    const int64_t r = reserve(largest);
    if (l.max + r > pushSpace) {
        // max goes negative when the push space is smaller than the reserve. A total of 0 gives
        // share 0 rather than a division by zero.
        l.max = pushSpace - r;
        l.maxShare = total > 0 ? static_cast<double>(l.max) / static_cast<double>(total) : 0;
    }
    // The minimum is not cut by space; callers compare it with max to decide that nothing should
    // be kept.
    l.minShare = 1.0 / s.minPushifyRatio;
    l.min = static_cast<int64_t>(static_cast<double>(total) * l.minShare);
    return l;
}

// --- Availability

double nodeWeight(const NodeView& node, int ownLevel) {
    // The checks run in order. NAT gives 0 before anything else, and an unknown node weighs 0.5
    // whatever its level. A level distance d gives 1/(d+1), so one level away is 0.5 and two
    // levels away is 1/3. goodEnough only matters at the own level.
    if (node.natted) return 0;
    if (!node.known) return 0.5;
    if (node.level != ownLevel) return 1.0 / (std::abs(ownLevel - node.level) + 1);
    return node.goodEnough ? 1.0 : 0.75;
}

std::vector<double> availability(const trackingFile& tracking, int numSlices) {
    // There is one entry per requested slice even when the tracking file is shorter; a negative
    // count gives an empty result.
    std::vector<double> out(static_cast<std::size_t>(std::max(numSlices, 0)), 0.0);
    int counted = numSlices;
    // A shorter tracking file counts only its own slices, and the entries beyond them stay 0.
    if (tracking.numSlices < numSlices) {
        SK_LOG(log(), kLogWarning, "Wrong amount of number of slices");
        counted = tracking.numSlices;
    }
    sk_nodeid_t own{};
    // Without an own node id, no line is skipped as the own one.
    const bool have_own = sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS;
    const int own_level = have_own ? sk_nodeid_get_trustlevel(&own) : NODEID_TRUST_LEVEL_INVALID;
    for (const auto& line : tracking.nodes) {
        if (is_own(line->nid, have_own ? &own : nullptr)) continue;
        int flags = 0;
        sk_nodeid_get_global_ip_flags(&line->nid, &flags);
        const NodeView view{flags == 1, g_directory.known(&line->nid),
                            sk_nodeid_get_trustlevel(&line->nid),
                            g_directory.goodEnough(&line->nid)};
        const double w = nodeWeight(view, own_level);
        // Natted lines weigh 0, so they are skipped without reading their availability.
        if (w <= kMinWeight) continue;
        // A line shorter than the counted slices adds only over its length. Any character other
        // than '0' counts as holding the slice.
        const int n = std::min<int>(counted, static_cast<int>(line->availability.size()));
        for (int i = 0; i < n; ++i)
            if (line->availability[static_cast<std::size_t>(i)] != '0')
                out[static_cast<std::size_t>(i)] += w;
    }
    return out;
}

std::vector<uint16_t> sliceOrder(std::span<const double> avail) {
    const std::size_t n = avail.size();
    // Slice 0 always comes first and is never sorted; only slices 1.. are ordered.
    if (n == 0) return {};
    std::vector<uint16_t> order{0};
    if (n == 1) return order;
    // lo and hi are taken over slices 1.. only.
    const auto [lo_it, hi_it] = std::minmax_element(avail.begin() + 1, avail.end());
    const double lo = *lo_it, hi = *hi_it;
    struct Item {
        double value;
        uint16_t slice;
    };
    // Each value is clamped to hi−1 and then shifted by lo. With lo 1 and hi 4, availability 4
    // becomes 2, 2 becomes 1 and 1 becomes 0. Everything above hi−1 ties with hi−1, so the most
    // available slices fall back to bit-reversed order among themselves.
    std::vector<Item> items;
    items.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i)
        items.push_back({std::min(avail[i], hi - 1) - lo, static_cast<uint16_t>(i)});
    // Values are sorted exactly first; then each run of values that lie within the epsilon of
    // their neighbour counts as one value and is ordered by the reversed slice number. A
    // pairwise epsilon comparison would not be a strict weak order.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.value != b.value) return a.value < b.value;
        return reverseBits(a.slice) < reverseBits(b.slice);
    });
    for (std::size_t start = 0; start < items.size();) {
        std::size_t end = start + 1;
        // A run grows while each value is within epsilon of the one before it, so a whole run can
        // span more than epsilon.
        while (end < items.size() && items[end].value - items[end - 1].value < kAvailabilityEpsilon)
            ++end;
        std::sort(items.begin() + static_cast<std::ptrdiff_t>(start),
                  items.begin() + static_cast<std::ptrdiff_t>(end),
                  [](const Item& a, const Item& b) {
                      return reverseBits(a.slice) < reverseBits(b.slice);
                  });
        start = end;
    }
    for (const Item& it : items) order.push_back(it.slice);
    return order;
}

}  // namespace sk::balance

using namespace sk::balance;

namespace {

// Rejects a null argument, a non-positive slice count, or a sizes vector whose length differs from
// the slice count.
bool check_args(const trackingFile* tracking, const sk_balance_data* data) {
    if (tracking == nullptr || data == nullptr || data->numSlices <= 0 ||
        data->sliceSizes.size() != static_cast<std::size_t>(data->numSlices)) {
        SK_LOG(log(), kLogErr, "faulty parameters");
        return false;
    }
    return true;
}

bool make_order(const trackingFile& tracking, sk_balance_data* data) {
    data->sliceOrder = sliceOrder(availability(tracking, data->numSlices));
    // Checks that the order names every slice before the tracking line is indexed by it.
    if (data->sliceOrder.size() != static_cast<std::size_t>(data->numSlices)) {
        SK_LOG(log(), kLogErr, "No slice order");
        return false;
    }
    return true;
}

}  // namespace

int sk_balance_calculateData(trackingFile* tracking, sk_balance_data* data) {
    if (!check_args(tracking, data) || !make_order(*tracking, data)) return -1;
    // Walks the order from an all-'0' line and stops at the first slice that does not fit; later,
    // smaller slices are not tried. For 1000 slices of 1000 bytes with slice 0 of 0 bytes and max
    // 499500: slice 0 and 499 others sum to 499000, and the next would reach 500000 ≥ 499500.
    data->trackingLine.assign(static_cast<std::size_t>(data->numSlices), '0');
    int64_t sum = 0;
    for (uint16_t slice : data->sliceOrder) {
        const int64_t size = data->sliceSizes[slice];
        // The bound is strict: a sum that would reach exactly the maximum is refused.
        if (sum + size >= data->maxPushifyContentSize) break;
        sum += size;
        data->trackingLine[slice] = '1';
    }
    data->calculated = true;
    SK_LOG(log(), kLogDebug, "will return trackingline %s", data->trackingLine.c_str());
    return 0;
}

// Uses the same walk as sk_balance_calculateData, but only over slices stored complete here, and
// it fails below the minimum.
int sk_balance_calculateDataFromDisc(trackingFile* tracking, sk_balance_data* data) {
    if (!check_args(tracking, data)) return -1;
    SK_LOG(log(), kLogDebug,
           "data->numSlices: %d, data->maxPushifyContentSize: %lld, "
           "data->minPushifyContentSize: %lld\n",
           data->numSlices, static_cast<long long>(data->maxPushifyContentSize),
           static_cast<long long>(data->minPushifyContentSize));
    if (!make_order(*tracking, data)) return -1;
    std::string line(static_cast<std::size_t>(data->numSlices), '0');
    int64_t sum = 0;
    for (std::size_t index = 0; index < data->sliceOrder.size(); ++index) {
        const uint16_t slice = data->sliceOrder[index];
        sFileStat st{};
        const bool exists = sk_storage_stat(data->crid.c_str(), slice, &st) == 0 && st.complete;
        const int64_t size = data->sliceSizes[slice];
        SK_LOG(log(), kLogDebug, "index: %d slice: %d, exists:%d, size: %lld\n",
               static_cast<int>(index), slice, exists ? 1 : 0, static_cast<long long>(size));
        // A missing or incomplete slice is skipped and the walk goes on. For example, with order
        // 0,4,2,1,3, slices 1 and 2 stored and max 2000: 0 adds 0 bytes, 4 is skipped, 2 brings
        // the sum to 1000, and 1 would reach 2000 and stops the walk, giving "10100".
        if (!exists) continue;
        if (sum + size >= data->maxPushifyContentSize) break;
        sum += size;
        line[slice] = '1';
    }
    // Returning here leaves trackingLine and calculated as they were.
    if (sum < data->minPushifyContentSize) {
        SK_LOG(log(), kLogInfo, "balance size is not big enough");
        SK_LOG(log(), kLogInfo, ":( %lld\n", static_cast<long long>(sum));
        return -1;
    }
    data->trackingLine = std::move(line);
    data->calculated = true;
    SK_LOG(log(), kLogDebug, "will return trackingline %s", data->trackingLine.c_str());
    return 0;
}
