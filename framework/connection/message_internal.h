// What the connection layer needs of messages beyond the public calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "falcrin_net/log/log_client.h"
#include "framework/connection/frame.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_conn_log.h"

namespace sk::fw {

struct MessageRecord {
    sk_handle_t handle = kInvalidHandle;
    char type[3] = {};
    // size + 1 bytes, the last one zero.
    std::unique_ptr<uint8_t[]> payload;
    int size = 0;
    sk_fw_response_handler_t response_handler = nullptr;
    sk_fw_error_handler_t error_handler = nullptr;

    std::span<const uint8_t> bytes() const { return {payload.get(), static_cast<size_t>(size)}; }
};

// The message table: every request type of the system (and the one-way types) with what the
// connection layer checks once, before any handler runs. Modules fill in the handlers with
// sk_fw_setRequestHandler(); a type the table does not list (a test's own) is checked for nothing.
struct MessageRule {
    const char* type;  // two characters
    const char* name;  // as log lines name it
    // Shorter payloads are refused.
    int min_payload;
    // Only a peer that proved a buddy- or super-server role on the connection may send it.
    bool server_only;
    // Never answered: the sender does not wait for a response, the receiver sends none.
    bool one_way;
};

// The row of `type`, or a row without checks for a type the table does not list.
const MessageRule& message_rule(const char* type);
// Every row, in the table's order.
std::span<const MessageRule> message_rules();

// The handler and the row of `type`, read together.
struct MessageEntry {
    sk_fw_request_handler_t handler = nullptr;
    const MessageRule* rule = nullptr;
};
MessageEntry message_entry(const char* type);

// Takes a received payload (size + 1 bytes, last one zero) without copying it.
sk_handle_t message_adopt(MessageType type, std::unique_ptr<uint8_t[]> payload, int size);

// The record, kept alive for the caller even if the message is destroyed meanwhile.
std::shared_ptr<const MessageRecord> message_lookup(sk_handle_t msg);

// Calls the message's error handler, if it has one and still exists.
void message_callErrorHandler(sk_handle_t msg, sk_handle_t conn, int close_reason);

}  // namespace sk::fw
