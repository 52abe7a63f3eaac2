// NAT discovery: a node learns its public IPv4 address and whether other nodes can reach it.
//
// Requesting side: the node (not a super server) asks a directly reachable node of its alive list
// with DISCOVERY_REQUEST "BA". Answering side: the reachable node looks at the address the
// request's connection comes from; when the requester's record already holds it, it answers at
// once, otherwise it opens a check-route connection back to that address (5000 ms time-out) and
// sends CHECK_ROUTE_REQUEST "67". DISCOVERY_RESPONSE "C4" carries the requester's 60-byte
// record with the observed address and access IP flags 0 (reached back) or 1 (not reached).
// The requester stores the record as its own id, persists it, sets status 3 and runs the start
// functions. A failed attempt tries the next reachable node; none at all stops the node.
//
// Everything runs on the work-loop thread (message handlers and timers).
#pragma once

#include "falcrin_net/nodeid/nodeid.h"

// --- Constants
inline constexpr int kDiscoveryCheckRouteTimeoutMs = 5000;
// Pause before the next attempt after a failed one, so a dead partner is not hammered.
inline constexpr int kDiscoveryRetryDelayMs = 500;

// Told the outcome of discovery: the new own record and its access IP flags (capped at 2). The
// back-end client reports it as router statistics.
using sk_fw_discovery_report_t = void (*)(const sk_nodeid_t* own, int ip_flags);

// Copies the next directly reachable node to ask into `*out`, one per call, and returns 0; -1 and
// nothing copied when none is left (the walk then starts over from the first).
using sk_fw_discovery_targets_t = int (*)(sk_nodeid_t* out);

// --- Set-up
// Log handle `sk_discovery`; registers the "BA" and "67" request handlers. Returns 0.
int sk_fw_discovery_init_function();
// The router statistics report; nullptr: none.
void sk_fw_discovery_setReportHook(sk_fw_discovery_report_t hook);
// Where the nodes to ask come from: the alive list, which cluster control, above discovery,
// installs from its init. nullptr: no node is known. Both hooks outlive sk_fw_discovery_reset().
void sk_fw_discovery_setTargetSource(sk_fw_discovery_targets_t next);

// --- Start
// Starts discovery: a regular node first adds its UPnP mappings, then asks the next reachable
// node of the alive list. 0, or -1 when no reachable node is known (EMERG, node stopped).
int sk_fw_doDiscovery();

// --- Queries
// 1 once a discovery answer has been taken in this run, else 0.
int sk_fw_discovery_isDone();

// --- Stop
// Forgets pending checks and the done flag (the framework stop; tests).
void sk_fw_discovery_reset();
