// The narrow seam between the publish manager / blacklist and the rest of the node: sending
// requests and answers, asking who is on the other end of a connection, and reading the alive
// list. The node uses the real framework; tests install a recorder instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/message.h"

struct PushNet {
    // Opens a connection to `to` and sends a request on it. The request's handle, or
    // kInvalidHandle when nothing could be sent. The response handler and the error handler
    // receive the connection, which they close.
    sk_handle_t (*request)(const sk_nodeid_t& to, const char* type,
                           std::span<const uint8_t> payload, sk_fw_response_handler_t on_response,
                           sk_fw_error_handler_t on_error);
    // Answers on an incoming connection. 0, or -1.
    int (*respond)(sk_handle_t conn, const char* type, std::span<const uint8_t> payload);
    // True when the peer is a proven buddy or super server (sk_fw_connection_peerIsServer).
    bool (*peerIsServer)(sk_handle_t conn);
    // The node id the peer logged in with; false when unknown.
    bool (*peerNodeId)(sk_handle_t conn, sk_nodeid_t* out);
    // The nodes of the alive list in one of its orders (eAliveListOrder).
    std::vector<sk_nodeid_t> (*aliveNodes)(int order);
    // Enters a node just heard of into the alive list.
    void (*noteAlive)(const sk_nodeid_t& node);
};

// The seam in force: the framework's, unless a test replaced it.
const PushNet& push_net();
// Replaces the seam; nullptr restores the framework's. REQUIRES: the table outlives its use.
void push_setNetForTest(const PushNet* net);

// For the response and error handlers passed to `request`: the request that a response
// answers (kInvalidHandle when it is gone), and closing the connection afterwards.
sk_handle_t push_requestOf(sk_handle_t response);
void push_closeConnection(sk_handle_t conn);

// The payload of a received message as bytes (empty for none).
std::span<const uint8_t> push_payloadOf(sk_handle_t msg);
