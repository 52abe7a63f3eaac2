// UPnP port mapping: opens the node's TCP and UDP ports on the home router.
//
// Every mapping carries the node's own name, "Falcrin " followed by the first eight box-id bytes
// of its node id, so that several nodes behind one router keep their own mappings and a node
// removes only what it added. Failures only log: a node without mappings still runs.
//
// Settings (section `sk_upnp`): `enabled` (1; 0 skips UPnP altogether, as a local test network
// does), `discoveryDelayMs` (2000: how long device discovery waits for answers),
// `multicastIf` (empty: the system's default interface for discovery), `rootDescUrl` (empty:
// discover; else the gateway's description address, skipping discovery).
//
// Device discovery takes seconds, so the node adds its mappings on a thread of its own
// (upnp_port_forward_async) and the work loop goes on meanwhile. The removal at stop goes to the
// gateway the add found, without a new discovery, and does nothing when the add found none; an
// add still discovering at stop is left to end on its own and changes nothing any more.
#pragma once

#include <string>

// The mapping name is at most this long.
inline constexpr int kUpnpNameMax = 79;

// The mapping name of the own node ("Falcrin %02x%02x%02x:%02x:%02x%02x%02x%02x"); empty when
// the own id cannot be had.
std::string upnp_mappingName();

// add 1: removes stale mappings with the own name, then maps the own TCP and UDP ports.
// add 0: removes the mappings with the own name. 0 when a gateway was reached, -1 otherwise
// (no device, no valid gateway, disabled).
int upnp_port_forward(int add);

// Runs upnp_port_forward(1) on a thread of its own; `done` is then called on the work loop's
// thread (through a timer). False, and `done` is not called, when UPnP is switched off.
// REQUIRES: called on the work loop's thread.
bool upnp_port_forward_async(void (*done)());

// The mapping state for status pages: "disabled", "not started", "discovering", "mapped" (a
// gateway was reached) or "no gateway". REQUIRES: called on the work loop's thread.
const char* upnp_state();
