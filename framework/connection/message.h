// Messages: a two-character type and a payload of at most 65535 bytes, named by handles.
//
// Ownership: the creator owns a message until it hands it to a connection
// (sk_fw_connection_sendMessage); from then on the connection does. A response (sent on an
// incoming connection) is destroyed when its last byte is written; a request (sent on an outgoing
// connection) is kept until its response has been handed to its response handler, or until its
// error handler has run because the connection died. A received message lives only while its
// handler runs: a handler that needs the data later copies it.
//
// Every function may be called from any thread; handlers run on the work-loop thread, never
// under this module's mutexes.
#pragma once

#include <cstdint>

#include "falcrin_net/base/sk_handle.h"

// --- Constants
inline constexpr int kMessageMaxPayload = 65535;

// Close reasons passed to error handlers (why the carrying connection went away).
inline constexpr int kCloseNone = 1;
inline constexpr int kCloseDestroyed = 2;
inline constexpr int kCloseConnectFailed = 3;
inline constexpr int kCloseReadError = 4;
inline constexpr int kCloseRejected = 5;
inline constexpr int kCloseBadSocket = 6;
inline constexpr int kCloseBadProtocol = 7;

// A request arriving on an incoming connection.
using sk_fw_request_handler_t = void (*)(sk_handle_t msg, sk_handle_t conn);
// The response to a request this node sent.
using sk_fw_response_handler_t = void (*)(sk_handle_t response, sk_handle_t conn);
// The connection carrying `msg` was torn down before the response arrived.
using sk_fw_error_handler_t = void (*)(sk_handle_t msg, sk_handle_t conn, int close_reason);

// --- Set-up
// Creates the message table (on the `sk_conn` log handle). Returns 0.
int sk_fw_message_init_function();

// --- Messages
// Copies `size` bytes of `payload` (which may be null when size is 0) into a new message of the
// type given by the first two characters of `type`. kInvalidHandle when size < 0 or > 65535.
sk_handle_t sk_fw_message_create(const char* type, const void* payload, int size,
                                 sk_fw_response_handler_t response_handler,
                                 sk_fw_error_handler_t error_handler);
// Removes and frees the message; an unknown handle changes nothing.
void sk_fw_message_destroy(sk_handle_t msg);

// --- Queries (an unknown handle gives nullptr, -1 or 0)
// The two type characters followed by a NUL.
const char* sk_fw_message_getType(sk_handle_t msg);
// The payload followed by one zero byte that is not part of it; valid until the message is
// destroyed.
const uint8_t* sk_fw_message_getPayload(sk_handle_t msg);
int sk_fw_message_getPayloadSize(sk_handle_t msg);
int sk_fw_message_isValid(sk_handle_t msg);

// --- Requests and responses
// Called by the connection layer when `response` answers `request`: calls the request's response
// handler with (response, conn). -1 when the request is unknown, else 0.
int sk_fw_message_responseHandler(sk_handle_t request, sk_handle_t response, sk_handle_t conn);
// While the response handler of `response` runs: the request it answers. Otherwise, or when that
// request no longer exists, kInvalidHandle.
sk_handle_t sk_fw_message_getRequest(sk_handle_t response);

// Registers (or replaces) the handler of requests of `type`.
void sk_fw_setRequestHandler(const char* type, sk_fw_request_handler_t handler);
// The handler registered for `type`, or nullptr.
sk_fw_request_handler_t sk_fw_getHandler(const char* type, sk_handle_t conn);

// Number of messages created with a response handler since start.
uint64_t sk_fw_message_requestCount();

// --- Stop
// Destroys every message (part of the framework stop). Returns 0.
int sk_fw_message_stop_function();
