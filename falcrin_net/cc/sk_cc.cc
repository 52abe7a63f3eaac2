// Cluster control: init exchange with the super servers, pings and closeness, alive-list
// exchanges, bandwidth probes.
#include "falcrin_net/cc/sk_cc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/cc/rnServerManager.h"
#include "falcrin_net/cc/sk_cc_levels.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/nat/discovery.h"
#include "framework/timer/timer.h"
#include "portability/pt_thread.h"

namespace {

sk_log_info log_handle;

namespace L = sk_nodeid_layout;

// Message types of the cluster protocol: the request handlers are registered under these strings,
// and each response is matched to the message that requested it.
constexpr const char kInitRequest[] = "BD";
constexpr const char kPingRequest[] = "01";
constexpr const char kPingResponse[] = "73";
constexpr const char kAliveListRequest[] = "18";
constexpr const char kAliveListResponse[] = "E1";
constexpr const char kBandwidthRequest[] = "B1";
constexpr const char kBandwidthResponse[] = "C1";

struct ListDeleter {
    void operator()(AliveList* l) const { list_destroy(l); }
};
using ListRef = std::unique_ptr<AliveList, ListDeleter>;

// A node pinged recently: `age` is the number of seconds since the ping, raised by
// sk_cc_agePingList, and `key` is the node's alive-list key.
struct PingedEntry {
    uint32_t age;
    uint8_t key[kAliveListKeySize];
};

// One bandwidth probe run on a connection: `done` of `wanted` probes have been answered,
// `latency_sum` adds up their latencies for the average, and `mode` is kProbeUpload,
// kProbeDownload or kProbeBoth.
struct ProbeRun {
    sk_nodeid_t peer;
    int wanted;
    int done;
    int64_t latency_sum;
    int mode;
    sk_cc_probe_callback_t callback;
};

// Module state. `started` moves from not initialised to initialised (init), started (start) and
// stopped (stop); the timer handlers check it before acting. `init_pending` holds the super
// servers still to try for each open init connection, and `probes` holds each running probe by
// connection.
struct State {
    int started = kCcNotInitialised;
    sk_handle_t exchange_timer = kInvalidHandle;
    int exchange_counter = 0;
    sk_handle_t ping_list_timer = kInvalidHandle;
    sk_handle_t bandwidth_timer = kInvalidHandle;
    std::vector<PingedEntry> recently_pinged;
    // Init exchange: the super servers still to try, per open "BD" connection.
    std::unordered_map<sk_handle_t, ListRef> init_pending;
    std::unordered_map<sk_handle_t, ProbeRun> probes;
    int64_t clock_offset_usec = 0;
    uint64_t last_sent_total = 0;
    void (*contact_hook)() = nullptr;
};
State g;

// Delayed pings and alive-list requests, by the one-shot timer that sends them: the module owns
// what waits, so a stop frees it (operations may come from other threads, hence the mutex).
struct DelayedAliveListRequest {
    sk_nodeid_t target;
    sk_handle_t msg;
};
struct Delayed {
    sk::pt::Mutex mutex;
    std::unordered_map<sk_handle_t, sk_nodeid_t> pings GUARDED_BY(mutex);
    std::unordered_map<sk_handle_t, DelayedAliveListRequest> requests GUARDED_BY(mutex);
};
Delayed delayed;
// One of Delayed's tables. The helpers below name the table by member rather than by reference,
// so that no reference to a guarded table leaves the lock (the analysis does not follow accesses
// through a member pointer; each one below is under the lock).
template <typename T>
using DelayedTable = std::unordered_map<sk_handle_t, T> Delayed::*;

// Takes what `timer` was waiting to send out of `from`; nullopt when it is gone (stopped).
template <typename T>
std::optional<T> take_delayed(DelayedTable<T> from, sk_handle_t timer) {
    sk::pt::MutexLock lock(delayed.mutex);
    auto& table = delayed.*from;
    auto it = table.find(timer);
    if (it == table.end()) return std::nullopt;
    T item = it->second;
    table.erase(it);
    return item;
}

// Makes a one-shot timer for `item`, files it in `into` and starts it; false when the timer
// cannot be made or started (nothing is left filed then).
template <typename T>
bool start_delayed(DelayedTable<T> into, const T& item, int delay_ms,
                   sk_fw_timer_handler_t handler) {
    // The timer is filed before it is started, so that when it fires its handler always finds its
    // item; a start that fails takes the item back out before destroying the timer.
    sk_handle_t t = sk_fw_timer_create(delay_ms, handler, nullptr, 0);
    if (t == kInvalidHandle) return false;
    try {
        sk::pt::MutexLock lock(delayed.mutex);
        (delayed.*into).emplace(t, item);
    } catch (const std::bad_alloc&) {
        sk_fw_timer_destroy(t);
        return false;
    }
    if (sk_fw_timer_start(t) == kTimerOk) return true;
    take_delayed(into, t);
    sk_fw_timer_destroy(t);
    return false;
}

// Widens a handle for the %lld format of the log.
long long ll(sk_handle_t h) { return static_cast<long long>(h); }

void fatal(const char* what) {
    SK_LOG(&log_handle, kLogEmerg, "%s", what);
    sk_fw_fatalStop();
}

std::string text_of(const sk_nodeid_t& nid) {
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_b2a(&nid, text) != NODEID_SUCCESS) return "(invalid node id)";
    return text;
}

std::string ip_of(const sk_nodeid_t& nid) {
    uint32_t ip = 0;
    sk_nodeid_get_global_ip(&nid, &ip);
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

// Two ids count as the same node when their alive-list keys match, even if other bytes of the ids
// differ.
bool same_key(const sk_nodeid_t& a, const sk_nodeid_t& b) {
    uint8_t ka[kAliveListKeySize], kb[kAliveListKeySize];
    aliveList_nodeKey(a, ka);
    aliveList_nodeKey(b, kb);
    return std::memcmp(ka, kb, sizeof ka) == 0;
}

// RESERVED stands for "own id not available"; start_exchange treats it as fatal and
// sk_cc_start_function refuses to start.
int own_type() {
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) return NODEID_NODE_TYPE_RESERVED;
    return sk_nodeid_get_nodetype(&own);
}

// Paces a series of sends: the small step while few nodes are good enough, the large one above
// kCcStepDelayCountLimit.
int step_delay() {
    return aliveList_getGoodEnoughCount() <= kCcStepDelayCountLimit ? kCcStepDelaySmall
                                                                    : kCcStepDelayLarge;
}

// Sends a response on an incoming connection. False when it cannot be built or queued (logged).
bool respond(sk_handle_t conn, const char* type, const void* payload, int size) {
    sk_handle_t msg = sk_fw_message_create(type, payload, size, nullptr, nullptr);
    if (msg == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_message_create() failed");
        return false;
    }
    if (sk_fw_connection_sendMessage(conn, msg) != 0) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_connection_sendMessage() failed");
        return false;
    }
    return true;
}

bool peer_of(sk_handle_t conn, sk_nodeid_t* out) {
    return sk_fw_connection_getPeerNodeId(conn, out) == 0;
}

// --- Pings

bool in_ping_list(const uint8_t key[kAliveListKeySize]) {
    return std::any_of(
        g.recently_pinged.begin(), g.recently_pinged.end(),
        [&](const PingedEntry& e) { return std::memcmp(e.key, key, kAliveListKeySize) == 0; });
}

// Turns a ping answer into a measurement: the latency of the connection becomes the ping time
// passed to aliveList_update, which replaces or blends the stored ping and closeness. The
// connection is destroyed on every path.
void on_ping_response(sk_handle_t response, sk_handle_t conn) {
    (void)response;
    sk_nodeid_t peer{};
    if (!peer_of(conn, &peer)) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_connection_getPeerNodeId()=NULL.");
        sk_fw_connection_destroy(conn);
        return;
    }
    int latency = sk_fw_connection_getLatency(conn);
    if (latency < 0) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_connection_getLatency() failed.");
        sk_fw_connection_destroy(conn);
        return;
    }
    SK_LOG(&log_handle, kLogDebug, "recv PING_RESPONSE from %s, latency %d (ms)",
           text_of(peer).c_str(), latency);
    // A super server logs in with its access address cleared; it was reached at the address its
    // stored record names, which is the one to keep.
    uint32_t ip = 0;
    if (sk_nodeid_get_global_ip(&peer, &ip) == NODEID_SUCCESS && ip == 0)
        aliveList_lookup(&peer, nullptr);
    if (aliveList_update(&peer, latency) != 0)
        SK_LOG(&log_handle, kLogDebug, "aliveList_update() failed.");
    sk_fw_connection_destroy(conn);
}

// A failed ping removes the node: a regular node's row goes, a server's row stays with its
// closeness reset.
void on_ping_error(sk_handle_t, sk_handle_t conn, int) {
    sk_nodeid_t peer{};
    if (peer_of(conn, &peer)) {
        SK_LOG(&log_handle, kLogInfo,
               "### 1. going to remove the nodeid (ip=%s) from aliveList table.",
               ip_of(peer).c_str());
        aliveList_removeNodeId(&peer);
    }
    sk_fw_connection_destroy(conn);
}

// Skips nodes pinged within the last minPingRequestTimeSpan seconds. The node is noted only after
// the request is queued, so a ping that could not be sent may be tried again at once.
void S_ping(const sk_nodeid_t& nid) {
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(nid, key);
    if (in_ping_list(key)) {
        SK_LOG(&log_handle, kLogZirka, "match found! do not send PING_REQUEST to %s this time",
               text_of(nid).c_str());
        return;
    }
    SK_LOG(&log_handle, kLogZirka, "match NOT found! sending PING_REQUEST now");
    sk_handle_t conn = sk_fw_connection_create(&nid, nullptr);
    if (conn == kInvalidHandle) {
        SK_LOG(&log_handle, kLogDebug, "sk_fw_connection_create() failed");
        return;
    }
    sk_handle_t msg =
        sk_fw_message_create(kPingRequest, nullptr, 0, on_ping_response, on_ping_error);
    if (msg == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_message_create() failed");
        sk_fw_connection_destroy(conn);
        return;
    }
    if (sk_fw_connection_sendMessage(conn, msg) != 0) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_connection_sendMessage() failed");
        sk_fw_connection_destroy(conn);
        return;
    }
    SK_LOG(&log_handle, kLogDebug, "sent PING_REQUEST to %s", text_of(nid).c_str());
    PingedEntry e{0, {}};
    std::memcpy(e.key, key, sizeof key);
    g.recently_pinged.push_back(e);
    SK_LOG(&log_handle, kLogZirka, "s_recently_pinged_nodes size = %d",
           static_cast<int>(g.recently_pinged.size()));
}

// The timer is one-shot and destroyed here. The id is absent when a stop has already cleared the
// table, and nothing is sent unless the module is initialised or started.
void on_ping_timer(uint64_t timer, void*) {
    const auto nid = take_delayed(&Delayed::pings, timer);
    sk_fw_timer_destroy(timer);
    if (nid && (g.started == kCcStarted || g.started == kCcInitialised)) S_ping(*nid);
}

// Ages the ping list by the timer period in whole seconds.
void on_ping_list_timer(uint64_t, void*) { sk_cc_agePingList(kCcPingListTimerMs / 1000); }

// Adapter through which the alive list asks for pings; it is installed in sk_cc_init_function and
// removed again at stop.
void ping_requester(const sk_nodeid_t* nid, int delay_ms) { sk_cc_sendPingRequest(nid, delay_ms); }

// --- Alive-list exchange

void on_alive_list_response(sk_handle_t response, sk_handle_t conn) {
    sk_nodeid_t peer{};
    peer_of(conn, &peer);
    int size = sk_fw_message_getPayloadSize(response);
    SK_LOG(&log_handle, kLogDebug, "recv ALIVE_LIST_RESPONSE (sz=%d) from %s", size,
           text_of(peer).c_str());
    // An empty answer names no other node but still pings its sender.
    sk_cc_handleAliveListPayload(sk_fw_message_getPayload(response), size, &peer);
    sk_fw_connection_destroy(conn);
}

// A failed exchange removes the peer in the same way as a failed ping.
void on_alive_list_error(sk_handle_t, sk_handle_t conn, int) {
    sk_nodeid_t peer{};
    if (peer_of(conn, &peer)) {
        SK_LOG(&log_handle, kLogInfo,
               "An _ERROR_ occurred while sending ALIVE_LIST_REQUEST message to node %s",
               text_of(peer).c_str());
        SK_LOG(&log_handle, kLogInfo,
               "### 2. going to remove the nodeid from aliveList table. ip=%s",
               ip_of(peer).c_str());
        aliveList_removeNodeId(&peer);
    }
    sk_fw_connection_destroy(conn);
}

// Takes ownership of `msg`. A connection that cannot be opened frees the unsent message and
// removes the target from the alive list.
void open_and_send(const sk_nodeid_t& target, sk_handle_t msg) {
    sk_handle_t conn = sk_fw_connection_create(&target, nullptr);
    if (conn == kInvalidHandle) {
        SK_LOG(&log_handle, kLogDebug, "sk_fw_connection_create() failed for %s",
               text_of(target).c_str());
        sk_fw_message_destroy(msg);
        aliveList_removeNodeId(&target);
        return;
    }
    SK_LOG(&log_handle, kLogDebug, "send ALIVE_LIST_REQUEST to %s", text_of(target).c_str());
    if (sk_fw_connection_sendMessage(conn, msg) != 0) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_connection_sendMessage() failed");
        sk_fw_connection_destroy(conn);
    }
}

// Only a started module sends; otherwise the message built in advance is freed.
void on_alive_list_timer(uint64_t timer, void*) {
    const auto d = take_delayed(&Delayed::requests, timer);
    sk_fw_timer_destroy(timer);
    if (!d) return;
    if (g.started != kCcStarted) {
        sk_fw_message_destroy(d->msg);
        return;
    }
    open_and_send(d->target, d->msg);
}

// Builds the "18" at once and sends it after `delay_ms`. 0, -2 when the message cannot be made.
int send_alive_list_request(const sk_nodeid_t& target, const std::vector<uint8_t>& payload,
                            int delay_ms) {
    sk_handle_t msg =
        sk_fw_message_create(kAliveListRequest, payload.data(), static_cast<int>(payload.size()),
                             on_alive_list_response, on_alive_list_error);
    if (msg == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_message_create() failed");
        return -2;
    }
    if (!start_delayed(&Delayed::requests, DelayedAliveListRequest{target, msg}, delay_ms,
                       on_alive_list_timer)) {
        sk_fw_message_destroy(msg);
        fatal("sk_fw_timer_create() failed, aborting");
        return -1;
    }
    return 0;
}

void schedule_next_period() {
    // sk_cc_nextExchangePeriod advances the counter and picks the next interval for the own trust
    // level; the repeating exchange timer is reset to it.
    int period = sk_cc_nextExchangePeriod(&g.exchange_counter, sk_cc_ownTrustLevel());
    if (sk_fw_timer_setTime(g.exchange_timer, period) != kTimerOk)
        SK_LOG(&log_handle, kLogErr, "sk_fw_timer_setTime() failed");
}

// Sends an empty "18" to the buddy servers, or else the super servers. False when there are none.
bool ask_servers() {
    ListRef servers(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_BUDDY));
    if (!servers) {
        SK_LOG(&log_handle, kLogErr, "aliveList_getWithOrder(ALIVE_LIST_ORDER_BUDDY) fail!!!");
        return false;
    }
    const char* kind = "BS";
    if (servers->count == 0) {
        SK_LOG(&log_handle, kLogDebug, "no BS available");
        servers.reset(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SUPER));
        if (!servers) {
            SK_LOG(&log_handle, kLogErr, "aliveList_getWithOrder(ALIVE_LIST_ORDER_SUPER) fail!!!");
            return false;
        }
        kind = "SS";
        if (servers->count == 0) {
            SK_LOG(&log_handle, kLogErr, "no SS available !!!!!!!!!!!!");
            return false;
        }
    }
    int k = 0;
    for (auto* n = servers->head; n != nullptr; n = n->next, ++k) {
        SK_LOG(&log_handle, kLogDebug, "sending ALIVE_LIST_REQUEST to %s %s", kind,
               text_of(n->item->nodeId).c_str());
        send_alive_list_request(n->item->nodeId, {}, k * kCcServerStepMs);
    }
    return true;
}

// One exchange round of a regular node. An empty set of partners falls back to the servers. The
// own list is serialised once for all partners, and partner i is contacted after i step delays.
// When no servers are found or the list cannot be serialised, the round ends without resetting the
// period.
void rn_exchange_cycle(uint64_t, void*) {
    int below = 0;
    ListRef partners(aliveList_getExchangeNodes(&below));
    if (!partners) {
        SK_LOG(&log_handle, kLogErr, "aliveList_getExchangeNodes() failed");
        return;
    }
    if (partners->count == 0) {
        SK_LOG(&log_handle, kLogDebug, "alive list is empty");
        if (!ask_servers()) return;
        schedule_next_period();
        return;
    }
    const int d = step_delay();
    SK_LOG(&log_handle, kLogDebug, "delay: %d", d);
    std::vector<uint8_t> payload;
    if (aliveList_serialize(&payload) < 0) {
        SK_LOG(&log_handle, kLogErr, "aliveList_serializeAliveList() failed");
        return;
    }
    const int level = sk_cc_ownTrustLevel();
    // Below the sweet spot with fewer partners than the cluster-size threshold, the buddy server
    // is asked at once as well, with an empty payload.
    if (below != 0 && static_cast<int>(partners->count) < sk_cc_getClusterSizeThreshold(level)) {
        sk_nodeid_t* bs = nullptr;
        if (sk_cc_getBS(&bs) == 0 && bs != nullptr) {
            send_alive_list_request(*bs, {}, 0);
            delete bs;
        }
    }
    const int min_exchange = sk_cc_settings().minExchange;
    int i = 0;
    for (auto* n = partners->head; n != nullptr; n = n->next, ++i) {
        // Once the sweet spot is reached, partners past index minExchange are only pinged: with
        // minExchange 1, indices 0 and 1 get the list and index 2 gets a ping after 2 * d.
        if (below == 0 && i > min_exchange) {
            sk_cc_sendPingRequest(&n->item->nodeId, i * d);
        } else {
            send_alive_list_request(n->item->nodeId, payload, i * d);
        }
    }
    schedule_next_period();
}

// One exchange round of a buddy server. A limit of 0 or less means no limit on partners. Without
// non-super partners the servers are used instead. The payload carries at most
// maxAlivelistSizeAtExchange regular rows and goes to partner k after k * kCcBsStepMs.
void bs_exchange_cycle(uint64_t, void*) {
    int most = sk_cc_getMaxAliveListExchangeNumber(sk_cc_ownTrustLevel());
    ListRef partners(aliveList_getWithOrder(most <= 0 ? -1 : most, ALIVE_LIST_ORDER_NOT_SUPER));
    if (!partners || partners->count == 0)
        partners.reset(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SERVERS));
    ListRef regular(aliveList_getWithOrder(sk_cc_settings().maxAlivelistSizeAtExchange,
                                           ALIVE_LIST_ORDER_REGULAR_EXTRA));
    std::vector<uint8_t> payload;
    if (!regular || aliveList_serializeAliveList(regular.get(), &payload) < 0) {
        SK_LOG(&log_handle, kLogErr, "S_getAliveListExchangePayload() failed");
        return;
    }
    int k = 0;
    if (partners) {
        for (auto* n = partners->head; n != nullptr; n = n->next, ++k) {
            SK_LOG(&log_handle, kLogDebug, "send alive list request %i to: %s", k + 1,
                   text_of(n->item->nodeId).c_str());
            send_alive_list_request(n->item->nodeId, payload, k * kCcBsStepMs);
        }
    }
    schedule_next_period();
}

void start_exchange() {
    switch (own_type()) {
        case NODEID_NODE_TYPE_RN: {
            // Unmeasured regular rows are pinged before the first round so that they take part in
            // it with a closeness.
            ListRef rows(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_REGULAR_CLOSENESS));
            if (rows) {
                for (auto* n = rows->head; n != nullptr; n = n->next)
                    if (n->item->pingTime < 0) sk_cc_sendPingRequest(&n->item->nodeId, 0);
            }
            g.exchange_timer =
                sk_fw_timer_create(kCcExchangeTimerMs, rn_exchange_cycle, nullptr, 1);
            break;
        }
        case NODEID_NODE_TYPE_BS:
            g.exchange_timer =
                sk_fw_timer_create(kCcExchangeTimerMs, bs_exchange_cycle, nullptr, 1);
            break;
        // A super server runs no exchange rounds; it only answers requests.
        case NODEID_NODE_TYPE_SS:
            return;
        default:
            fatal("sk_nodeid_get_nodetype() = NODEID_NODE_TYPE_RESERVED");
            return;
    }
    if (g.exchange_timer == kInvalidHandle) {
        fatal("sk_fw_timer_create() failed, aborting");
    } else if (sk_fw_timer_start(g.exchange_timer) != kTimerOk) {
        fatal("sk_fw_timer_start() failed, aborting");
    }
}

// --- Received alive-list requests

void answer_and_handle_rn(sk_handle_t msg, sk_handle_t conn) {
    // A regular node answers with its own full list first, then treats the incoming list like a
    // response: the sender and each listed node are pinged. A negative payload size is read as
    // empty.
    sk_nodeid_t peer{};
    peer_of(conn, &peer);
    SK_LOG(&log_handle, kLogDebug, "receive ALIVE_LIST_REQUEST from %s", text_of(peer).c_str());
    std::vector<uint8_t> payload;
    int size = aliveList_serialize(&payload);
    SK_LOG(&log_handle, kLogDebug, "alSize: %i", size);
    if (size >= 0) respond(conn, kAliveListResponse, payload.data(), size);
    int in = sk_fw_message_getPayloadSize(msg);
    sk_cc_handleAliveListPayload(sk_fw_message_getPayload(msg), in < 0 ? 0 : in, &peer);
}

void rn_alive_list_request(sk_handle_t msg, sk_handle_t conn) { answer_and_handle_rn(msg, conn); }

// A buddy server answers buddy servers and regular nodes, but refuses super servers and regular
// nodes that sent a non-empty payload. The answer holds at most maxAlivelistSizeAtExchange rows,
// is sent only when its size is a whole number of items, and the peer is pinged either way.
void bs_alive_list_request(sk_handle_t msg, sk_handle_t conn) {
    sk_nodeid_t peer{};
    if (!peer_of(conn, &peer)) {
        sk_fw_connection_destroy(conn);
        return;
    }
    int type = sk_nodeid_get_nodetype(&peer);
    if (type == NODEID_NODE_TYPE_SS) {
        SK_LOG(&log_handle, kLogWarning, "SS node should not try to exchange alivelists");
        sk_fw_connection_destroy(conn);
        return;
    }
    if (type == NODEID_NODE_TYPE_RN && sk_fw_message_getPayloadSize(msg) != 0) {
        SK_LOG(&log_handle, kLogWarning, "Payloads from RN nodes must be empty!");
        sk_fw_connection_destroy(conn);
        return;
    }
    int limit = sk_cc_settings().maxAlivelistSizeAtExchange;
    SK_LOG(&log_handle, kLogDebug, "the limit: %d", limit);
    ListRef rows(aliveList_getWithOrder(limit, ALIVE_LIST_ORDER_ALL));
    std::vector<uint8_t> payload;
    int size = rows ? aliveList_serializeAliveList(rows.get(), &payload) : -1;
    SK_LOG(&log_handle, kLogDebug, "alive list size: %d and count: %d\n\n", size,
           rows ? static_cast<int>(rows->count) : 0);
    if (size < 0 || size % ALIVE_LIST_ITEM_LENGTH != 0) {
        SK_LOG(
            &log_handle, kLogErr,
            "almost sent unexpected payload_size %d (not multiple of ALIVE_LIST_ITEM_LENGTH) to %s",
            size, text_of(peer).c_str());
    } else {
        respond(conn, kAliveListResponse, payload.data(), size);
    }
    sk_cc_sendPingRequest(&peer, 0);
}

// A super server stores every peer that is not a regular node as unmeasured, then refuses other
// super servers and any payload. It answers with the servers it knows.
void ss_alive_list_request(sk_handle_t msg, sk_handle_t conn) {
    sk_nodeid_t peer{};
    if (!peer_of(conn, &peer)) {
        sk_fw_connection_destroy(conn);
        return;
    }
    int type = sk_nodeid_get_nodetype(&peer);
    if (type != NODEID_NODE_TYPE_RN && aliveList_update(&peer, -1) != 0)
        SK_LOG(&log_handle, kLogDebug,
               "Couldn't update alivelist with (incoming conn: %lld) nodeid", ll(conn));
    if (type == NODEID_NODE_TYPE_SS) {
        SK_LOG(&log_handle, kLogWarning, "SS node should not try to exchange alivelists");
        sk_fw_connection_destroy(conn);
        return;
    }
    if (sk_fw_message_getPayloadSize(msg) != 0) {
        SK_LOG(&log_handle, kLogWarning, "This payload should be empty!");
        sk_fw_connection_destroy(conn);
        return;
    }
    ListRef rows(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SERVERS));
    std::vector<uint8_t> payload;
    int size = rows ? aliveList_serializeAliveList(rows.get(), &payload) : -1;
    if (size >= 0) respond(conn, kAliveListResponse, payload.data(), size);
    // The text dump is built only when debug logging is on.
    if (sk_log_wouldLog(&log_handle, kLogDebug)) {
        std::string text;
        aliveList_serialize_ascii(&text);
        SK_LOG(&log_handle, kLogDebug, "received alivelist request from %s: \n%s",
               text_of(peer).c_str(), text.c_str());
    }
}

// --- Ping and bandwidth requests

void ping_request(sk_handle_t, sk_handle_t conn) {
    sk_nodeid_t peer{};
    in_addr_t ip = 0;
    in_port_t port = 0;
    if (!peer_of(conn, &peer)) {
        sk_fw_connection_destroy(conn);
        return;
    }
    sk_fw_connection_getPeerInfo(conn, &ip, &port);
    SK_LOG(&log_handle, kLogDebug, "receive PING_REQUEST %s (%d), port: %d", text_of(peer).c_str(),
           static_cast<int>(ntohl(ip)), static_cast<int>(ntohs(port)));
    if (!sk_cc_isPlausibleBoxId(&peer)) {
        SK_LOG(&log_handle, kLogWarning, "HEJ and hå here the boxId was 0");
        return;
    }
    SK_LOG(&log_handle, kLogDebug, "recv PING_REQUEST from %s", text_of(peer).c_str());
    aliveList_updateTimestamp(&peer);
    if (respond(conn, kPingResponse, nullptr, 0))
        SK_LOG(&log_handle, kLogDebug, "PING_RESPONSE sent to %s", text_of(peer).c_str());
}

void bandwidth_request(sk_handle_t msg, sk_handle_t conn) {
    int size = sk_fw_message_getPayloadSize(msg);
    SK_LOG(&log_handle, kLogDebug, "size: %d", size);
    sk_nodeid_t peer{};
    // The peer is entered or kept as unmeasured, and the answer is sent even when that fails.
    if (!peer_of(conn, &peer) || aliveList_update(&peer, -1) != 0)
        SK_LOG(&log_handle, kLogDebug,
               "Couldn't update alivelist with (incoming conn: %lld) nodeid", ll(conn));
    // An empty request is answered with kBandwidthProbeBytes zero bytes, a non-empty one with an
    // empty answer, so the data crosses the link in one direction only.
    if (size == 0) {
        std::vector<uint8_t> bytes(kBandwidthProbeBytes, 0);
        respond(conn, kBandwidthResponse, bytes.data(), kBandwidthProbeBytes);
    } else {
        respond(conn, kBandwidthResponse, nullptr, 0);
    }
}

void on_probe_error(sk_handle_t, sk_handle_t conn, int);

bool send_probe(sk_handle_t conn, ProbeRun& run, const uint8_t* echo, int echo_size);

// Each answer adds one latency (negative latencies count as 0) and then either ends the run or
// sends the next probe. Three answers at 10, 20 and 30 ms with three wanted report latency 30 and
// average 60 / 3 = 20. The entry is erased and copied before the callback runs, so the callback
// may start a new run.
void on_probe_response(sk_handle_t response, sk_handle_t conn) {
    auto it = g.probes.find(conn);
    if (it == g.probes.end()) return;
    ProbeRun& run = it->second;
    int latency = sk_fw_connection_getLatency(conn);
    run.latency_sum += latency < 0 ? 0 : latency;
    ++run.done;
    if (run.done >= run.wanted) {
        ProbeRun finished = run;
        g.probes.erase(it);
        sk_fw_connection_destroy(conn);
        int average = static_cast<int>(finished.latency_sum / std::max(1, finished.done));
        SK_LOG(&log_handle, kLogDebug, "latency: %d average: %d", latency, average);
        if (finished.callback != nullptr)
            finished.callback(&finished.peer, latency, average, kProbeStateDone);
        return;
    }
    // In kProbeBoth mode the next probe echoes the payload just received.
    if (!send_probe(conn, run, sk_fw_message_getPayload(response),
                    sk_fw_message_getPayloadSize(response))) {
        ProbeRun failed = run;
        g.probes.erase(it);
        sk_fw_connection_destroy(conn);
        if (failed.callback != nullptr)
            failed.callback(&failed.peer, latency, -1, kProbeStateFailed);
        return;
    }
    if (run.callback != nullptr) run.callback(&run.peer, latency, -1, kProbeStateRunning);
}

// The run is dropped and reported as failed with both latencies -1; answers that arrive later find
// no entry and are ignored.
void on_probe_error(sk_handle_t, sk_handle_t conn, int) {
    auto it = g.probes.find(conn);
    if (it == g.probes.end()) return;
    ProbeRun run = it->second;
    g.probes.erase(it);
    if (run.callback != nullptr) run.callback(&run.peer, -1, -1, kProbeStateFailed);
}

// Upload sends kBandwidthProbeBytes zero bytes, download sends an empty request so that the peer
// sends the bytes, and both echoes the last answer; the first probe of a kProbeBoth run has
// nothing to echo and is empty.
bool send_probe(sk_handle_t conn, ProbeRun& run, const uint8_t* echo, int echo_size) {
    std::vector<uint8_t> bytes;
    switch (run.mode) {
        case kProbeUpload:
            bytes.assign(kBandwidthProbeBytes, 0);
            SK_LOG(&log_handle, kLogDebug, "UPLOAD size: %d", kBandwidthProbeBytes);
            break;
        case kProbeDownload:
            SK_LOG(&log_handle, kLogDebug, "DOWNLOAD size: %d", 0);
            break;
        default:
            if (echo != nullptr && echo_size > 0) bytes.assign(echo, echo + echo_size);
            SK_LOG(&log_handle, kLogDebug, "BOTH: %d", static_cast<int>(bytes.size()));
            break;
    }
    sk_handle_t msg =
        sk_fw_message_create(kBandwidthRequest, bytes.data(), static_cast<int>(bytes.size()),
                             on_probe_response, on_probe_error);
    return msg != kInvalidHandle && sk_fw_connection_sendMessage(conn, msg) == 0;
}

// --- Init exchange with the super servers

void init_exchange(ListRef remaining);

// The retry restarts from the full super-server list, and only while the module is started.
void on_init_retry(uint64_t timer, void*) {
    sk_fw_timer_destroy(timer);
    if (g.started == kCcStarted) init_exchange(nullptr);
}

// The list of remaining servers is moved out before the map entry is erased; the failed connection
// is destroyed and the next server is tried.
void next_super_server(sk_handle_t conn) {
    auto it = g.init_pending.find(conn);
    ListRef rest = it != g.init_pending.end() ? std::move(it->second) : nullptr;
    if (it != g.init_pending.end()) g.init_pending.erase(it);
    sk_fw_connection_destroy(conn);
    init_exchange(std::move(rest));
}

// Takes the node id the super server assigned, stores it and writes it out, and starts the
// exchange rounds. The clock is adopted only when the answer is long enough to carry it, with the
// latency converted from ms to us as the tolerance. The latency is read before the connection is
// destroyed.
void on_init_response(sk_handle_t response, sk_handle_t conn) {
    const int size = sk_fw_message_getPayloadSize(response);
    const uint8_t* p = sk_fw_message_getPayload(response);
    const std::span<const uint8_t> payload = p == nullptr || size < 0
                                                 ? std::span<const uint8_t>()
                                                 : std::span(p, static_cast<std::size_t>(size));
    sk_nodeid_t assigned{};
    if (!wireField_getNodeId(payload, assigned.bytes)) {
        SK_LOG(&log_handle, kLogWarning,
               "We did not receive a valid NodeID from server. We retry.");
        next_super_server(conn);
        return;
    }
    g.init_pending.erase(conn);
    SK_LOG(&log_handle, kLogInfo, "We have a valid NodeId: %s", text_of(assigned).c_str());
    SK_LOG(&log_handle, kLogInfo,
           "We have received an init response (we have established contact with the Super Server)");
    sk_nodeid_set_nodeid(&assigned);
    sk_nodeid_write();
    int latency = sk_fw_connection_getLatency(conn);
    sk_fw_connection_destroy(conn);
    start_exchange();
    if (const auto ss_usec = wireField_getU64(payload, kInitResponseClockOffset);
        ss_usec && size >= kInitResponseWithClock) {
        sk_cc_applySsClock(static_cast<int64_t>(*ss_usec),
                           static_cast<int64_t>(latency < 0 ? 0 : latency) * 1000);
    }
    sk_setSkyrelStatus(SKYREL_STATUS_SS_CONTACT);
    if (g.contact_hook != nullptr) g.contact_hook();
}

void on_init_error(sk_handle_t, sk_handle_t conn, int) { next_super_server(conn); }

// Tries one super server at a time; a null or emptied list is refilled from the table, so after
// the last server fails the whole list is tried again. Without any super server the status becomes
// "SS dead" and a one-shot retry is scheduled.
void init_exchange(ListRef remaining) {
    if (!remaining || remaining->count == 0) {
        remaining.reset(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SUPER));
        SK_LOG(&log_handle, kLogDebug, "ss list size: %d",
               remaining ? static_cast<int>(remaining->count) : 0);
    }
    // The popped entry is owned here and freed when this call returns.
    std::unique_ptr<aliveListEntry> ss(remaining ? list_popFront(remaining.get()) : nullptr);
    if (!ss) {
        SK_LOG(&log_handle, kLogErr, "No super servers available, retry anyhow");
        sk_setSkyrelStatus(SKYREL_STATUS_ERROR_SS_DEAD);
        sk_handle_t t = sk_fw_timer_create(kCcInitRetryMs, on_init_retry, nullptr, 0);
        if (t == kInvalidHandle || sk_fw_timer_start(t) != kTimerOk)
            fatal("sk_fw_timer_create() failed, aborting");
        return;
    }
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    SK_LOG(&log_handle, kLogDebug, "We have NodeId: %s", text_of(own).c_str());
    SK_LOG(&log_handle, kLogDebug, "send init request to %s", ip_of(ss->nodeId).c_str());
    SK_LOG(&log_handle, kLogDebug, "SS have NodeId: %s", text_of(ss->nodeId).c_str());
    sk_handle_t conn = sk_fw_connection_create(&ss->nodeId, nullptr);
    sk_handle_t msg = conn == kInvalidHandle
                          ? kInvalidHandle
                          : sk_fw_message_create(kInitRequest, own.bytes, NODEID_SIZE,
                                                 on_init_response, on_init_error);
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(conn, msg) != 0) {
        SK_LOG(&log_handle, kLogErr, "sk_fw_connection_sendMessage() failed");
        if (conn != kInvalidHandle) sk_fw_connection_destroy(conn);
        // Go on with the rest after a pause, never in a tight loop.
        auto* rest = remaining.release();
        if (rest != nullptr) list_destroy(rest);
        sk_handle_t t = sk_fw_timer_create(kCcInitRetryMs, on_init_retry, nullptr, 0);
        if (t != kInvalidHandle) sk_fw_timer_start(t);
        return;
    }
    // The remaining servers are filed under the connection so that a failed answer can go on with
    // them.
    g.init_pending[conn] = std::move(remaining);
}

// --- Super-server side of "BD"

void ss_init_request(sk_handle_t msg, sk_handle_t conn) {
    sk_nodeid_t peer{};
    sk_nodeid_t requester{};
    if (sk_fw_message_getPayloadSize(msg) != NODEID_SIZE ||
        !wireField_getNodeId(std::span(sk_fw_message_getPayload(msg), kWireNodeIdSize),
                             requester.bytes) ||
        !peer_of(conn, &peer)) {
        sk_fw_connection_destroy(conn);
        return;
    }
    // The id handed out must be the one of the node that logged in on this connection.
    if (!same_key(requester, peer)) {
        SK_LOG(&log_handle, kLogWarning, "init request for another node than the peer, refused");
        sk_fw_connection_destroy(conn);
        return;
    }
    if (sk_nodeid_get_nodetype(&requester) == NODEID_NODE_TYPE_RN) {
        int32_t level = kSsDefaultAssignedTrustLevel;
        if (configFile_getInt("superServer", "assignedTrustLevel", &level) != 0)
            level = kSsDefaultAssignedTrustLevel;
        if (sk_nodeid_set_trustlevel(&requester, level) != NODEID_SUCCESS)
            sk_nodeid_set_trustlevel(&requester, kSsDefaultAssignedTrustLevel);
    } else {
        aliveList_update(&requester, -1);
    }
    uint8_t out[kInitResponseWithClock] = {};
    wireField_putNodeId(out, requester.bytes);
    wireField_putU64(out, kInitResponseClockOffset, static_cast<uint64_t>(sk_cc_networkTimeUsec()));
    respond(conn, kInitRequest, out, sizeof out);
}

// --- Bandwidth report

void on_bandwidth_report(uint64_t, void*) {
    uint64_t received = 0, sent = 0;
    sk_fw_bandwidth_getTotals(&received, &sent);
    uint64_t in = sk_fw_bandwidth_sumReceived(10, nullptr) / 10;
    uint64_t out = (sent - std::min(sent, g.last_sent_total)) / 10;
    g.last_sent_total = sent;
    if (in == 0 && out == 0) return;
    SK_LOG(&log_handle, kLogInfo, "Current bandwidth usage - incoming: %dKB/s - outgoing: %dKB/s",
           static_cast<int>(in >> 10), static_cast<int>(out >> 10));
}

}  // namespace

// --- Module entries

int sk_cc_init_function() {
    sk_log_initLog(&log_handle, "sk_cc");
    // Settings are read before the timers and the list, which depend on them. The requester must
    // be set before aliveList_init, because entering rows can already ask for pings.
    sk_cc_readSettings();
    g.recently_pinged.clear();
    g.ping_list_timer = sk_fw_timer_create(kCcPingListTimerMs, on_ping_list_timer, nullptr, 1);
    if (g.ping_list_timer == kInvalidHandle) {
        fatal("sk_fw_timer_create() failed, aborting");
        return -1;
    }
    if (sk_fw_timer_start(g.ping_list_timer) != kTimerOk) {
        fatal("sk_fw_timer_start() failed, aborting");
        return -1;
    }
    aliveList_setPingRequester(ping_requester);
    if (aliveList_init() != 0) {
        fatal("aliveList_init() failed, aborting");
        return -1;
    }
    // Network discovery draws its targets from the un-NATed iteration of the alive list.
    sk_fw_discovery_setTargetSource(alivelist_getNextUnNatedNode);
    g.started = kCcInitialised;
    SK_LOG(&log_handle, kLogInfo, "cc enabled.");
    sk_fw_registerStartFunction(sk_cc_start_function);
    return 0;
}

// Registers the handlers of the own role; only a super server answers init requests. Every node
// other than a super server then begins the init exchange.
int sk_cc_start_function() {
    switch (own_type()) {
        case NODEID_NODE_TYPE_RN:
            sk_fw_setRequestHandler(kAliveListRequest, rn_alive_list_request);
            break;
        case NODEID_NODE_TYPE_BS:
            sk_fw_setRequestHandler(kAliveListRequest, bs_alive_list_request);
            break;
        case NODEID_NODE_TYPE_SS:
            sk_fw_setRequestHandler(kAliveListRequest, ss_alive_list_request);
            sk_fw_setRequestHandler(kInitRequest, ss_init_request);
            break;
        default:
            SK_LOG(&log_handle, kLogEmerg, "sk_nodeid_get_nodeid()=NODEID_FAILURE");
            return -1;
    }
    sk_fw_setRequestHandler(kPingRequest, ping_request);
    sk_fw_setRequestHandler(kBandwidthRequest, bandwidth_request);
    g.started = kCcStarted;
    if (own_type() == NODEID_NODE_TYPE_SS) {
        // The super server is the authority the others introduce themselves to.
        sk_setSkyrelStatus(SKYREL_STATUS_SS_CONTACT);
    } else {
        init_exchange(nullptr);
    }
    g.bandwidth_timer = sk_fw_timer_create(kCcBandwidthReportMs, on_bandwidth_report, nullptr, 1);
    if (g.bandwidth_timer == kInvalidHandle || sk_fw_timer_start(g.bandwidth_timer) != kTimerOk) {
        fatal("sk_fw_timer_create() failed, aborting");
        return -1;
    }
    SK_LOG(&log_handle, kLogInfo, "SK_CC Started succesfully *FOR REAL, HONEST*");
    SK_LOG(&log_handle, kLogInfo, "SK_CC Started succesfully");
    return 0;
}

int sk_cc_stop_function() {
    // Set first, so that timer handlers still running drop their work instead of sending.
    g.started = kCcStopped;
    for (sk_handle_t t : {g.exchange_timer, g.ping_list_timer, g.bandwidth_timer})
        if (t != kInvalidHandle) sk_fw_timer_destroy(t);
    g.exchange_timer = g.ping_list_timer = g.bandwidth_timer = kInvalidHandle;
    g.init_pending.clear();
    g.probes.clear();
    {
        // What still waits to be sent goes with the module.
        sk::pt::MutexLock lock(delayed.mutex);
        for (const auto& [timer, nid] : delayed.pings) sk_fw_timer_destroy(timer);
        for (const auto& [timer, request] : delayed.requests) {
            sk_fw_timer_destroy(timer);
            sk_fw_message_destroy(request.msg);
        }
        delayed.pings.clear();
        delayed.requests.clear();
    }
    aliveList_setPingRequester(nullptr);
    aliveList_close();
    return 0;
}

void sk_cc_setContactHook(void (*hook)()) { g.contact_hook = hook; }

// --- Operations

void sk_cc_sendPingRequest(const sk_nodeid_t* nid, int delay_ms) {
    // Even a delay of 0 goes through a timer, so the ping is sent from the timer handler and not
    // from inside the caller. A timer failure stops the process.
    if (nid == nullptr) return;
    if (!start_delayed(&Delayed::pings, *nid, delay_ms, on_ping_timer))
        fatal("sk_fw_timer_create() failed, aborting");
}

// Unmeasured nodes (-1) and unknown nodes are never good enough. With a threshold of 100,
// closeness 7 passes and 350 fails.
bool sk_cc_isGoodEnough(const sk_nodeid_t* nid) {
    if (nid == nullptr) {
        SK_LOG(&log_handle, kLogErr, "wrong parameter");
        return false;
    }
    int c = -1;
    if (alivelist_getCloseness(nid, &c) != 0) {
        SK_LOG(&log_handle, kLogDebug, "can not get closenss for the node");
        return false;
    }
    return c >= 0 && c < sk_cc_getClosenessThreshold(sk_cc_ownTrustLevel());
}

int sk_cc_getGoodEnoughCount() { return aliveList_getGoodEnoughCount(); }

int sk_cc_startBandwidthProbe(const sk_nodeid_t* peer, int probes, int mode,
                              sk_cc_probe_callback_t callback) {
    // Only modes from kProbeUpload to kProbeBoth and at least one probe are accepted; the run is
    // filed before its first probe is sent.
    if (peer == nullptr || probes <= 0 || mode < kProbeUpload || mode > kProbeBoth) return -1;
    sk_handle_t conn = sk_fw_connection_create(peer, nullptr);
    if (conn == kInvalidHandle) return -1;
    ProbeRun run{*peer, probes, 0, 0, mode, callback};
    auto [it, inserted] = g.probes.emplace(conn, run);
    (void)inserted;
    if (!send_probe(conn, it->second, nullptr, 0)) {
        g.probes.erase(conn);
        sk_fw_connection_destroy(conn);
        return -1;
    }
    return 0;
}

int sk_cc_getStartedFlag() { return g.started; }

int64_t sk_cc_networkTimeUsec() { return skcTime_nowUsec() + g.clock_offset_usec; }

// Adopts the super server's clock as an offset to the local one. A new offset replaces the current
// one only when they differ by more than the latency: with offset 0, a new offset of 5000 us and
// latency 3000 us, the new offset is taken; with latency 6000 us, 0 is kept.
void sk_cc_applySsClock(int64_t ss_usec, int64_t latency_usec) {
    // The reading comes from a peer's bytes. One more than a century off the local clock is no
    // clock at all: it is ignored, so that no offset taken from it overflows the network time.
    constexpr int64_t kMaxOffsetUsec = int64_t{100} * 366 * 24 * 3600 * 1'000'000;
    const int64_t local = skcTime_nowUsec();
    int64_t offset = 0;
    if (__builtin_sub_overflow(ss_usec, local, &offset) || offset > kMaxOffsetUsec ||
        offset < -kMaxOffsetUsec) {
        SK_LOG(&log_handle, kLogWarning, "Super server clock %lld ignored: %lld us off ours",
               static_cast<long long>(ss_usec), static_cast<long long>(offset));
        return;
    }
    const int64_t diff = offset - g.clock_offset_usec;
    if (diff > latency_usec || -diff > latency_usec) g.clock_offset_usec = offset;
}

// The sender is pinged at once. Whole items are parsed, so a partial trailing item is ignored
// after the warning. The own id and ids without an address are skipped, and the j-th kept id is
// pinged after j * d, so the first waits d.
void sk_cc_handleAliveListPayload(const uint8_t* payload, int size, const sk_nodeid_t* sender) {
    const int d = step_delay();
    SK_LOG(&log_handle, kLogZirka, "delay: %d", d);
    if (size < 0 || (size > 0 && payload == nullptr)) return;
    if (size % ALIVE_LIST_ITEM_LENGTH != 0)
        SK_LOG(&log_handle, kLogWarning,
               "unexpected payload_size %d (not multiple of ALIVE_LIST_ITEM_LENGTH) from %s", size,
               sender != nullptr ? text_of(*sender).c_str() : "?");
    if (sender != nullptr) sk_cc_sendPingRequest(sender, 0);
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    int j = 0;
    for (const sk_nodeid_t& nid : aliveList_parsePayload({payload, static_cast<size_t>(size)})) {
        if (same_key(nid, own)) continue;
        // A record without an address cannot be reached nor stored.
        uint32_t ip = 0;
        if (sk_nodeid_get_global_ip(&nid, &ip) != NODEID_SUCCESS || ip == 0) continue;
        ++j;
        sk_cc_sendPingRequest(&nid, j * d);
    }
}

int sk_cc_sendAliveListRequest(const sk_nodeid_t* target, const uint8_t* payload, int size,
                               int delay_ms) {
    // Returns -2 for a null target, a negative size, or a positive size with no payload; the
    // payload is copied.
    if (target == nullptr || size < 0 || (size > 0 && payload == nullptr)) return -2;
    return send_alive_list_request(*target, std::vector<uint8_t>(payload, payload + size),
                                   delay_ms);
}

bool sk_cc_recentlyPinged(const sk_nodeid_t* nid) {
    if (nid == nullptr) return false;
    uint8_t key[kAliveListKeySize];
    aliveList_nodeKey(*nid, key);
    return in_ping_list(key);
}

// Adds `seconds` to each entry and drops those that reach minPingRequestTimeSpan. With a span of
// 60 and 10-second calls, an entry goes on the sixth call.
void sk_cc_agePingList(int seconds) {
    const int span = sk_cc_settings().minPingRequestTimeSpan;
    auto& list = g.recently_pinged;
    for (PingedEntry& e : list) e.age += static_cast<uint32_t>(seconds);
    auto end = std::remove_if(list.begin(), list.end(), [span](const PingedEntry& e) {
        return e.age >= static_cast<uint32_t>(span);
    });
    if (end != list.end()) SK_LOG(&log_handle, kLogZirka, "remove this node.");
    list.erase(end, list.end());
}

// True at once when the low four bits of byte 58 are set. Otherwise bytes 51 to 58 must all be
// zero, bytes 1 to 8 must not all be zero, and bytes 1 and 2 or bytes 7 and 8 must both be zero.
bool sk_cc_isPlausibleBoxId(const sk_nodeid_t* nid) {
    if (nid == nullptr) return false;
    const uint8_t* b = nid->bytes;
    if ((b[58] & 0x0f) != 0) return true;
    auto all_zero = [](const uint8_t* p, int n) {
        return std::all_of(p, p + n, [](uint8_t v) { return v == 0; });
    };
    return all_zero(b + 51, 8) && !all_zero(b + 1, 8) && (all_zero(b + 1, 2) || all_zero(b + 7, 2));
}
