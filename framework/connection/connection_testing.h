// The connection layer without a network, for tests and fuzz targets that drive it (and the
// handlers behind it) in one process: the test plays every peer.
#pragma once

#include <cstdint>
#include <span>

#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/frame.h"

namespace sk::fw::testing {

// Sets the layer up as sk_fw_connection_init_function() does (frame mask, operator keys, login
// and server-proof handlers, key pair) but opens no socket: there is no listener and no UDP
// socket. A connection this node opens neither probes nor connects: it waits, its messages
// queued, until the test answers or refuses it (below), it times out or it is destroyed.
// 0, or -1 as sk_fw_connection_init_function().
int connection_init_offline();

// Enters `fd`, a connected stream socket (a socket pair's end will do), as a connection accepted
// from the listener: the poll runs its handshake, key agreement, login and frames. The layer
// owns `fd` from now on. kInvalidHandle when its timer cannot be made.
sk_handle_t connection_adopt(int fd);

// An incoming connection in the ready state without a socket, as if `peer` had logged in from
// its access address and, for `proven_type` BS or SS, proven that role. What is sent on it stays
// queued until the connection is torn down.
sk_handle_t connection_adopt_logged_in(const sk_nodeid_t& peer, int proven_type);

// Hands a message to the layer as if its frame had just been read from `conn`: the message
// table's checks, then the request handler (a payload over kMaxPayloadSize is dropped, as the
// frame decoder would refuse it).
void connection_receive(sk_handle_t conn, MessageType type, std::span<const uint8_t> payload);

// Offline: the first connection this node opened (in the order they were opened) whose next
// request, one-way messages aside, is of type `request` (two characters) becomes ready as if the
// node it names had logged in; that request counts as written (and the one-way messages before
// it as done), and `type` and `payload` arrive as its answer, to its response handler. False
// when no connection has such a request waiting.
bool connection_answer(const char* request, MessageType type, std::span<const uint8_t> payload);

// Offline: the first such connection fails as a refused connect does (close reason 3; its error
// handlers run in the next timer poll). False when there is none.
bool connection_refuse(const char* request);

}  // namespace sk::fw::testing
