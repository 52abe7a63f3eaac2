// NAT discovery: both sides of "BA" / "67" / "C4".
#include "framework/nat/discovery.h"

#include <arpa/inet.h>

#include <cstring>
#include <unordered_map>

#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/nat/upnp.h"
#include "framework/timer/timer.h"

namespace {

sk_log_info log_handle;

// The two-character message types of the protocol; responses are matched on their first two
// characters only.
constexpr const char kDiscoveryRequest[] = "BA";
constexpr const char kCheckRouteRequest[] = "67";
constexpr const char kDiscoveryResponse[] = "C4";

// A discovery request waiting for its check-route connection, keyed by that connection.
struct PendingCheck {
    // The connection the discovery request came in on; the answer goes back over it.
    sk_handle_t request_conn;
    sk_nodeid_t record;  // the requester's record with the observed address
};

// Shared by every handler on the loop thread; done is set by the first accepted answer and turns
// later answers and retries into no-ops.
struct State {
    std::unordered_map<sk_handle_t, PendingCheck> checks;
    bool done = false;
    sk_fw_discovery_report_t report = nullptr;
    sk_fw_discovery_targets_t next_target = nullptr;
};
State g;

// Handles are printed with %lld.
long long ll(sk_handle_t h) { return static_cast<long long>(h); }

void S_discoveryResponseHandler(sk_handle_t response, sk_handle_t conn);
void S_discoveryErrorHandler(sk_handle_t msg, sk_handle_t conn, int close_reason);
void S_discoveryCheckRouteResponseHandler(sk_handle_t response, sk_handle_t conn);
void S_discoveryCheckRouteErrorHandler(sk_handle_t msg, sk_handle_t conn, int close_reason);

// --- Requesting side

bool next_unnated(sk_nodeid_t* target) {
    // The target source returns -1 once when its list is exhausted and then starts over, so a
    // second call walks the list from the start again.
    auto next = [target] { return g.next_target != nullptr && g.next_target(target) == 0; };
    if (next()) return true;
    SK_LOG(&log_handle, kLogErr, "Could not connect to any unNAT nodes, will try from beginning");
    if (next()) return true;
    // Both calls found nothing, so no node is known at all and the node is stopped.
    SK_LOG(&log_handle, kLogEmerg, "Could not find any unNAT nodes, aborting");
    sk_fw_fatalStop();
    return false;
}

// Returns 0 when sent or already done, -1 when no target exists or queueing failed (node stopped),
// and -2 when the connection layer refused this target, which callers skip.
int S_sendDiscoveryRequest() {
    if (g.done) return 0;
    sk_nodeid_t target{};
    if (!next_unnated(&target)) return -1;
    sk_handle_t conn = sk_fw_connection_create(&target, nullptr);
    if (conn == kInvalidHandle) {
        // Not reachable this way (for instance a record that says NATed): try the next one.
        return -2;
    }
    sk_handle_t msg = sk_fw_message_create(kDiscoveryRequest, nullptr, 0,
                                           S_discoveryResponseHandler, S_discoveryErrorHandler);
    // The connection is destroyed on failure so it does not linger without a request.
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(conn, msg) != 0) {
        SK_LOG(&log_handle, kLogEmerg, "Could not queue request");
        sk_fw_connection_destroy(conn);
        sk_fw_fatalStop();
        return -1;
    }
    return 0;
}

// The timer fires once, so it is destroyed first; up to 64 refused targets are skipped in one go.
void on_retry(uint64_t timer, void*) {
    sk_fw_timer_destroy(timer);
    // A record the connection layer refuses outright is skipped at once; the walk ends when the
    // list is exhausted twice (EMERG).
    for (int tries = 0; tries < 64; ++tries) {
        if (S_sendDiscoveryRequest() != -2) return;
    }
}

void retry_later() {
    // No retry is scheduled after success or once the node is stopping.
    if (g.done || sk_runFlag == 0) return;
    sk_handle_t t = sk_fw_timer_create(kDiscoveryRetryDelayMs, on_retry, nullptr, 0);
    // Without a working timer the retry runs at once instead of after the delay.
    if (t == kInvalidHandle || sk_fw_timer_start(t) != kTimerOk) on_retry(t, nullptr);
}

void S_discoveryResponseHandler(sk_handle_t response, sk_handle_t conn) {
    const char* type = sk_fw_message_getType(response);
    if (type == nullptr || std::strncmp(type, kDiscoveryResponse, 2) != 0) {
        SK_LOG(&log_handle, kLogErr, "Wrong message type on connection %lld", ll(conn));
        sk_fw_connection_destroy(conn);
        retry_later();
        return;
    }
    sk_nodeid_t record{};
    // The payload must be exactly one node record and parse as one; anything else counts as a
    // failed attempt.
    if (sk_fw_message_getPayloadSize(response) != NODEID_SIZE ||
        !wireField_getNodeId(std::span(sk_fw_message_getPayload(response), kWireNodeIdSize),
                             record.bytes)) {
        SK_LOG(&log_handle, kLogErr, "Wrong payload size on connection %lld", ll(conn));
        sk_fw_connection_destroy(conn);
        retry_later();
        return;
    }
    // The connection is not needed after the answer; an answer that arrives after discovery is
    // done is dropped.
    sk_fw_connection_destroy(conn);
    if (g.done) return;
    // The answer may only change what discovery is about: the access address and flags. The
    // rest of the own record (box id, type, ports, trust level) stays ours.
    sk_nodeid_t own{};
    // If the own id cannot be read, discovery stays not done and no retry is scheduled.
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) return;
    std::memcpy(own.bytes + sk_nodeid_layout::kAccessIp, record.bytes + sk_nodeid_layout::kAccessIp,
                4);
    // Only the low nibble carries the access flags; the high nibble of the own byte is kept.
    // Example: own 0x30, answer 0x21 gives flags 1 and a stored byte of 0x31.
    int flags = record.bytes[sk_nodeid_layout::kTypeAndFlags] & 0x0f;
    own.bytes[sk_nodeid_layout::kTypeAndFlags] =
        static_cast<uint8_t>((own.bytes[sk_nodeid_layout::kTypeAndFlags] & 0xf0) | flags);
    sk_nodeid_set_nodeid(&own);
    sk_nodeid_write();
    g.done = true;
    SK_LOG(&log_handle, kLogNotice, "discovery done, access flags %d", flags);
    sk_setSkyrelStatus(SKYREL_STATUS_DISCOVERY_ANSWERED);
    // The report receives at most 2, so flags 5 are reported as 2.
    if (g.report != nullptr) g.report(&own, flags >= 2 ? 2 : flags);
    sk_fw_runStartFunctions();
}

void S_discoveryErrorHandler(sk_handle_t, sk_handle_t conn, int close_reason) {
    SK_LOG(
        &log_handle, kLogWarning,
        "Could not complete discovery (errorType=%d) on connection %lld, trying with another node",
        close_reason, ll(conn));
    // A failure after success changes neither the status nor the retry state.
    if (g.done) return;
    sk_setSkyrelStatus(SKYREL_STATUS_ERROR_DISCOVERY);
    retry_later();
}

// --- Answering side

bool respond(sk_handle_t conn, const char* type, const void* payload, int size) {
    // The message has no handlers because no reply is expected. Returns false when creation or
    // queueing fails, and the caller then destroys the connection.
    sk_handle_t msg = sk_fw_message_create(type, payload, size, nullptr, nullptr);
    if (msg == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "Illegal message");
        return false;
    }
    return sk_fw_connection_sendMessage(conn, msg) == 0;
}

void S_discoveryRequestHandler(sk_handle_t msg, sk_handle_t conn) {
    // A discovery request must carry no payload.
    if (sk_fw_message_getPayloadSize(msg) != 0) {
        SK_LOG(&log_handle, kLogErr, "Invalid message size, destroying connection %lld", ll(conn));
        sk_fw_connection_destroy(conn);
        return;
    }
    sk_nodeid_t record{};
    in_addr_t observed = 0;
    if (sk_fw_connection_getPeerNodeId(conn, &record) != 0 ||
        sk_fw_connection_getPeerInfo(conn, &observed, nullptr) != 0) {
        SK_LOG(&log_handle, kLogErr, "Could not get peer info, destroying connection");
        sk_fw_connection_destroy(conn);
        return;
    }
    // Flags are cleared first, so a direct answer carries flags 0.
    sk_nodeid_set_global_ip_flags(&record, 0);
    uint32_t claimed = 0;
    sk_nodeid_get_global_ip(&record, &claimed);
    const uint32_t seen = ntohl(observed);
    // The requester already knows the address it is seen from, so no check-route is needed.
    if (claimed == seen) {
        if (!respond(conn, kDiscoveryResponse, record.bytes, NODEID_SIZE)) {
            SK_LOG(&log_handle, kLogErr, "Could not queue response, destroying connection");
            sk_fw_connection_destroy(conn);
        }
        return;
    }
    // The observed address replaces the claimed one, and the connection back to it carries the
    // request connection as user data.
    sk_nodeid_set_global_ip(&record, seen);
    sk_handle_t check = sk_fw_connection_create(&record, reinterpret_cast<void*>(conn));
    sk_handle_t req = check == kInvalidHandle
                          ? kInvalidHandle
                          : sk_fw_message_create(kCheckRouteRequest, nullptr, 0,
                                                 S_discoveryCheckRouteResponseHandler,
                                                 S_discoveryCheckRouteErrorHandler);
    // If the back-route gets no answer within 5000 ms, the check-route error handler finishes the
    // check with flags 1.
    if (check != kInvalidHandle) sk_fw_connection_setTimeout(check, kDiscoveryCheckRouteTimeoutMs);
    if (req == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "Illegal message");
    } else {
        // Stored before sending so that the response or error handler finds the entry; it is
        // removed again if the send fails.
        g.checks[check] = PendingCheck{conn, record};
        if (sk_fw_connection_sendMessage(check, req) == 0) return;
        g.checks.erase(check);
    }
    SK_LOG(&log_handle, kLogErr, "Could not queue check request, destroying connection");
    if (check != kInvalidHandle) sk_fw_connection_destroy(check);
    sk_fw_connection_destroy(conn);
}

// Answers the pending discovery request of `check` with the record and `flags`.
void finish_check(sk_handle_t check, int flags) {
    // An unknown check, for instance one already finished, is ignored.
    auto it = g.checks.find(check);
    if (it == g.checks.end()) return;
    PendingCheck p = it->second;
    // Erased before answering, so a later error on the same check finds nothing to answer twice.
    g.checks.erase(it);
    // 0 means the requester was reached back at its observed address; 1 means it was not.
    sk_nodeid_set_global_ip_flags(&p.record, flags);
    if (!respond(p.request_conn, kDiscoveryResponse, p.record.bytes, NODEID_SIZE)) {
        SK_LOG(&log_handle, kLogErr,
               "Could not queue discovery response, destroying connection %lld",
               ll(p.request_conn));
        sk_fw_connection_destroy(p.request_conn);
    }
    // Destroyed only if the connection layer has not already dropped it.
    if (sk_fw_connection_isValid(check) && sk_fw_connection_destroy(check) != 0)
        SK_LOG(&log_handle, kLogErr, "Could not destroy connection: %lld", ll(check));
}

void S_discoveryCheckRouteResponseHandler(sk_handle_t response, sk_handle_t check) {
    auto it = g.checks.find(check);
    if (it == g.checks.end()) {
        SK_LOG(&log_handle, kLogErr, "Could not get peer info, destroying connection %lld",
               ll(check));
        sk_fw_connection_destroy(check);
        return;
    }
    sk_nodeid_t answered{};
    sk_boxid_t a{}, b{};
    const char* type = sk_fw_message_getType(response);
    // The route counts as reached only if the node that answered has the requester's box id and
    // replied with an empty "C4". Another device at that address gives flags 1.
    bool same = sk_fw_connection_getPeerNodeId(check, &answered) == 0 &&
                sk_nodeid_get_boxid(&answered, &a) == NODEID_SUCCESS &&
                sk_nodeid_get_boxid(&it->second.record, &b) == NODEID_SUCCESS && a == b &&
                type != nullptr && std::strncmp(type, kDiscoveryResponse, 2) == 0 &&
                sk_fw_message_getPayloadSize(response) == 0;
    finish_check(check, same ? 0 : 1);
}

// Failure or time-out of the check-route means not reached.
void S_discoveryCheckRouteErrorHandler(sk_handle_t, sk_handle_t check, int) {
    finish_check(check, 1);
}

void S_discoveryCheckRouteRequestHandler(sk_handle_t msg, sk_handle_t conn) {
    if (sk_fw_message_getPayloadSize(msg) != 0) {
        SK_LOG(&log_handle, kLogErr, "Invalid message size, destroying connection %lld", ll(conn));
        sk_fw_connection_destroy(conn);
        return;
    }
    if (!respond(conn, kDiscoveryResponse, nullptr, 0)) {
        SK_LOG(&log_handle, kLogErr, "Could not queue check response, destroying connection %lld",
               ll(conn));
        sk_fw_connection_destroy(conn);
    }
}

}  // namespace

// Clears pending state but keeps both hooks, then registers the answering side's two request
// handlers.
int sk_fw_discovery_init_function() {
    sk_log_initLog(&log_handle, "sk_discovery");
    sk_fw_discovery_reset();
    sk_fw_setRequestHandler(kDiscoveryRequest, S_discoveryRequestHandler);
    sk_fw_setRequestHandler(kCheckRouteRequest, S_discoveryCheckRouteRequestHandler);
    SK_LOG(&log_handle, kLogDebug, "sk_fw_discovery_init_function (done)");
    return 0;
}

void sk_fw_discovery_setReportHook(sk_fw_discovery_report_t hook) { g.report = hook; }
void sk_fw_discovery_setTargetSource(sk_fw_discovery_targets_t next) { g.next_target = next; }

namespace {

// Up to 64 refused targets are skipped at once. If all of them are refused, a delayed retry is
// scheduled and 0 is returned.
int send_discovery_request() {
    for (int tries = 0; tries < 64; ++tries) {
        int rc = S_sendDiscoveryRequest();
        if (rc != -2) return rc;
    }
    retry_later();
    return 0;
}

// Runs on the loop thread once the UPnP add has ended, whatever its result.
void after_port_mapping() { send_discovery_request(); }

}  // namespace

int sk_fw_doDiscovery() {
    // A regular node maps its ports first; the request follows once the mapping has ended.
    if (sk_nodeid_get_nodetype(nullptr) == NODEID_NODE_TYPE_RN &&
        upnp_port_forward_async(after_port_mapping)) {
        return 0;
    }
    return send_discovery_request();
}

int sk_fw_discovery_isDone() { return g.done ? 1 : 0; }

void sk_fw_discovery_reset() {
    // The hooks are set once at start-up and must survive the reset of the rest of the state.
    sk_fw_discovery_report_t report = g.report;
    sk_fw_discovery_targets_t next_target = g.next_target;
    g = State{};
    g.report = report;
    g.next_target = next_target;
}
