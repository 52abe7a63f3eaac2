// Socket set-up of the node: the listening TCP socket and the UDP probe socket, bound to one port
// of a small configured range, and the address the node binds to.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// --- Constants
// At most this many ports of a range are tried.
inline constexpr int kPortRangeMax = 50;
inline constexpr int kListenBacklog = 100;
// Listener set-up retries: five waits of 2 s (10 s in all) before giving up.
inline constexpr int kListenRetries = 5;
inline constexpr int kListenRetryWaitMs = 2000;

// --- Configuration
// The IPv4 address (network order) the node binds its TCP and UDP sockets and the source of its
// outgoing connections to: `sk_conn`/`bind_address` (built-in 0.0.0.0: any address). An
// unparsable value logs an error and gives INADDR_ANY.
in_addr_t sk_fw_inet_bindAddress();

// --- Sockets
// Binds `sock` to `address` (network order) and one port of first .. first+count-1 (count capped
// at 50), trying the ports in a random order so that nodes on one host spread over the range.
// 0, or -1 when no port could be bound.
int sk_fw_bindSocketPortRange(int sock, in_addr_t address, uint16_t first_port, int count);

// A listening, non-blocking TCP socket. `*port` in: the port to try first (0: none); out: the
// bound port (0 on failure). Falls back to the range; retries for 10 s. The socket, or -1.
int sk_fw_inet_setupListenSocket(uint16_t* port, uint16_t first_port, int count);

// A non-blocking UDP socket bound to `port` on the bind address, or -1.
int sk_fw_inet_setupUdpSocket(uint16_t port);

// Test seam: the wait between listener retries (default 2000 ms).
void sk_fw_inet_setRetryWaitForTest(int ms);
