// The alive list: a table of the nodes known to be alive, with closeness and the good-enough count.
#include "falcrin_net/cc/alivelist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/cc/sk_cc_levels.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"

namespace {

// Initialized by aliveList_init under the "sk_cc" name; every log line of the module goes through
// it.
sk_log_info log_handle;

namespace L = sk_nodeid_layout;

// Columns of ALIVE_LIST_TBL, in order.
enum Column {
    // The values are the column indices passed to tableRow_int, tableRow_text and tableRow_bytes;
    // they follow the order of the conversions in kFormatTemplate, so one cannot change without
    // the other.
    kColNodeKey = 0,
    kColNodeId,
    kColTimestamp,
    kColExtra,
    kColTrustLevel,
    kColNodeType,
    kColCountry,
    kColProx1,
    kColIsp,
    kColProx2,
    kColProxTag,
    kColLongitude,
    kColLatitude,
    kColNetId,
    kColIpFlags,
    kColPingTime,
    kColCloseness,
};

// aliveList_init fills the four "%%%d" widths with the key size, the node id size and the
// timestamp width twice, giving 17 conversions, one per column: two byte fields, the timestamp and
// extra text, then integers, the 2-character country, the 5-character tag and two floats.
constexpr const char* kFormatTemplate =
    "%%%db:%%%db%%%ds%%%ds%%d%%d%%2s%%d%%d%%d%%5s%%f%%f%%d%%d%%d%%d";
// prune() adds one per call and acts only once the counter is no longer negative, then sets it
// back here, so it works on every kAliveListPruneEvery-th update.
constexpr int kPruneCounterStart = -kAliveListPruneEvery;
// Step delay between pings of a received list is not ours; this is the delay of a first ping.
constexpr int kPingAtOnce = 0;

// Module state shared by all functions: good_enough counts regular rows with closeness in
// 0..threshold(); in_sweet_spot and at_up_limit remember the side of the two size thresholds last
// seen, so the status changes only when the count crosses one; unnated is the list
// alivelist_getNextUnNatedNode pops from; ping is called for new nodes of unknown closeness.
struct State {
    Table* table = nullptr;
    int good_enough = 0;
    bool in_sweet_spot = false;
    bool at_up_limit = false;
    int update_counter = kPruneCounterStart;
    AliveList* unnated = nullptr;
    aliveList_pingRequester_t ping = nullptr;
};
State g;

// Frees a row taken from the table when its RowRef goes out of scope, on every return path.
struct RowDeleter {
    void operator()(TableRow* r) const { tableRow_destroy(r); }
};
using RowRef = std::unique_ptr<TableRow, RowDeleter>;

struct ListDeleter {
    void operator()(AliveList* l) const { list_destroy(l); }
};
using ListRef = std::unique_ptr<AliveList, ListDeleter>;

// Logs at emergency level, then stops the node through the fatal stop.
void fatal(const char* what) {
    SK_LOG(&log_handle, kLogEmerg, "%s", what);
    sk_fw_fatalStop();
}

// Reads four bytes in big-endian order, whatever the host byte order.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int type_of(const sk_nodeid_t& nid) { return sk_nodeid_get_nodetype(&nid); }
// The low four bits of the type byte; every value from 2 up is stored as 2, so the column holds
// only 0, 1 or 2, and is_unnated selects the 0 rows.
int ip_flags_of(const sk_nodeid_t& nid) {
    int f = nid.bytes[L::kTypeAndFlags] & 0x0f;
    return f >= 2 ? 2 : f;
}
uint32_t access_ip_of(const sk_nodeid_t& nid) { return be32(nid.bytes + L::kAccessIp); }
int isp_of(const sk_nodeid_t& nid) { return static_cast<int>(be32(nid.bytes + L::kProx32)); }

// A node id that does not convert prints as a fixed placeholder, so log lines always get a string.
std::string nid_text(const sk_nodeid_t& nid) {
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_b2a(&nid, text) != NODEID_SUCCESS) return "(invalid node id)";
    return text;
}

std::string ip_text(uint32_t ip) {
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                  ip & 0xff);
    return out;
}

// Logs the failure, so each caller that returns -1 on it leaves a trace.
bool own_nodeid(sk_nodeid_t* out) {
    if (sk_nodeid_get_nodeid(out) == NODEID_SUCCESS) return true;
    SK_LOG(&log_handle, kLogEmerg, "sk_nodeid_get_nodeid()=NODEID_FAILURE");
    return false;
}

// Two records of one node share the key even when addresses or levels differ.
bool same_node(const sk_nodeid_t& a, const sk_nodeid_t& b) {
    uint8_t ka[kAliveListKeySize], kb[kAliveListKeySize];
    aliveList_nodeKey(a, ka);
    aliveList_nodeKey(b, kb);
    return std::memcmp(ka, kb, kAliveListKeySize) == 0;
}

// The closeness limit of the own trust level; a regular node with closeness from 0 up to this
// value is good enough.
int threshold() { return sk_cc_getClosenessThreshold(sk_cc_ownTrustLevel()); }

bool in_good_range(int type, int closeness) {
    return type == NODEID_NODE_TYPE_RN && closeness >= 0 && closeness <= threshold();
}

// "%i" left-padded with '0' to exactly 10 characters; empty when it does not fit.
std::string make_timestamp() {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%i", static_cast<int>(skcTime_nowSec()));
    // With a 10-character field, 12345 becomes "0000012345". A number longer than the field comes
    // back unpadded, and aliveList_update rejects it by its length.
    if (n < 0 || n > kAliveListTimestampSize) return buf;
    return std::string(kAliveListTimestampSize - n, '0') + buf;
}

// Builds every column from the node id and the given values and inserts or replaces by key, so a
// second record of the same node overwrites the first. The extra column is set to "0" on each
// write, longitude and latitude to 0.0.
int write_row(const sk_nodeid_t& nid, const char* timestamp, int ping, int closeness) {
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(nid, key);
    char country[L::kCountrySize + 1] = {};
    std::memcpy(country, nid.bytes + L::kCountry, L::kCountrySize);
    char tag[L::kIspSize + 1] = {};
    std::memcpy(tag, nid.bytes + L::kIsp, L::kIspSize);
    return table_insertOrReplace(
        g.table, static_cast<const void*>(key), static_cast<const void*>(nid.bytes), timestamp, "0",
        sk_nodeid_get_trustlevel(&nid), type_of(nid), static_cast<const char*>(country),
        static_cast<int>(be16(nid.bytes + L::kProx16a)), isp_of(nid),
        static_cast<int>(be16(nid.bytes + L::kProx16b)), static_cast<const char*>(tag), 0.0, 0.0,
        static_cast<int>(be16(nid.bytes + L::kNetId)), ip_flags_of(nid), ping, closeness);
}

// With no table, before init or after close, there is no row; otherwise the caller owns the row
// through the RowRef.
RowRef select_row(const sk_nodeid_t& nid) {
    if (g.table == nullptr) return nullptr;
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(nid, key);
    return RowRef(table_selectPrimary(g.table, static_cast<const void*>(key)));
}

sk_nodeid_t row_nodeid(const TableRow* row) {
    sk_nodeid_t nid;
    std::memcpy(nid.bytes, tableRow_bytes(row, kColNodeId), NODEID_SIZE);
    return nid;
}

// Unknown closeness (-1) sorts last.
int closeness_key(int c) { return c < 0 ? INT32_MAX : c; }

// The table's row comparator: closeness ascending, unknown values last.
int S_defaultAliveListTableRowComparator(const TableRow* a, const TableRow* b) {
    int ca = closeness_key(tableRow_int(a, kColCloseness));
    int cb = closeness_key(tableRow_int(b, kColCloseness));
    return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

// S_loggClusterChanges: the status follows the good-enough count across the sweet spot and the
// cluster up limit of the own trust level.
void S_loggClusterChanges() {
    int level = sk_cc_ownTrustLevel();
    int sweet = sk_cc_getClusterSizeThreshold(level);
    int up = sk_cc_getClusterSizeUpLimit(level);
    int count = g.good_enough;
    // With a sweet spot of 5 and an up limit of 8: going from 4 to 5 sets SWEET_SPOT unless the
    // status is FIREWALLED; from 7 to 8 sets OK; from 8 to 7 goes back to SWEET_SPOT; from 5 to 4
    // sets SS_CONTACT.
    if (!g.in_sweet_spot && count >= sweet) {
        int s = sk_getSkyrelStatus();
        if (s != SKYREL_STATUS_SWEET_SPOT && s != SKYREL_STATUS_ERROR_FIREWALLED)
            sk_setSkyrelStatus(SKYREL_STATUS_SWEET_SPOT);
        g.in_sweet_spot = true;
        SK_LOG(&log_handle, kLogNotice, "We have reached the sweet spot, %d nodes", count);
    }
    if (g.in_sweet_spot && count < sweet) {
        g.in_sweet_spot = false;
        SK_LOG(&log_handle, kLogNotice, "We have left the sweet spot, %d nodes", count);
        if (sk_getSkyrelStatus() != SKYREL_STATUS_SS_CONTACT)
            sk_setSkyrelStatus(SKYREL_STATUS_SS_CONTACT);
    }
    if (g.at_up_limit && count < up) {
        g.at_up_limit = false;
        SK_LOG(&log_handle, kLogNotice, "We have left the cluster up limit, %d nodes", count);
        if (sk_getSkyrelStatus() != SKYREL_STATUS_SWEET_SPOT)
            sk_setSkyrelStatus(SKYREL_STATUS_SWEET_SPOT);
    }
    if (!g.at_up_limit && count >= up) {
        if (sk_getSkyrelStatus() != SKYREL_STATUS_OK) sk_setSkyrelStatus(SKYREL_STATUS_OK);
        g.at_up_limit = true;
        SK_LOG(&log_handle, kLogNotice, "We have reached cluster up limit, %d nodes", count);
    }
}

// Every change of the count goes through here so the status follows at once; a zero delta does
// nothing.
void change_count(int delta) {
    if (delta == 0) return;
    g.good_enough += delta;
    S_loggClusterChanges();
}

// --- Selection

// A row as the sorts see it.
struct View {
    aliveListEntry entry;
    int trust;
    int type;
    int isp;
    char country[L::kCountrySize + 1];
    int ip_flags;
};

// Extra is copied with the timestamp width, the width the format gives both text columns; the
// zero-initialized View keeps country terminated.
View make_view(const TableRow* row) {
    View v{};
    v.entry.nodeId = row_nodeid(row);
    std::memcpy(v.entry.timestamp, tableRow_text(row, kColTimestamp), kAliveListTimestampSize);
    std::memcpy(v.entry.extra, tableRow_text(row, kColExtra), kAliveListTimestampSize);
    std::memcpy(v.entry.nodeKey, tableRow_bytes(row, kColNodeKey), kAliveListKeySize);
    v.entry.pingTime = tableRow_int(row, kColPingTime);
    v.entry.closeness = tableRow_int(row, kColCloseness);
    v.trust = tableRow_int(row, kColTrustLevel);
    v.type = tableRow_int(row, kColNodeType);
    v.isp = tableRow_int(row, kColIsp);
    std::memcpy(v.country, tableRow_text(row, kColCountry), L::kCountrySize);
    v.ip_flags = tableRow_int(row, kColIpFlags);
    return v;
}

using RowPredicate = bool (*)(const View& v, int own_trust);

struct LimitSel {
    int limit;
    RowPredicate predicate;
    int own_trust;
};

// S_usefulLimitSel: every examined row spends one unit of the limit, matching or not; a limit of
// 0 rejects the row, -1 is never spent.
int S_usefulLimitSel(const TableRow* row, void* arg) {
    auto* p = static_cast<LimitSel*>(arg);
    int ret = 0;
    if (p->limit != 0) {
        // The limit counts examined rows, not matches: with limit 3 and is_rn, a table whose first
        // three rows are one regular node and two servers yields one row, and later regular nodes
        // are never looked at.
        if (p->limit > 0) --p->limit;
        ret = p->predicate == nullptr || p->predicate(make_view(row), p->own_trust) ? 1 : 0;
    }
    SK_LOG(&log_handle, kLogZirka, "p->limit: %d ret: %d", p->limit, ret);
    return ret;
}

// The rows the predicate accepts, examined in table order under the limit.
std::optional<std::vector<View>> select(int limit, RowPredicate predicate, int own_trust) {
    // No table gives nullopt; a failed selection is treated as out of memory and stops the node.
    if (g.table == nullptr) return std::nullopt;
    LimitSel sel{limit, predicate, own_trust};
    List<TableRow>* rows = table_selectWhere(g.table, S_usefulLimitSel, &sel);
    if (rows == nullptr) {
        fatal("list_create() failed, aborting");
        return std::nullopt;
    }
    std::vector<View> out;
    out.reserve(rows->count);
    for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next)
        out.push_back(make_view(n->item));
    list_destroy(rows);
    return out;
}

// The second argument, the own trust level, is used only by the three trust-band predicates.
bool is_rn(const View& v, int) { return v.type == NODEID_NODE_TYPE_RN; }
bool not_ss(const View& v, int) { return v.type != NODEID_NODE_TYPE_SS; }
bool is_server(const View& v, int) {
    return v.type == NODEID_NODE_TYPE_BS || v.type == NODEID_NODE_TYPE_SS;
}
bool is_ss(const View& v, int) { return v.type == NODEID_NODE_TYPE_SS; }
bool is_bs(const View& v, int) { return v.type == NODEID_NODE_TYPE_BS; }
bool is_unnated(const View& v, int) {
    return v.type == NODEID_NODE_TYPE_RN && v.ip_flags == 0 && v.entry.closeness >= 0;
}
bool rn_same_trust(const View& v, int own) { return is_rn(v, own) && v.trust == own; }
bool rn_lower_trust(const View& v, int own) { return is_rn(v, own) && v.trust < own; }
bool rn_higher_trust(const View& v, int own) { return is_rn(v, own) && v.trust > own; }

// The extra column read as decimal; rows written by write_row hold "0", so they compare equal.
long long extra_value(const View& v) { return std::atoll(v.entry.extra); }
// Timestamps are zero-padded to one width, so comparing them as text orders them as numbers.
int ts_compare(const View& a, const View& b) {
    return std::strncmp(a.entry.timestamp, b.entry.timestamp, kAliveListTimestampSize);
}

bool by_trust_desc_extra_desc(const View& a, const View& b) {
    if (a.trust != b.trust) return a.trust > b.trust;
    return extra_value(a) > extra_value(b);
}
bool by_timestamp_asc(const View& a, const View& b) { return ts_compare(a, b) < 0; }
bool by_timestamp_desc(const View& a, const View& b) { return ts_compare(a, b) > 0; }
bool by_extra_desc(const View& a, const View& b) { return extra_value(a) > extra_value(b); }
bool by_closeness(const View& a, const View& b) {
    return closeness_key(a.entry.closeness) < closeness_key(b.entry.closeness);
}
// Only separates BS rows from the rest; the stable sort keeps table order inside each group.
bool bs_first(const View& a, const View& b) {
    return a.type == NODEID_NODE_TYPE_BS && b.type != NODEID_NODE_TYPE_BS;
}
bool by_trust_desc_newest(const View& a, const View& b) {
    if (a.trust != b.trust) return a.trust > b.trust;
    return ts_compare(a, b) > 0;
}
bool by_trust_asc_newest(const View& a, const View& b) {
    if (a.trust != b.trust) return a.trust < b.trust;
    return ts_compare(a, b) > 0;
}

// Same ISP as the own node first, then the same country, then the rest; cut at the limit.
std::vector<View> by_proximity(std::vector<View> rows, int limit) {
    // The own node's ISP and country are the reference; if its id cannot be read, the
    // zero-initialized id is used.
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    int own_isp = isp_of(own);
    char own_country[L::kCountrySize + 1] = {};
    std::memcpy(own_country, own.bytes + L::kCountry, L::kCountrySize);
    std::vector<View> buckets[3];
    for (View& v : rows) {
        int b = v.isp == own_isp ? 0 : (std::strncmp(v.country, own_country, 2) == 0 ? 1 : 2);
        buckets[b].push_back(v);
    }
    std::vector<View> out;
    for (auto& bucket : buckets) {
        for (View& v : bucket) {
            // A negative limit never cuts. With limit 4, three same-ISP rows and five same-country
            // rows, the result is the three and the first of the five.
            if (limit >= 0 && static_cast<int>(out.size()) >= limit) return out;
            out.push_back(v);
        }
    }
    return out;
}

// The caller owns the list, whose entries are freed with it. An allocation failure frees what was
// built and stops the node.
AliveList* to_list(const std::vector<View>& rows) {
    AliveList* list = list_create<aliveListEntry>(list_deleteItem<aliveListEntry>);
    if (list == nullptr) {
        fatal("list_create() failed, aborting");
        return nullptr;
    }
    for (const View& v : rows) {
        auto* e = new (std::nothrow) aliveListEntry(v.entry);
        if (e == nullptr || list_pushBack(list, e) != 0) {
            delete e;
            list_destroy(list);
            fatal("malloc() failed, aborting");
            return nullptr;
        }
    }
    return list;
}

// The limit is spent during selection, before sorting, so the sort orders only the rows the limit
// let through; equal keys keep table order.
std::optional<std::vector<View>> sorted(int limit, RowPredicate predicate,
                                        bool (*less)(const View&, const View&), int own_trust = 0) {
    auto rows = select(limit, predicate, own_trust);
    if (rows && less != nullptr) std::stable_sort(rows->begin(), rows->end(), less);
    return rows;
}

std::optional<std::vector<View>> views_with_order(int limit, int order) {
    switch (order) {
        case ALIVE_LIST_ORDER_TRUST_BANDS: {
            int own = sk_cc_ownTrustLevel();
            // Each band gets the whole limit, so a limit of 10 can give 30 rows: same trust newest
            // first, then lower trust from the highest level down, then higher trust from the
            // lowest level up, newest first within a level.
            auto b1 = sorted(limit, rn_same_trust, by_timestamp_desc, own);
            auto b2 = sorted(limit, rn_lower_trust, by_trust_desc_newest, own);
            auto b3 = sorted(limit, rn_higher_trust, by_trust_asc_newest, own);
            if (!b1 || !b2 || !b3) return std::nullopt;
            b1->insert(b1->end(), b2->begin(), b2->end());
            b1->insert(b1->end(), b3->begin(), b3->end());
            return b1;
        }
        case ALIVE_LIST_ORDER_ALL:
            return sorted(limit, nullptr, by_trust_desc_extra_desc);
        case ALIVE_LIST_ORDER_NOT_SUPER:
            return sorted(limit, not_ss, by_trust_desc_extra_desc);
        case ALIVE_LIST_ORDER_REGULAR_OLDEST:
            return sorted(limit, is_rn, by_timestamp_asc);
        case ALIVE_LIST_ORDER_REGULAR_EXTRA:
            return sorted(limit, is_rn, by_extra_desc);
        case ALIVE_LIST_ORDER_PROXIMITY:
        case ALIVE_LIST_ORDER_REGULAR_PROXIMITY: {
            // Every row is selected and the limit applied after grouping, so the rows kept are the
            // nearest ones.
            auto rows = select(-1, order == ALIVE_LIST_ORDER_PROXIMITY ? nullptr : is_rn, 0);
            if (!rows) return std::nullopt;
            return by_proximity(std::move(*rows), limit);
        }
        case ALIVE_LIST_ORDER_REGULAR_CLOSENESS:
            return sorted(limit, is_rn, by_closeness);
        case ALIVE_LIST_ORDER_SERVERS:
            return sorted(limit, is_server, bs_first);
        case ALIVE_LIST_ORDER_SUPER:
            // No sort: super servers stay in table order.
            return sorted(limit, is_ss, nullptr);
        case ALIVE_LIST_ORDER_BUDDY:
            return sorted(limit, is_bs, bs_first);
        case ALIVE_LIST_ORDER_UNNATED:
            return sorted(limit, is_unnated, by_closeness);
        default:
            return std::nullopt;
    }
}

// Removes regular nodes, worst first, until maxSize - 20 are left; runs on every 20th update.
void prune() {
    int32_t max_size = -1;
    // Without a non-negative maxSize in the configuration nothing is pruned and the counter does
    // not move.
    if (configFile_getInt("sk_cc", "maxSize", &max_size) != 0 || max_size < 0) return;
    if (++g.update_counter < 0) return;
    int32_t method = 0;
    configFile_getInt("sk_cc", "pruneMethod", &method);
    // Only regular nodes are candidates, so servers are never pruned here.
    auto rows = method != 0 ? sorted(-1, is_rn, by_timestamp_asc) : sorted(-1, is_rn, by_closeness);
    if (rows) {
        if (method != 0) {
            SK_LOG(&log_handle, kLogDebug, "prune oldest timestamp");
        } else {
            SK_LOG(&log_handle, kLogDebug, "prune worst closeness");
            // Reversed, the order runs from worst closeness to best, and rows of unknown
            // closeness, sorted last, now come first.
            std::reverse(rows->begin(), rows->end());
        }
        int left = static_cast<int>(rows->size());
        // Pruning starts only above maxSize and then goes down to maxSize - kAliveListPruneMargin:
        // with maxSize 100, a margin of 20 and 130 regular rows, 50 are removed and 80 are left.
        if (left > max_size) {
            for (const View& v : *rows) {
                if (left <= max_size - kAliveListPruneMargin) break;
                aliveList_removeNodeId(&v.entry.nodeId);
                --left;
            }
        }
        SK_LOG(&log_handle, kLogDebug, "alivelist size: %d", left);
    }
    // Also reset when the selection failed, so the next attempt waits a full round.
    g.update_counter = kPruneCounterStart;
}

// The stored value's weight in percent; without a setting it is 50, and other values are clamped
// to 0..100.
int percentage_from_old() {
    int32_t q = 50;
    if (configFile_getInt("sk_cc", "percentageFromOldPingCloseness", &q) != 0) q = 50;
    return std::clamp<int>(q, 0, 100);
}

// Reads one integer column of the node's row; -1 for null arguments or when no row has the key.
int S_alivelist_getSingleInt(const sk_nodeid_t* nid, int column, int* out) {
    if (nid == nullptr || out == nullptr) return -1;
    RowRef row = select_row(*nid);
    if (!row) {
        SK_LOG(&log_handle, kLogDebug, "nid:\n%s\n does not exist in alive list table",
               nid_text(*nid).c_str());
        return -1;
    }
    *out = tableRow_int(row.get(), column);
    return 0;
}

// Writes one integer column of the row with the node's key; a negative result of the table update
// becomes -1.
int S_alivelist_setSingleInt(const sk_nodeid_t* nid, int column, int value) {
    if (nid == nullptr || g.table == nullptr) return -1;
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(*nid, key);
    return table_updatePrimaryColumn(g.table, column, 1, static_cast<const void*>(key), value) < 0
               ? -1
               : 0;
}

}  // namespace

// The key is the first and the last half of the box id, so records of one node with other
// addresses or levels map to the same row.
void aliveList_nodeKey(const sk_nodeid_t& nid, uint8_t key[kAliveListKeySize]) {
    std::memcpy(key, nid.bytes + L::kBoxIdFirst, L::kBoxIdHalf);
    std::memcpy(key + L::kBoxIdHalf, nid.bytes + L::kBoxIdLast, L::kBoxIdHalf);
}

// The requester survives aliveList_close, so it may be set before init.
void aliveList_setPingRequester(aliveList_pingRequester_t requester) { g.ping = requester; }

int aliveList_init() {
    sk_log_initLog(&log_handle, "sk_cc");
    char format[128];
    std::snprintf(format, sizeof format, kFormatTemplate, kAliveListKeySize, NODEID_SIZE,
                  kAliveListTimestampSize, kAliveListTimestampSize);
    SK_LOG(&log_handle, kLogDebug, "alivelist table format: %s\n", format);

    sk_nodeid_t own{};
    if (!own_nodeid(&own)) return -1;
    // Closing first lets init run again without leaking the earlier table or list, and starts the
    // state from zero.
    aliveList_close();
    g.table = S_table_create(sk_db(), ALIVE_LIST_TBL, format, TIMER_SAVE_REGULARLY,
                             S_defaultAliveListTableRowComparator);
    if (g.table == nullptr) {
        SK_LOG(&log_handle, kLogEmerg, "creating alivelist table failed.");
        return -1;
    }

    // After a restart no node counts as measured: measurements come back through pings.
    if (List<TableRow>* rows = table_selectWhere(g.table, nullptr, nullptr); rows != nullptr) {
        std::vector<std::pair<sk_nodeid_t, std::string>> keep;
        for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next)
            keep.emplace_back(row_nodeid(n->item), tableRow_text(n->item, kColTimestamp));
        list_destroy(rows);
        for (const auto& [nid, ts] : keep) write_row(nid, ts.c_str(), -1, -1);
    }

    std::string ss_text;
    if (configFile_getString("sk_cc", "superServer", &ss_text) != 0) {
        SK_LOG(&log_handle, kLogEmerg, "configFile_getString('superServer') failed.");
        return -1;
    }
    sk_nodeid_t ss{};
    if (sk_nodeid_a2b(ss_text.c_str(), &ss) != NODEID_SUCCESS) {
        SK_LOG(&log_handle, kLogEmerg,
               "supern server from config file faile in sk_nodeid_a2b() for ss: %s",
               ss_text.c_str());
        return -1;
    }
    // aliveList_update with -1 records no measurement; a newly inserted row then gets a ping
    // request when a requester is set.
    if (!same_node(ss, own)) {
        SK_LOG(&log_handle, kLogDebug, "adding %s", ss_text.c_str());
        aliveList_update(&ss, -1);
    }
    return 0;
}

// Frees the table and the unnated list and resets all state except the ping requester.
void aliveList_close() {
    if (g.table != nullptr) table_destroy(g.table);
    if (g.unnated != nullptr) list_destroy(g.unnated);
    aliveList_pingRequester_t ping = g.ping;
    g = State{};
    g.ping = ping;
}

// Records a node as alive, taking pingTime as a new measurement when it is 0 or more; the result
// is the table write's, or -1 for refused input.
int aliveList_update(const sk_nodeid_t* nid, int pingTime) {
    if (nid == nullptr || g.table == nullptr) return -1;
    const int limit = threshold();
    sk_nodeid_t own{};
    if (!own_nodeid(&own)) return -1;
    const int type = type_of(*nid);
    // A super server keeps no regular nodes in its list.
    if (type_of(own) == NODEID_NODE_TYPE_SS && type == NODEID_NODE_TYPE_RN) return -1;
    if (same_node(*nid, own)) {
        SK_LOG(&log_handle, kLogErr, "The node's own node id should never be in the alivelist");
        return -1;
    }
    const uint32_t ip = access_ip_of(*nid);
    if (ip == 0) {
        SK_LOG(&log_handle, kLogErr, "We don't wan't to add a node with address 0!");
        return -1;
    }
    std::string ts = make_timestamp();
    // Only a timestamp of the exact field width is stored.
    if (static_cast<int>(ts.size()) != kAliveListTimestampSize) {
        SK_LOG(&log_handle, kLogErr, "error creating timestamp, %s", ts.c_str());
        return -1;
    }

    int ping = -1;
    int closeness = -1;
    if (pingTime >= 0) {
        closeness = sk_cc_getCloseness(pingTime, &own, nid);
        // A failed closeness computation counts as no measurement, so ping stays -1.
        if (closeness < 0) {
            SK_LOG(&log_handle, kLogErr, "sk_cc_getCloseness() < 0.");
            closeness = -1;
        } else {
            ping = pingTime;
        }
    }

    int result = -1;
    if (RowRef row = select_row(*nid)) {
        const int p0 = tableRow_int(row.get(), kColPingTime);
        const int c0 = tableRow_int(row.get(), kColCloseness);
        const int old_type = tableRow_int(row.get(), kColNodeType);
        // The old values sit in locals, so the row can be released before the table is written.
        row.reset();
        if (c0 < 0 && closeness >= 0) {
            if (type == NODEID_NODE_TYPE_SS) {
                SK_LOG(&log_handle, kLogInfo, "SS is available");
            } else if (type == NODEID_NODE_TYPE_BS) {
                SK_LOG(&log_handle, kLogInfo, "BS %d.%d.%d.%d is available", ip >> 24,
                       (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
            }
        }
        // A server marked unreachable keeps its old ping time but not its closeness: blending
        // with the -1 would make up a closeness, so it takes the new values as a first
        // measurement does.
        if (ping >= 0 && p0 >= 0 && c0 >= 0) {
            SK_LOG(&log_handle, kLogDebug, "update with a weighted mean value");
            const int q = percentage_from_old();
            // An integer mean weighted by q, the old value's share: with q 50, pings 100 and 60
            // give 80 and closenesses 40 and 20 give 30; with q 75 the pings give 90.
            ping = (q * p0 + (100 - q) * ping) / 100;
            closeness = (q * c0 + (100 - q) * closeness) / 100;
        } else if (ping >= 0) {
            SK_LOG(&log_handle, kLogDebug, "update with the new pingtime and closeness values");
        } else {
            SK_LOG(&log_handle, kLogDebug, "update but not 'pingTime' and 'closeness' fields");
            // Without a measurement the stored ping and closeness are written back, so only the
            // other columns, the timestamp above all, change.
            ping = p0;
            closeness = c0;
        }
        result = write_row(*nid, ts.c_str(), ping, closeness);
        if (result == 0) {
            // Both sides use the limit read at the start. A regular node going from closeness 10
            // to 200 under a limit of 100 gives 0 - 1 = -1; a BS row becoming a regular node with
            // good closeness gives +1.
            const bool was = old_type == NODEID_NODE_TYPE_RN && c0 >= 0 && c0 <= limit;
            const bool is = type == NODEID_NODE_TYPE_RN && closeness >= 0 && closeness <= limit;
            change_count(static_cast<int>(is) - static_cast<int>(was));
        }
    } else {
        SK_LOG(&log_handle, kLogDebug, "insert");
        if (type == NODEID_NODE_TYPE_BS)
            SK_LOG(&log_handle, kLogInfo, "New BS %s", ip_text(ip).c_str());
        result = write_row(*nid, ts.c_str(), ping, closeness);
        if (result == 0) {
            // A new node without a measurement is pinged with no delay; one with a measurement
            // counts at once when it is good enough.
            if (closeness < 0) {
                SK_LOG(&log_handle, kLogDebug, "send PING");
                if (g.ping != nullptr) g.ping(nid, kPingAtOnce);
            } else if (in_good_range(type, closeness)) {
                change_count(1);
            }
        }
    }
    // Pruning is attempted after every update that got this far, whether the write succeeded or
    // not.
    prune();
    return result;
}

// Deletes a regular node's row and lowers the count when it was good enough. BS and SS rows are
// never deleted: their closeness is set to -1, and a row already at -1 returns early, so the
// warning is logged once per transition.
void aliveList_removeNodeId(const sk_nodeid_t* nid) {
    if (nid == nullptr) return;
    RowRef row = select_row(*nid);
    if (!row) return;
    const int type = tableRow_int(row.get(), kColNodeType);
    const int closeness = tableRow_int(row.get(), kColCloseness);
    const sk_nodeid_t stored = row_nodeid(row.get());
    row.reset();
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(*nid, key);
    if (type == NODEID_NODE_TYPE_BS || type == NODEID_NODE_TYPE_SS) {
        if (closeness < 0) return;
        if (S_alivelist_setSingleInt(nid, kColCloseness, -1) != 0) return;
        if (type == NODEID_NODE_TYPE_SS) {
            SK_LOG(&log_handle, kLogWarning, "SS is unreachable");
        } else {
            SK_LOG(&log_handle, kLogWarning, "BS %s is unreachable", nid_text(stored).c_str());
        }
        return;
    }
    // Rows of the reserved type are deleted like regular nodes, but only regular nodes were
    // counted: the count must not go down for any other row.
    const bool good = in_good_range(type, closeness);
    if (table_deletePrimary(g.table, static_cast<const void*>(key)) == 1 && good) change_count(-1);
}

// On success *nid is overwritten with the stored id, which may carry other addresses than the one
// asked for, since the key ignores them.
int aliveList_lookup(sk_nodeid_t* nid, int* closeness) {
    if (nid == nullptr) {
        SK_LOG(&log_handle, kLogErr, "nid must not be NULL");
        return -1;
    }
    RowRef row = select_row(*nid);
    if (!row) return -1;
    *nid = row_nodeid(row.get());
    if (closeness != nullptr) *closeness = tableRow_int(row.get(), kColCloseness);
    return 0;
}

int aliveList_exists(const sk_nodeid_t* nid) {
    if (nid == nullptr) {
        SK_LOG(&log_handle, kLogErr, "invalid parameter.");
        return 0;
    }
    // 1 when a row has the node's key, else 0, also before init.
    return select_row(*nid) ? 1 : 0;
}

// A null nid stands for the own node. Only the timestamp column is rewritten, with the current
// time; ping and closeness stay.
int aliveList_updateTimestamp(const sk_nodeid_t* nid) {
    sk_nodeid_t id{};
    if (nid != nullptr) {
        id = *nid;
    } else if (!own_nodeid(&id)) {
        return -1;
    }
    if (g.table == nullptr) return -1;
    std::string ts = make_timestamp();
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(id, key);
    return table_updatePrimaryColumn(g.table, kColTimestamp, 1, static_cast<const void*>(key),
                                     ts.c_str());
}

// Thin wrappers over the single-column helpers that add a log line on failure.
int alivelist_getCloseness(const sk_nodeid_t* nid, int* out) {
    int rc = S_alivelist_getSingleInt(nid, kColCloseness, out);
    if (rc != 0)
        SK_LOG(&log_handle, kLogDebug, "query closeness failed for nid %s",
               nid != nullptr ? nid_text(*nid).c_str() : "(null)");
    return rc;
}

int alivelist_getPingTime(const sk_nodeid_t* nid, int* out) {
    int rc = S_alivelist_getSingleInt(nid, kColPingTime, out);
    if (rc != 0) SK_LOG(&log_handle, kLogDebug, "query pingTime failed.");
    return rc;
}

int alivelist_setCloseness(const sk_nodeid_t* nid, int value) {
    int rc = S_alivelist_setSingleInt(nid, kColCloseness, value);
    if (rc != 0) SK_LOG(&log_handle, kLogErr, "alivelist_setCloseness() failed.");
    return rc;
}

// The range check relies on the order values running without gaps from TRUST_BANDS to UNNATED.
// NONE gives nullptr without a log line.
AliveList* aliveList_getWithOrder(int limit, int order) {
    if (order == ALIVE_LIST_ORDER_NONE) return nullptr;
    if (order < ALIVE_LIST_ORDER_TRUST_BANDS || order > ALIVE_LIST_ORDER_UNNATED) {
        SK_LOG(&log_handle, kLogErr, "Unknown eAliveListOrder");
        return nullptr;
    }
    auto rows = views_with_order(limit, order);
    return rows ? to_list(*rows) : nullptr;
}

AliveList* aliveList_getExchangeNodes(int* below_up_limit) {
    const int level = sk_cc_ownTrustLevel();
    const int sweet = sk_cc_getClusterSizeThreshold(level);
    const int most = sk_cc_getMaxAliveListExchangeNumber(level);
    const int up = sk_cc_getClusterSizeUpLimit(level);
    const int limit = threshold();

    auto all = sorted(-1, is_rn, by_closeness);
    if (!all) {
        SK_LOG(&log_handle, kLogErr, "S_getAliveListCount() failed.");
        return nullptr;
    }
    const int regular = static_cast<int>(all->size());
    // Counts regular rows whose closeness is at least 0 and below the limit.
    const int good = static_cast<int>(std::count_if(all->begin(), all->end(), [&](const View& v) {
        return v.entry.closeness >= 0 && v.entry.closeness < limit;
    }));
    if (below_up_limit != nullptr) *below_up_limit = good < up ? 1 : 0;

    // Below the sweet spot, or with no more regular nodes than may be exchanged, the closest
    // `most` nodes are sent, all of them when most is negative.
    if (good < sweet || regular <= most) {
        if (most >= 0 && static_cast<int>(all->size()) > most) all->resize(most);
        return to_list(*all);
    }
    // Otherwise the list has two parts: closest nodes under a limit of minExchange (0 meaning
    // none), then oldest regular nodes under most - minExchange; with most 30 and minExchange 10
    // the limits are 10 and 20. A failed second part still returns the first.
    const int good_limit = sk_cc_settings().minExchange;
    const int rest_limit = most - good_limit;
    SK_LOG(&log_handle, kLogDebug, "good_limit: %d, rest_limit: %d", good_limit, rest_limit);
    auto good_part = sorted(good_limit == 0 ? -1 : good_limit, is_rn, by_closeness);
    if (!good_part) {
        SK_LOG(&log_handle, kLogErr, "querying the good enough part failed.");
        return nullptr;
    }
    auto rest = views_with_order(rest_limit, ALIVE_LIST_ORDER_REGULAR_OLDEST);
    if (!rest) {
        SK_LOG(&log_handle, kLogWarning, "WARNING: querying the rest part failed.");
    } else {
        good_part->insert(good_part->end(), rest->begin(), rest->end());
    }
    return to_list(*good_part);
}

// Pops one node per call from a cached list. An empty list is rebuilt from up to unNATedRNListSize
// unnated regular nodes by closeness, then every BS and SS, BS first; -1 when nothing is left.
int alivelist_getNextUnNatedNode(sk_nodeid_t* out) {
    if (out == nullptr) return -1;
    if (g.unnated == nullptr || g.unnated->count == 0) {
        if (g.unnated != nullptr) list_destroy(g.unnated);
        g.unnated =
            aliveList_getWithOrder(sk_cc_settings().unNATedRNListSize, ALIVE_LIST_ORDER_UNNATED);
        if (g.unnated == nullptr) return -1;
        const int regular = static_cast<int>(g.unnated->count);
        AliveList* servers = aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SERVERS);
        const int buddysupers = servers != nullptr ? static_cast<int>(servers->count) : 0;
        if (servers != nullptr) list_cat(g.unnated, servers);
        SK_LOG(&log_handle, kLogDebug, "buddysupers: %d, regular: %d", buddysupers, regular);
        SK_LOG(&log_handle, kLogDebug, "list size: %d", static_cast<int>(g.unnated->count));
        if (g.unnated->count == 0) {
            SK_LOG(&log_handle, kLogWarning, "no unnated nodes in list");
            return -1;
        }
    }
    // The entry was allocated with new in to_list, so the unique_ptr frees it once the id is
    // copied out.
    std::unique_ptr<aliveListEntry> e(list_popFront(g.unnated));
    if (!e) return -1;
    *out = e->nodeId;
    return 0;
}

// The count kept by change_count, not recounted from the table.
int aliveList_getGoodEnoughCount() { return g.good_enough; }

int aliveList_rowCount() { return g.table != nullptr ? table_rowCount(g.table) : 0; }

// Up to maxAlivelistSizeAtExchange nodes, nearest first, in the binary form.
int aliveList_serialize(std::vector<uint8_t>* out) {
    ListRef entries(aliveList_getWithOrder(sk_cc_settings().maxAlivelistSizeAtExchange,
                                           ALIVE_LIST_ORDER_PROXIMITY));
    if (!entries) return -1;
    return aliveList_serializeAliveList(entries.get(), out);
}

// Each entry is the node id field, a ',' and the timestamp characters without terminator. One
// timestamp of the wrong length clears the output and fails the whole list; otherwise the byte
// count is returned.
int aliveList_serializeAliveList(const AliveList* entries, std::vector<uint8_t>* out) {
    if (entries == nullptr || out == nullptr) return -1;
    out->clear();
    out->reserve(static_cast<size_t>(entries->count) * ALIVE_LIST_ITEM_LENGTH);
    for (ListNode<aliveListEntry>* n = entries->head; n != nullptr; n = n->next) {
        const aliveListEntry& e = *n->item;
        const size_t len = strnlen(e.timestamp, sizeof e.timestamp);
        if (len != kAliveListTimestampSize) {
            SK_LOG(&log_handle, kLogErr, "Timestamp too small: %s", e.timestamp);
            SK_LOG(&log_handle, kLogErr, "Expected: %d, Found: %d", kAliveListTimestampSize,
                   static_cast<int>(len));
            out->clear();
            return -1;
        }
        wireField_appendNodeId(out, e.nodeId.bytes);
        out->push_back(',');
        out->insert(out->end(), e.timestamp, e.timestamp + kAliveListTimestampSize);
    }
    return static_cast<int>(out->size());
}

// All rows in the given order; an unknown order or a failure gives an empty vector.
std::vector<sk_nodeid_t> aliveList_idsWithOrder(int order) {
    std::vector<sk_nodeid_t> out;
    AliveList* list = aliveList_getWithOrder(-1, order);
    if (list == nullptr) return out;
    for (ListNode<aliveListEntry>* n = list->head; n != nullptr; n = n->next)
        out.push_back(n->item->nodeId);
    list_destroy(list);
    return out;
}

// Reads only the node id of each fixed-size item and skips its timestamp; a trailing partial item
// is ignored, so bytes for 2.5 items give 2 ids.
std::vector<sk_nodeid_t> aliveList_parsePayload(std::span<const uint8_t> payload) {
    std::vector<sk_nodeid_t> out;
    out.reserve(payload.size() / ALIVE_LIST_ITEM_LENGTH);
    for (size_t off = 0; off + ALIVE_LIST_ITEM_LENGTH <= payload.size();
         off += ALIVE_LIST_ITEM_LENGTH) {
        sk_nodeid_t nid;
        wireField_getNodeId(payload.subspan(off), nid.bytes);
        out.push_back(nid);
    }
    return out;
}

// Lines are "%5d,<node id text>,<timestamp>\n", numbered from 1 and right-aligned in 5 characters.
int aliveList_serializeAliveList_ascii(const AliveList* entries, std::string* out) {
    if (entries == nullptr || out == nullptr) return -1;
    out->clear();
    out->reserve(static_cast<size_t>(entries->count) * kAliveListAsciiLineLength);
    int line = 0;
    for (ListNode<aliveListEntry>* n = entries->head; n != nullptr; n = n->next) {
        char buf[kAliveListAsciiLineLength + 16];
        std::snprintf(buf, sizeof buf, "%5d,%s,%s\n", ++line, nid_text(n->item->nodeId).c_str(),
                      n->item->timestamp);
        out->append(buf);
    }
    return static_cast<int>(out->size());
}

// Every row, nearest first, as text.
int aliveList_serialize_ascii(std::string* out) {
    ListRef entries(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_PROXIMITY));
    if (!entries) return -1;
    return aliveList_serializeAliveList_ascii(entries.get(), out);
}
