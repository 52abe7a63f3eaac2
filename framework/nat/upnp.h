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
// Runs on the work-loop thread; discovery blocks it for up to `discoveryDelayMs`.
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
