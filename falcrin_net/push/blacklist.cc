/*
 * Keeps the list of withdrawn CRIDs on buddy servers and applies it on regular nodes. A buddy
 * server stores each CRID it is told of by a DO_BLACKLIST_REQUEST in a table and hands them all
 * out in answer to a GET_BLACKLIST_REQUEST. A regular node's timer sends that request to the first
 * buddy server of its alive list and resends it after errors. When a proven server answers, the
 * node deletes every listed content item and push job. The state these paths share lives in one
 * function-local static, and sk_push_initBlacklist must run before sk_push_startBlacklist, which
 * sk_push_stopBlacklist undoes along with the table.
 */
#include "falcrin_net/push/blacklist.h"

#include <cstring>
#include <map>
#include <string_view>

#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/publishManager_net.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/timer/timer.h"

namespace {

sk_log_info log_handle;

struct BlacklistState {
    Table* table = nullptr;
    sk_handle_t timer = kInvalidHandle;
    // Swapped by blacklist_setRemovePushJobForTest, so applying a list can be observed without
    // touching real push jobs.
    int (*removePushJob)(const char* crid) = sk_push_removePushJob;
    // GET_BLACKLIST_REQUESTs in flight: the buddy server asked and the tries so far.
    std::map<sk_handle_t, std::pair<sk_nodeid_t, int>> pending;
};

BlacklistState& g() {
    static BlacklistState s;
    return s;
}

// True when the message's type matches `expected`. Only the first two characters are compared, and
// a null type is logged as "(null)" and refused. `kind` only words the log line.
bool is_type(sk_handle_t msg, const char* expected, const char* kind) {
    const char* type = sk_fw_message_getType(msg);
    if (type != nullptr && std::strncmp(type, expected, 2) == 0) return true;
    SK_LOG(&log_handle, kLogErr, "illegal %s (%s), we are expecting %s (%s)", kind,
           type != nullptr ? type : "(null)", kind, expected);
    return false;
}

void on_get_response(sk_handle_t response, sk_handle_t conn);
void on_get_error(sk_handle_t msg, sk_handle_t conn, int reason);

// Sends one GET_BLACKLIST_REQUEST with an empty payload to `bs` and remembers it under its request
// handle, with `tries` being the number of resends before it, so on_get_error can resend to the
// same server. Returns false, with nothing remembered, when the request cannot be created.
bool send_get(const sk_nodeid_t& bs, int tries) {
    const sk_handle_t req =
        push_net().request(bs, kMsgGetBlacklistRequest, {}, on_get_response, on_get_error);
    if (req == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "Error sending message");
        return false;
    }
    g().pending[req] = {bs, tries};
    SK_LOG(&log_handle, kLogDebug, "GET_BLACKLIST_REQUEST_SENT");
    return true;
}

void on_get_response(sk_handle_t response, sk_handle_t conn) {
    // The request is no longer in flight whatever the answer holds, so a later error for it starts
    // no retry.
    g().pending.erase(push_requestOf(response));
    // The list deletes content: it is believed only from a node known as a proven server.
    if (!push_net().peerIsServer(conn)) {
        SK_LOG(&log_handle, kLogWarning,
               "GET_BLACKLIST_RESPONSE from a node not known as a proven server - ignored");
    } else if (is_type(response, kMsgGetBlacklistResponse, "response")) {
        blacklist_applyList(push_payloadOf(response));
    }
    // The connection serves this one request and is closed on every path, whether the list was
    // applied or not.
    push_closeConnection(conn);
}

// A failed request is resent to the same server with one more try counted. With kBlacklistRetries
// at 3, try 0 fails and is resent as 1, then 2, then 3; when 3 fails nothing more is sent, so four
// requests leave in all. An error for a handle that is not pending only closes the connection.
void on_get_error(sk_handle_t msg, sk_handle_t conn, int) {
    push_closeConnection(conn);
    auto it = g().pending.find(msg);
    if (it == g().pending.end()) return;
    const auto [bs, tries] = it->second;
    g().pending.erase(it);
    // A resend that cannot be sent also ends the retries and falls through to the log line.
    if (tries < kBlacklistRetries && send_get(bs, tries + 1)) return;
    SK_LOG(&log_handle, kLogWarning, "No answer for GET_BLACKLIST_REQUEST in %i tries", tries + 1);
}

// An answer to DO_BLACKLIST_REQUEST carries nothing to act on, so only its connection is closed.
void on_do_response(sk_handle_t, sk_handle_t conn) { push_closeConnection(conn); }
void on_do_error(sk_handle_t, sk_handle_t conn, int reason) {
    SK_LOG(&log_handle, kLogWarning, "DO_BLACKLIST_REQUEST was not answered (reason %d)", reason);
    push_closeConnection(conn);
}

// Each timer tick polls; blacklist_requestList itself skips nodes that are not regular nodes.
void on_timer(uint64_t, void*) { blacklist_requestList(); }

}  // namespace

// Creates the table only once, so a second call keeps the existing one and returns 0. Each row
// holds a CRID text of up to CRIDSIZE characters and a number; with CRIDSIZE 136 the format
// becomes "%136s:%lld". Returns -1 when the table cannot be created.
int sk_push_initBlacklist() {
    sk_log_initLog(&log_handle, "sk_push");
    if (g().table == nullptr) {
        char format[32];
        std::snprintf(format, sizeof format, "%%%ds:%%lld", CRIDSIZE);
        g().table = S_table_create(sk_db(), kBlacklistTable, format, TIMER_SAVE_ON_DEMAND, nullptr);
    }
    if (g().table == nullptr) {
        SK_LOG(&log_handle, kLogErr, "Error when creating blacklist table");
        return -1;
    }
    return 0;
}

// Needs the table from sk_push_initBlacklist. Registers both request handlers, then creates and
// starts the poll timer of kBlacklistTimerMs, returning -1 if any step fails.
int sk_push_startBlacklist() {
    if (g().table == nullptr) {
        SK_LOG(&log_handle, kLogErr,
               "Error - It's not possible to start the publish master before initializing it");
        return -1;
    }
    sk_fw_setRequestHandler(kMsgDoBlacklistRequest, blacklist_handleDoRequest);
    sk_fw_setRequestHandler(kMsgGetBlacklistRequest, blacklist_handleGetRequest);
    g().timer = sk_fw_timer_create(kBlacklistTimerMs, on_timer, nullptr, 1);
    if (g().timer == kInvalidHandle) {
        SK_LOG(&log_handle, kLogErr, "Error creating blacklist timer");
        return -1;
    }
    if (sk_fw_timer_start(g().timer) != 0) {
        SK_LOG(&log_handle, kLogErr, "Error starting blacklist timer");
        return -1;
    }
    return 0;
}

// Each part is released only if present, so this may follow a failed or skipped start. Clearing
// `pending` means errors of requests still in flight find nothing and start no retry.
void sk_push_stopBlacklist() {
    if (g().timer != kInvalidHandle) sk_fw_timer_destroy(g().timer);
    g().timer = kInvalidHandle;
    g().pending.clear();
    if (g().table != nullptr) table_destroy(g().table);
    g().table = nullptr;
}

// The CRID is checked before anything is answered, so a payload without a parsing CRID gets no
// response at all. Every node type answers a valid request, but only a buddy server lists it,
// stamped with the node clock's seconds. Listing the same CRID again replaces its row, and the
// table is saved after every insert.
void blacklist_handleDoRequest(sk_handle_t msg, sk_handle_t conn) {
    if (!is_type(msg, kMsgDoBlacklistRequest, "request")) return;
    // Only proven servers get here, with at least a CRID field (the message table's rule).
    // A withdrawal names a content item: anything else would only fill the buddy server's table
    // and every regular node's list.
    const auto crid = pushWire_getCrid(push_payloadOf(msg));
    if (!crid || !crid_isValid(*crid)) {
        SK_LOG(&log_handle, kLogErr, "DO_BLACKLIST_REQUEST without a CRID that parses - refused");
        return;
    }
    SK_LOG(&log_handle, kLogInfo, "Sending DO_BLACKLIST_RESPONSE");
    if (push_net().respond(conn, kMsgDoBlacklistResponse, {}) != 0)
        SK_LOG(&log_handle, kLogErr, "Error sending message");
    // The answer goes out first, so the sender is not left waiting even on a node that keeps no
    // list.
    if (sk_nodeid_get_nodetype(nullptr) != NODEID_NODE_TYPE_BS) {
        SK_LOG(&log_handle, kLogWarning, "Received DO_BLACKLIST_REQUEST but this not is not a BS");
        return;
    }
    SK_LOG(&log_handle, kLogNotice, "Inserting crid %s to blacklist", crid->c_str());
    if (g().table == nullptr ||
        table_insertOrReplace(g().table, crid->c_str(), static_cast<long long>(skcTime_nowSec())) !=
            0) {
        SK_LOG(&log_handle, kLogErr, "Error inserting crid into blacklist table");
        return;
    }
    if (table_save(g().table) != 0) SK_LOG(&log_handle, kLogErr, "Error saving table");
}

// Answers with the valid CRIDs as consecutive fields, at most kMessageMaxPayload / CRIDSIZE of
// them. An empty list gives an empty payload, and fields beyond the cap are left out of this
// answer.
void blacklist_handleGetRequest(sk_handle_t msg, sk_handle_t conn) {
    if (!is_type(msg, kMsgGetBlacklistRequest, "request")) return;
    std::vector<uint8_t> out;
    const std::size_t most = kMessageMaxPayload / CRIDSIZE;
    for (const std::string& crid : blacklist_crids()) {
        // Counts the fields written so far, each CRIDSIZE bytes as pushWire_putCrid writes them.
        if (out.size() / CRIDSIZE >= most) {
            SK_LOG(&log_handle, kLogWarning, "Blacklist longer than one message - the rest waits");
            break;
        }
        pushWire_putCrid(&out, crid);
    }
    SK_LOG(&log_handle, kLogInfo, "Sending GET_BLACKLIST_RESPONSE");
    if (push_net().respond(conn, kMsgGetBlacklistResponse, out) != 0)
        SK_LOG(&log_handle, kLogErr, "Error sending message");
}

// Walks the payload field by field and stops before a trailing part shorter than CRIDSIZE; a field
// that does not parse is skipped. For each valid CRID the push job is removed whether or not
// content is held. Content is removed only when its stat succeeds, so a CRID that is not held logs
// no error.
void blacklist_applyList(std::span<const uint8_t> payload) {
    SK_LOG(&log_handle, kLogInfo, "Blacklist received - will delete all content");
    for (std::size_t at = 0; at + CRIDSIZE <= payload.size(); at += CRIDSIZE) {
        const auto crid = pushWire_getCrid(payload.subspan(at, CRIDSIZE));
        if (!crid || !crid_isValid(*crid)) continue;
        SK_LOG(&log_handle, kLogInfo, "Crid %s found in blacklist - remove if it exists",
               crid->c_str());
        SK_LOG(&log_handle, kLogInfo, "Will remove push job for crid %s", crid->c_str());
        g().removePushJob(crid->c_str());
        sContentStat stat{};
        if (sk_storage_statContent(crid->c_str(), &stat) == SK_STORAGE_OK &&
            sk_storage_removeContent(crid->c_str()) != SK_STORAGE_OK)
            SK_LOG(&log_handle, kLogErr, "Error removing content");
    }
    SK_LOG(&log_handle, kLogInfo, "All content removed for the blacklist");
}

// Only regular nodes poll, and only the first alive buddy server is asked. With none alive,
// nothing is sent until the next tick; the first send counts as try 0.
void blacklist_requestList() {
    if (sk_nodeid_get_nodetype(nullptr) != NODEID_NODE_TYPE_RN) return;
    const auto servers = push_net().aliveNodes(ALIVE_LIST_ORDER_BUDDY);
    if (servers.empty()) {
        SK_LOG(&log_handle, kLogInfo, "No BS available");
        return;
    }
    send_get(servers.front(), 0);
}

// Returns the valid CRIDs in the order the table selection returns them, or an empty vector when
// the table is missing or the selection fails. The row list is destroyed before returning.
std::vector<std::string> blacklist_crids() {
    std::vector<std::string> out;
    if (g().table == nullptr) return out;
    List<TableRow>* rows = table_selectWhere(g().table, nullptr, nullptr);
    if (rows == nullptr) return out;
    // A table written before entries were checked may hold others: they are not handed out.
    for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next)
        if (crid_isValid(tableRow_text(n->item, 0))) out.emplace_back(tableRow_text(n->item, 0));
    list_destroy(rows);
    return out;
}

void blacklist_setRemovePushJobForTest(int (*remove)(const char* crid)) {
    g().removePushJob = remove != nullptr ? remove : sk_push_removePushJob;
}

// Sends a DO_BLACKLIST_REQUEST to every alive buddy server, not only the first. Returns -1 for a
// null or invalid CRID or when no buddy server is alive. Otherwise it returns the number of
// requests queued, which is 0 when every send fails.
int sk_push_withdraw(const char* crid) {
    // strnlen reads at most CRIDSIZE+1 bytes, so an overlong string reaches crid_isValid as
    // CRIDSIZE+1 characters instead of being read to its end.
    if (crid == nullptr || !crid_isValid(std::string_view(crid, strnlen(crid, CRIDSIZE + 1))))
        return -1;
    const auto servers = push_net().aliveNodes(ALIVE_LIST_ORDER_BUDDY);
    std::vector<uint8_t> payload;
    pushWire_putCrid(&payload, crid);
    int sent = 0;
    for (const sk_nodeid_t& bs : servers) {
        if (push_net().request(bs, kMsgDoBlacklistRequest, payload, on_do_response, on_do_error) !=
            kInvalidHandle)
            ++sent;
    }
    SK_LOG(&log_handle, kLogNotice, "DO_BLACKLIST_REQUEST for crid %s sent to %i buddy server(s)",
           crid, sent);
    return servers.empty() ? -1 : sent;
}
