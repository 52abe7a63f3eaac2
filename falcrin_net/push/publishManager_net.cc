/*
 * Implements the PushNet table on top of the framework's messages, connections and the alive list.
 * `real_request` creates the message, opens a connection to the target node and queues the message
 * on it, undoing what it created when a step fails. `g_net` points at `kRealNet` until
 * `push_setNetForTest` installs another table, and `push_net` hands out whichever one is in force.
 * The free helpers let response and error handlers find the request, read payloads and close
 * connections.
 */
#include "falcrin_net/push/publishManager_net.h"

#include "falcrin_net/cc/alivelist.h"
#include "framework/connection/connection.h"

namespace {

// On success the message handle is returned, not the connection. Callers key their bookkeeping by
// it, and `push_requestOf` maps a response back to it.
sk_handle_t real_request(const sk_nodeid_t& to, const char* type, std::span<const uint8_t> payload,
                         sk_fw_response_handler_t on_response, sk_fw_error_handler_t on_error) {
    const sk_handle_t msg = sk_fw_message_create(
        type, payload.data(), static_cast<int>(payload.size()), on_response, on_error);
    if (msg == kInvalidHandle) return kInvalidHandle;
    const sk_handle_t conn = sk_fw_connection_create(&to, nullptr);
    if (conn == kInvalidHandle) {
        // The message was never handed to a connection, so it is destroyed here directly.
        sk_fw_message_destroy(msg);
        return kInvalidHandle;
    }
    // The connection owns the message from here on, also when queueing fails.
    if (sk_fw_connection_sendMessage(conn, msg) != 0) {
        sk_fw_connection_destroy(conn);
        return kInvalidHandle;
    }
    return msg;
}

int real_respond(sk_handle_t conn, const char* type, std::span<const uint8_t> payload) {
    const sk_handle_t msg = sk_fw_message_create(
        type, payload.data(), static_cast<int>(payload.size()), nullptr, nullptr);
    if (msg == kInvalidHandle) return -1;
    // No connection is created or destroyed here, so the caller's `conn` stays open and remains
    // the caller's to close.
    return sk_fw_connection_sendMessage(conn, msg);
}

bool real_peer_is_server(sk_handle_t conn) { return sk_fw_connection_peerIsServer(conn); }

bool real_peer_node_id(sk_handle_t conn, sk_nodeid_t* out) {
    return sk_fw_connection_getPeerNodeId(conn, out) == 0;
}

void real_note_alive(const sk_nodeid_t& node) { aliveList_update(&node, -1); }

const PushNet kRealNet = {real_request,      real_respond,           real_peer_is_server,
                          real_peer_node_id, aliveList_idsWithOrder, real_note_alive};
// Never null: `push_setNetForTest` maps nullptr back to `kRealNet`.
const PushNet* g_net = &kRealNet;

}  // namespace

const PushNet& push_net() { return *g_net; }

void push_setNetForTest(const PushNet* net) { g_net = net != nullptr ? net : &kRealNet; }

sk_handle_t push_requestOf(sk_handle_t response) { return sk_fw_message_getRequest(response); }

void push_closeConnection(sk_handle_t conn) {
    if (conn != kInvalidHandle) sk_fw_connection_destroy(conn);
}

std::span<const uint8_t> push_payloadOf(sk_handle_t msg) {
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const int n = sk_fw_message_getPayloadSize(msg);
    // A missing payload and a zero or negative size from the framework both give an empty span, so
    // a negative count is never cast to `size_t`.
    if (p == nullptr || n <= 0) return {};
    return {p, static_cast<std::size_t>(n)};
}
