// Connections: TCP streams between this node and other nodes, named by handles.
//
// An outgoing connection (opened by this node) runs: created -> UDP probe answered -> TCP
// connecting -> connected -> handshake byte sent -> public key sent -> session key set -> login
// sent -> ready. An incoming connection (accepted) runs: connected -> handshake byte sent -> public
// key sent -> session key set -> ready on login. Any state goes to "pending destruction" on error,
// destroy or a bad frame; the connection's own timer then tears it down in the next timer poll,
// never inside a handler of the same connection.
//
// Messages given to sk_fw_connection_sendMessage belong to the connection (see message.h). Every
// function may be called from any thread; socket work happens only in sk_fw_connection_poll(),
// on the work-loop thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/message.h"

// --- Constants
// Connection kinds and states (the numbers are only names).
inline constexpr int kConnKindListener = 1;
inline constexpr int kConnKindIncoming = 2;
inline constexpr int kConnKindOutgoing = 3;

inline constexpr int kConnStateCreated = 1;
inline constexpr int kConnStateConnecting = 2;
inline constexpr int kConnStateConnected = 3;
inline constexpr int kConnStateHandshakeSent = 4;
inline constexpr int kConnStateKeySent = 5;
inline constexpr int kConnStateKeysSet = 6;
inline constexpr int kConnStateLoginSent = 7;
inline constexpr int kConnStateReady = 8;
inline constexpr int kConnStatePendingDestruction = 10;

// Sockets taking part in one poll; the rest wait for the next pass.
inline constexpr int kConnPollMaxSockets = 1024;
// Time-out of a connection set up through a mediator.
inline constexpr int kConnMediatedTimeoutMs = 30000;

inline constexpr uint8_t kHandshakeOutgoing = 0xF2;
inline constexpr uint8_t kHandshakeIncoming = 0x42;

// UDP probe: 20 bytes, big-endian {magic, sender's connection handle, sender's tick in us}.
inline constexpr uint32_t kProbeMagicRequest = 0x42000001;
inline constexpr uint32_t kProbeMagicEcho = 0x42000002;
inline constexpr int kProbeSize = 20;

// --- Set-up
// Log handle `sk_conn`; the frame mask (`sk_conn`/`frame_mask`); the operator keys and revoked
// certificates of the deployment (`sk_conn`/`operator_keys`, `revoked_certificates`) and, on a
// buddy or super server, its own key and certificate in the database root; the "D8" login and
// "S1" server-proof handlers; the listening socket and the UDP socket on a port of the
// configured range, remembered in the own node id; the node's X25519 key pair; hooks the poll
// into the work loop. 0, or -1 (logged at EMERG, run flag cleared) when the mask, the operator
// keys or the key pair cannot be set up.
int sk_fw_connection_init_function();

// --- Connections
// Opens a connection to the node `nodeid` names; `param` is returned by
// sk_fw_connection_getParam(). kInvalidHandle for a null id, a target behind NAT, or a target
// that neither a probe nor a mediator can reach.
sk_handle_t sk_fw_connection_create(const sk_nodeid_t* nodeid, void* param);
// The same; the third argument is not used.
sk_handle_t sk_fw_connection_create_port(const sk_nodeid_t* nodeid, void* param, int unused);

// Queues `msg` on the connection, which owns it from now on (also on failure: an unknown
// connection destroys it). 0, or -1.
int sk_fw_connection_sendMessage(sk_handle_t conn, sk_handle_t msg);
// Queues `msg` after `delay_ms`. 0, or -1 when the timer cannot be created.
int sk_fw_connection_delayedSendMessage(sk_handle_t conn, sk_handle_t msg, int delay_ms);

// Tears the connection down in the next timer poll (close reason 2). 0, or -1 when unknown.
int sk_fw_connection_destroy(sk_handle_t conn);
// Sets the time-out and restarts the connection's timer with it. 0, or -1 when unknown.
int sk_fw_connection_setTimeout(sk_handle_t conn, int timeout_ms);

// --- The per-turn entry of the work loop
// One pass over all sockets: waits at most `max_wait_ms` for a ready socket, the UDP socket or a
// wake-up from another thread, then accepts, completes connects, reads (before writes), writes
// and dispatches complete messages to their handlers. Returns the number of ready sockets.
// REQUIRES: called by the work-loop thread only.
int sk_fw_connection_poll(int max_wait_ms);

// --- Queries (an unknown handle gives -1, nullptr or 0)
int sk_fw_connection_getPeerNodeId(sk_handle_t conn, sk_nodeid_t* out);
// True when the connection is ready and its peer proved a buddy- or super-server role with a
// certificate of the network's operator (server_proof.h): on this connection when the peer
// opened it; on a connection this node opened, when the peer presents a key-agreement key with
// which it proved that role (same box id and node type, certificate not ended) on a connection
// it opened earlier. The node type a peer writes into its own node id proves nothing. The
// message table serves the requests that only servers may send on such connections alone.
bool sk_fw_connection_peerIsServer(sk_handle_t conn);
// Peer's IPv4 address and port, network order.
int sk_fw_connection_getPeerInfo(sk_handle_t conn, in_addr_t* ip, in_port_t* port);
// Local address and port of the socket, network order.
int sk_fw_connection_getSockInfo(sk_handle_t conn, in_addr_t* ip, in_port_t* port);
int sk_fw_connection_getLatency(sk_handle_t conn);
void* sk_fw_connection_getParam(sk_handle_t conn);
int sk_fw_connection_isValid(sk_handle_t conn);
int sk_fw_connection_getState(sk_handle_t conn);
int sk_fw_connection_count();

// The connection timer's handler: tears the connection down (error handlers of the queued
// messages with the close reason, timer, messages, socket, record).
void sk_fw_connection_nuke(uint64_t timer, void* conn_handle);

// --- Faults (tests)
// The call that accepts connections on the listening socket: accept4, or a stand-in that fails
// as a process out of descriptors does (nullptr: accept4 again). An accept that fails for want of
// descriptors or memory rests the listener for a moment; the connection waits in the backlog.
using sk_fw_accept_fn = int (*)(int fd, sockaddr* addr, socklen_t* len, int flags);
void sk_fw_connection_setAcceptFunction(sk_fw_accept_fn fn);

// --- Stop
// Closes every connection and socket; queued messages are destroyed without their handlers.
int sk_fw_connection_stop_function();
