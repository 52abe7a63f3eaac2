/*
 * Builds a snapshot of this node's state on a framework timer and hands it to the HTTP workers. On
 * each tick, the last published snapshot is read and the code decides whether the replication
 * tables are due. It then calls sk_dashboard_collect, which fills a new snapshot in a fixed order:
 * node identity, overlay peers, pull stream and bandwidth, the store, and the replication tables.
 * Published keeps the newest snapshot, a sequence counter and the timer handle under one mutex.
 * Readers receive a shared pointer to an immutable snapshot, so a newer publish never changes one
 * they hold. sk_dashboard_start creates the timer at most once, and sk_dashboard_stop destroys it
 * and drops the snapshot.
 */
#include "dashboard/dashboard_data.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dashboard/dashboard_internal.h"
#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/cc/sk_cc_levels.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/frame.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/nat/discovery.h"
#include "framework/nat/upnp.h"
#include "framework/timer/timer.h"
#include "portability/pt_file.h"
#include "portability/pt_thread.h"
#include "portability/pt_time.h"

namespace {

// The push tables as their owners define them (database sk_db).
constexpr const char* kPushEventTable = "SK_PUSH_PARTICIPANT_EVENT_TBL";
// The first field's width here (137, then 136 for the other tables) is the bound that text_column
// uses in collect_replication, and the column indices read there follow these formats' field
// order.
constexpr const char* kPushEventFormat = "%137s:%194s%d%d%d%d%lld%d";
constexpr const char* kPushSliceTable = "SK_PUSH_PARTICIPANT_SLICE_TBL";
constexpr const char* kPushSliceFormat = "%136s:%5s:%lld%lld%d%16b%d";
constexpr const char* kPumaCridTable = "sk_puma_crid_table";
constexpr const char* kPumaCridFormat = "%136s:%d%d%d%d%lld";
constexpr const char* kPumaNodeSliceTable = "sk_puma_participator_node_slice_table";
constexpr const char* kPumaNodeSliceFormat = "%136s:%d:%16b:%193s%d";
constexpr const char* kBlacklistTable = "sk_blacklist_table";
constexpr const char* kBlacklistFormat = "%136s:%lld";

// Push slice states that collect_replication counts as done or failed. Any other value counts
// toward neither.
constexpr int kPushSliceDone = 106;
constexpr int kPushSliceFail = 107;

// Written by the loop's tick, read by the HTTP workers. The timer table is taken under `mutex`.
struct Published {
    sk::pt::Mutex mutex;
    // Immutable once published. A worker holding a copy keeps that snapshot alive after a newer
    // one replaces it.
    std::shared_ptr<const DashboardSnapshot> snapshot GUARDED_BY(mutex);
    // Incremented under the mutex on each publish and stamped into that snapshot, so the first
    // snapshot published gets 1.
    uint64_t seq GUARDED_BY(mutex) = 0;
    // Stays kInvalidHandle while no timer runs. sk_dashboard_start checks it so that a second
    // start creates nothing.
    sk_handle_t timer GUARDED_BY(mutex) = kInvalidHandle;
};

// The media service's port, given at start (the snapshot is collected on the work loop and read
// by the HTTP workers).
std::atomic<int> g_httpPort{0};

// A function-local static, built on the first call.
Published& published() {
    static Published p;
    return p;
}

std::string ip_text(uint32_t ip) {
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                  ip & 0xFF);
    return b;
}

std::string role_of(int type) {
    switch (type) {
        case NODEID_NODE_TYPE_RN:
            return "RN";
        case NODEID_NODE_TYPE_BS:
            return "BS";
        case NODEID_NODE_TYPE_SS:
            return "SS";
        default:
            return "?";
    }
}

// Returns an empty string when the id cannot be converted.
std::string nid_text(const sk_nodeid_t& nid) {
    char text[ASCII_NODEID_SIZE + 1];
    return sk_nodeid_b2a(&nid, text) == NODEID_SUCCESS ? std::string(text) : std::string();
}

std::string nid_address(const sk_nodeid_t& nid) {
    uint32_t ip = 0;
    uint16_t port = 0;
    sk_nodeid_get_global_ip(&nid, &ip);
    sk_nodeid_get_global_tcp_port(&nid, &port);
    return ip_text(ip) + ":" + std::to_string(port);
}

// Seconds since the process started, from the kernel's record of it.
int64_t process_uptime() {
    // Uptime is the system uptime minus the process start time. Any read that fails gives 0.
    std::ifstream up("/proc/uptime");
    double system_up = 0;
    if (!(up >> system_up)) return 0;
    std::ifstream st("/proc/self/stat");
    std::string line;
    std::getline(st, line);
    // The command name may hold spaces or ')', so the fields are parsed after the last ')'. The +2
    // skips ") ".
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && fields >> f; ++i) {
    }
    // The stream fails when fewer than 20 fields were read, which gives 0. Example: starttime
    // 12345 at 100 ticks/s is 123.45 s after boot; with a system uptime of 200.0 the result is 76.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!fields || ticks <= 0) return 0;
    const double started = std::strtod(f.c_str(), nullptr) / static_cast<double>(ticks);
    return std::max<int64_t>(0, static_cast<int64_t>(system_up - started));
}

// Each field is set only when its getter succeeds; otherwise it keeps the snapshot's default. A
// mediator address of 0 leaves mediatorAddress unset.
void collect_node(DashboardSnapshot& s) {
    s.status = sk_getSkyrelStatus();
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS) {
        s.nodeId = nid_text(own);
        sk_boxid_t box{};
        if (sk_nodeid_get_boxid(&own, &box) == NODEID_SUCCESS) s.boxId = sk_boxid_toHex(box);
        s.role = role_of(sk_nodeid_get_nodetype(&own));
        s.trustLevel = sk_nodeid_get_trustlevel(&own);
        uint16_t u16 = 0;
        if (sk_nodeid_get_netid(&own, &u16) == NODEID_SUCCESS) s.netId = u16;
        uint32_t ip = 0;
        if (sk_nodeid_get_global_ip(&own, &ip) == NODEID_SUCCESS) s.accessAddress = ip_text(ip);
        if (sk_nodeid_get_global_tcp_port(&own, &u16) == NODEID_SUCCESS) s.accessTcpPort = u16;
        if (sk_nodeid_get_global_udp_port(&own, &u16) == NODEID_SUCCESS) s.accessUdpPort = u16;
        if (sk_nodeid_get_mediator_ip(&own, &ip) == NODEID_SUCCESS && ip != 0)
            s.mediatorAddress = ip_text(ip);
        int flags = -1;
        if (sk_nodeid_get_global_ip_flags(&own, &flags) == NODEID_SUCCESS) s.natFlags = flags;
    }
    configFile_getString("sk_conn", "bind_address", &s.bindAddress);
    s.httpPort = g_httpPort.load();
    s.discoveryDone = sk_fw_discovery_isDone() != 0;
    s.portMapping = upnp_state();
    s.version = static_cast<int>(sk::fw::kFrameVersion);
    s.uptimeSeconds = process_uptime();
}

void collect_overlay(DashboardSnapshot& s) {
    const int level = sk_cc_ownTrustLevel();
    // The up limit is logged on each query: only asked again when the level changes.
    static int cached_level = -2;
    static int cached_up = -1;
    if (level != cached_level) {
        cached_level = level;
        cached_up = sk_cc_getClusterSizeUpLimit(level);
    }
    s.upLimit = cached_up;
    s.sweetSpot = sk_cc_getClusterSizeThreshold(level);
    s.closenessThreshold = sk_cc_getClosenessThreshold(level);
    s.goodEnough = aliveList_getGoodEnoughCount();
    // The returned list is destroyed at the end of this function, and a null list leaves peers
    // empty.
    AliveList* list = aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_ALL);
    if (list == nullptr) return;
    for (ListNode<aliveListEntry>* n = list->head; n != nullptr; n = n->next) {
        const aliveListEntry& e = *n->item;
        DashboardPeer p;
        p.nodeId = nid_text(e.nodeId);
        p.address = nid_address(e.nodeId);
        const int type = sk_nodeid_get_nodetype(&e.nodeId);
        p.role = role_of(type);
        p.ping = e.pingTime;
        p.closeness = e.closeness;
        // Only RN peers can count, and a negative closeness or threshold never counts. With
        // threshold 50, closeness 30 counts and 60 does not.
        p.goodEnough = type == NODEID_NODE_TYPE_RN && e.closeness >= 0 &&
                       s.closenessThreshold >= 0 && e.closeness <= s.closenessThreshold;
        s.peers.push_back(std::move(p));
    }
    list_destroy(list);
}

// Stream fields are filled only while a pull exists, but bandwidth and rates are taken every time.
void collect_stream(DashboardSnapshot& s, const DashboardSnapshot* previous) {
    PullView v = sk_pull_view();
    s.pullExists = v.progress.exists;
    if (s.pullExists) {
        s.crid = v.crid;
        s.initStatus = v.progress.initStatus;
        s.runState = v.progress.runState;
        s.errorCode = v.progress.errorCode;
        s.numSlices = v.progress.numSlices;
        s.contentSize = v.progress.contentSize;
        s.sliceMap.assign(v.progress.sliceMap.begin(), v.progress.sliceMap.end());
        s.firstWanted = v.firstWanted;
        s.endSlice = v.endSlice;
        s.aheadSlice = v.aheadSlice;
        s.bytesFed = v.bytesFed;
        for (const PullNodeView& n : v.nodes) {
            DashboardPullNode d;
            d.nodeId = nid_text(n.nid);
            d.address = nid_address(n.nid);
            // Fallback nodes show as "CS" whatever their node type.
            d.role = n.fallback ? "CS" : role_of(sk_nodeid_get_nodetype(&n.nid));
            d.status = n.status;
            d.requestMap = n.requestMap;
            d.feeding = n.feeding;
            d.slicesFed = n.slicesFed;
            d.bytesFed = n.bytesFed;
            d.misses = n.misses;
            d.errors = n.errors;
            s.pullNodes.push_back(std::move(d));
        }
    }
    sk_fw_bandwidth_getTotals(&s.totalReceived, &s.totalSent);
    // The minutes form a ring of kBandwidthMinutes slots. The loop takes the kDashboardMinutes
    // slots before `next`, oldest first. The double modulo keeps the index non-negative: with a
    // ring of 60, next 2 and i 5, (-3 % 60 + 60) % 60 = 57.
    const int next = sk_fw_bandwidth_minuteIndex();
    for (int i = kDashboardMinutes; i >= 1; --i) {
        const sk_fw_bandwidth_minute m = sk_fw_bandwidth_getMinute(
            ((next - i) % kBandwidthMinutes + kBandwidthMinutes) % kBandwidthMinutes);
        s.minutes.push_back({.received = m.received_per_sec, .sent = m.sent_per_sec});
    }
    // Rates are set only when time moved forward and neither total went down; otherwise they keep
    // their defaults. Example: snapshots 2000 ms apart with 500000 more received gives a receive
    // rate of 250000 per second.
    if (previous != nullptr && s.takenMs > previous->takenMs &&
        s.totalReceived >= previous->totalReceived && s.totalSent >= previous->totalSent) {
        const double dt = static_cast<double>(s.takenMs - previous->takenMs) / 1000.0;
        s.receiveRate = static_cast<double>(s.totalReceived - previous->totalReceived) / dt;
        s.sendRate = static_cast<double>(s.totalSent - previous->totalSent) / dt;
    }
    // Each collect call adds one entry to the history copied from the previous snapshot. The
    // history is then trimmed to its last kDashboardRecentSeconds entries.
    if (previous != nullptr) s.recent = previous->recent;
    s.recent.push_back({.received = s.receiveRate, .sent = s.sendRate});
    if (static_cast<int>(s.recent.size()) > kDashboardRecentSeconds)
        s.recent.erase(s.recent.begin(), s.recent.end() - kDashboardRecentSeconds);
}

void collect_storage(DashboardSnapshot& s) {
    const StorageCounters c = sk_storage_counters();
    s.pushSpace = c.pushSpace;
    s.pushUsed = c.pushUsage;
    s.pushFree = sk_storage_getAvailablePushSpace();
    // Pull space is what remains of the total after push space, clamped at 0.
    s.pullSpace = std::max<int64_t>(0, c.totalSpace - c.pushSpace);
    s.pullUsed = c.pullUsage;
    s.pullFree = sk_storage_getAvailablePullSpace(nullptr);
    s.reserved = c.reserved;
    s.reservedUsed = c.reservedUsed;
    // diskFree keeps its default when the free-space query fails.
    if (auto free = sk::pt::free_disk_space(sk_storage_dir()))
        s.diskFree = static_cast<int64_t>(*free);
    List<sContentInfo>* contents = sk_storage_getContents();
    if (contents == nullptr) return;
    for (ListNode<sContentInfo>* n = contents->head; n != nullptr; n = n->next) {
        // Contents past kDashboardMaxContents are skipped, but the whole list is still destroyed
        // below.
        if (static_cast<int>(s.contents.size()) >= kDashboardMaxContents) break;
        DashboardContent d;
        d.crid = n->item->crid;
        sContentStat st{};
        if (sk_storage_statContent(d.crid.c_str(), &st) == SK_STORAGE_OK) {
            d.size = st.contentSize;
            d.usage = st.contentUsage;
            d.slices = st.slices;
        }
        d.reservation = sk_storage_reservation_getSize(d.crid.c_str());
        // When no listing is returned, the slice lists stay empty and incomplete stays 0.
        if (List<sFileInfo>* dir = sk_storage_getDir(d.crid.c_str())) {
            for (ListNode<sFileInfo>* f = dir->head; f != nullptr; f = f->next) {
                const sFileInfo& fi = *f->item;
                if (fi.slice < 0) continue;  // the index and tracking files
                if (fi.fileClass == SK_STORAGE_CLASS_PUSH)
                    d.pushSlices.push_back(fi.slice);
                else
                    d.pullSlices.push_back(fi.slice);
                if (fi.complete == 0) ++d.incomplete;
            }
            list_destroy(dir);
        }
        // Sorted so the slices appear in ascending order whatever order the listing had.
        std::sort(d.pushSlices.begin(), d.pushSlices.end());
        std::sort(d.pullSlices.begin(), d.pullSlices.end());
        s.contents.push_back(std::move(d));
    }
    list_destroy(contents);
}

// Calls `row` for each row of the named table of sk_db, at most kDashboardMaxRows. An absent
// table reads as empty: the name is then only opened in memory and is never saved.
template <class F>
void read_table(const char* name, const char* format, F&& row) {
    if (sk_db() == nullptr) return;
    // TIMER_SAVE_NEVER: opening a table here, present or not, never writes it back.
    Table* t = S_table_create(sk_db(), name, format, TIMER_SAVE_NEVER, nullptr);
    if (t == nullptr) return;
    if (List<TableRow>* rows = table_selectWhere(t, nullptr, nullptr)) {
        int n = 0;
        // The cap counts rows handed to `row`; the rest of the selected list is skipped and freed.
        for (ListNode<TableRow>* r = rows->head; r != nullptr && n < kDashboardMaxRows;
             r = r->next, ++n)
            row(r->item);
        list_destroy(rows);
    }
    table_destroy(t);
}

std::string text_column(const TableRow* row, int column, std::size_t size) {
    const char* p = tableRow_text(row, column);
    // strnlen bounds the text by the column width, so a field without a terminator inside `size`
    // is cut at `size` bytes.
    return std::string(p, strnlen(p, size));
}

void collect_replication(DashboardSnapshot& s) {
    // Job rows must be read before their slice rows: a slice row is attached to the first job with
    // the same crid, and one matching no job is dropped.
    read_table(kPushEventTable, kPushEventFormat, [&](const TableRow* r) {
        DashboardPushJob j;
        j.crid = text_column(r, 0, 137);
        j.publisher = text_column(r, 1, 194);
        j.slices = tableRow_int(r, 2);
        j.reservedMb = tableRow_int(r, 4);
        j.state = tableRow_int(r, 5);
        j.errors = tableRow_int(r, 7);
        s.pushJobs.push_back(std::move(j));
    });
    read_table(kPushSliceTable, kPushSliceFormat, [&](const TableRow* r) {
        const std::string crid = text_column(r, 0, 136);
        for (DashboardPushJob& j : s.pushJobs) {
            if (j.crid != crid) continue;
            ++j.slicesKnown;
            const int64_t size = tableRow_int64(r, 2);
            const int state = tableRow_int(r, 4);
            j.bytesTotal += std::max<int64_t>(0, size);
            // Done bytes are clamped to the slice size: a size of 1000 with 1200 done adds 1000. A
            // negative size adds 0 to both totals.
            j.bytesDone += std::clamp<int64_t>(tableRow_int64(r, 3), 0, std::max<int64_t>(0, size));
            if (state == kPushSliceDone) ++j.slicesDone;
            if (state == kPushSliceFail) ++j.slicesFailed;
            break;
        }
    });
    read_table(kPumaCridTable, kPumaCridFormat, [&](const TableRow* r) {
        DashboardPublishJob j;
        j.crid = text_column(r, 0, 136);
        j.state = tableRow_int(r, 1);
        j.remote = tableRow_int(r, 2) != 0;
        j.nodesPercent = tableRow_int(r, 4);
        s.publishJobs.push_back(std::move(j));
    });
    // Publish jobs are read first for the same reason. An allocation whose column 4 is 1 counts as
    // delivered.
    read_table(kPumaNodeSliceTable, kPumaNodeSliceFormat, [&](const TableRow* r) {
        const std::string crid = text_column(r, 0, 136);
        for (DashboardPublishJob& j : s.publishJobs) {
            if (j.crid != crid) continue;
            ++j.allocations;
            if (tableRow_int(r, 4) == 1) ++j.delivered;
            break;
        }
    });
    read_table(kBlacklistTable, kBlacklistFormat, [&](const TableRow* r) {
        s.blacklist.push_back({.crid = text_column(r, 0, 136), .since = tableRow_int64(r, 1)});
    });
}

void tick(uint64_t, void*) {
    std::shared_ptr<const DashboardSnapshot> previous = sk_dashboard_current();
    // Replication is due with no previous snapshot, once its period has passed, or when the wall
    // clock stepped back. Without the last case, a backward step would keep the old tables until
    // the clock caught up.
    const int64_t now = sk::pt::wall_clock_usec() / 1000;
    const bool replication = !previous ||
                             now - previous->replicationTakenMs >= kDashboardReplicationPeriodMs ||
                             now < previous->replicationTakenMs;
    sk_dashboard_publish(sk_dashboard_collect(previous.get(), replication));
}

}  // namespace

int sk_dashboard_start(int httpPort) {
    // The port and the document root are set on every call, even when the timer already runs.
    g_httpPort = httpPort;
    dashboard_setDocumentRoot(sk_dashboard_documentRoot());
    Published& p = published();
    sk::pt::MutexLock lock(p.mutex);
    if (p.timer != kInvalidHandle) return 0;
    p.timer = sk_fw_timer_create(kDashboardPeriodMs, tick, nullptr, 1);
    // Returns -1 only when the timer cannot be created; a repeated start returns 0.
    if (p.timer == kInvalidHandle) return -1;
    sk_fw_timer_start(p.timer);
    return 0;
}

void sk_dashboard_stop() {
    Published& p = published();
    sk::pt::MutexLock lock(p.mutex);
    // Runs under the mutex. Dropping the snapshot makes sk_dashboard_current return null until the
    // next publish.
    if (p.timer != kInvalidHandle) sk_fw_timer_destroy(p.timer);
    p.timer = kInvalidHandle;
    p.snapshot.reset();
}

DashboardSnapshot sk_dashboard_collect(const DashboardSnapshot* previous, bool withReplication) {
    DashboardSnapshot s;
    // Set first, because collect_stream uses it against the previous snapshot's time to derive
    // rates.
    s.takenMs = sk::pt::wall_clock_usec() / 1000;
    collect_node(s);
    collect_overlay(s);
    collect_stream(s, previous);
    // The store and the tables answer only once the store has started (an earlier call would
    // end the process); its directory is known from then on.
    const bool store_up = !sk_storage_dir().empty();
    if (store_up) collect_storage(s);
    // While the store is not up, the tables stay empty and the previous replication time is kept,
    // so tick still judges the period from the last real read.
    if (!store_up) {
        s.replicationTakenMs = previous != nullptr ? previous->replicationTakenMs : 0;
    } else if (withReplication || previous == nullptr) {
        collect_replication(s);
        s.replicationTakenMs = s.takenMs;
    } else {
        // When replication is not due, the tables are carried over from the previous snapshot
        // along with its time.
        s.pushJobs = previous->pushJobs;
        s.publishJobs = previous->publishJobs;
        s.blacklist = previous->blacklist;
        s.replicationTakenMs = previous->replicationTakenMs;
    }
    return s;
}

void sk_dashboard_publish(DashboardSnapshot snapshot) {
    Published& p = published();
    sk::pt::MutexLock lock(p.mutex);
    // The sequence number is given under the lock, so its order is the publish order.
    snapshot.seq = ++p.seq;
    p.snapshot = std::make_shared<const DashboardSnapshot>(std::move(snapshot));
}

std::shared_ptr<const DashboardSnapshot> sk_dashboard_current() {
    Published& p = published();
    sk::pt::MutexLock lock(p.mutex);
    // Returns a copy of the pointer; it is null before the first publish and after a stop.
    return p.snapshot;
}
