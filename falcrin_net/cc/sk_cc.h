// Cluster control: makes the node a member of the overlay.
//
// At start the node introduces itself to a super server with INIT_REQUEST "BD" and takes the node
// id the super server answers with; it then keeps the alive list full and fresh by pinging nodes
// ("01" / "73"), turning round-trip times into closeness, and exchanging alive lists ("18" /
// "E1") on a timer whose period ramps up to the base period of its trust level. It answers pings,
// alive-list requests (one handler per role: regular node, buddy server, super server) and
// bandwidth probes ("B1" / "C1"). A super server also answers "BD".
//
// Everything runs on the work-loop thread: handlers and timers. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>

#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/nodeid/nodeid.h"

// --- Constants
inline constexpr int kCcExchangeTimerMs = 5000;
inline constexpr int kCcBandwidthReportMs = 10000;
// Pause before the next pass over the super servers when none answered.
inline constexpr int kCcInitRetryMs = 5000;
// Items of an INIT_RESPONSE: the node id, then (when at least 76 bytes) the SS clock.
inline constexpr int kInitResponseClockOffset = 64;
inline constexpr int kInitResponseWithClock = 76;
inline constexpr int kBandwidthProbeBytes = 65535;
// Step delays between the partners of one exchange (ms).
inline constexpr int kCcStepDelaySmall = 50;
inline constexpr int kCcStepDelayLarge = 500;
inline constexpr int kCcStepDelayCountLimit = 100;
inline constexpr int kCcServerStepMs = 500;
inline constexpr int kCcBsStepMs = 200;
// Trust level a super server gives a regular node when `superServer`/`assignedTrustLevel` is
// missing: the level a regular node's id is created with.
inline constexpr int kSsDefaultAssignedTrustLevel = 12;

// Started flag values.
inline constexpr int kCcNotInitialised = 0;
inline constexpr int kCcInitialised = 1;
inline constexpr int kCcStarted = 2;
inline constexpr int kCcStopped = 3;

// Bandwidth probe modes (probing side).
inline constexpr int kProbeUpload = 0;
inline constexpr int kProbeDownload = 1;
inline constexpr int kProbeBoth = 2;
// Probe callback states.
inline constexpr int kProbeStateRunning = 0;
inline constexpr int kProbeStateFailed = 1;
inline constexpr int kProbeStateDone = 2;
using sk_cc_probe_callback_t = void (*)(const sk_nodeid_t* peer, int last_latency_ms,
                                        int average_latency_ms, int state);

// --- Module entries
// Reads the settings, starts the recently-pinged timer, opens the alive list and registers the
// start function. -1 (fatal stop) when the alive list or a timer cannot be had.
int sk_cc_init_function();
// Registers the request handlers of the own role and starts the init exchange (a super server
// needs none). -1 for a reserved own node type.
int sk_cc_start_function();
int sk_cc_stop_function();

// Called once the super server has answered (status 4): the read API's start-up timer.
void sk_cc_setContactHook(void (*hook)());

// --- Operations
// Pings the node after `delay_ms` unless it was pinged within minPingRequestTimeSpan.
void sk_cc_sendPingRequest(const sk_nodeid_t* nid, int delay_ms);
// True when the node's stored closeness is below the own closeness threshold.
bool sk_cc_isGoodEnough(const sk_nodeid_t* nid);
// Read-only good-enough count for status reports.
int sk_cc_getGoodEnoughCount();
// Starts a bandwidth probe run of `probes` "B1" requests to `peer` in `mode`; the callback hears
// each step (state 0), the end (2, with the average latency) or a failure (1). 0, or -1.
int sk_cc_startBandwidthProbe(const sk_nodeid_t* peer, int probes, int mode,
                              sk_cc_probe_callback_t callback);

// --- Queries
int sk_cc_getStartedFlag();
// Microseconds since 1970 on the network clock: the local wall clock, corrected by the super
// server's clock when the init response carried one.
int64_t sk_cc_networkTimeUsec();

// --- Test seams
// Handles a received alive-list payload from `sender` as an exchange does: pings the sender
// and the other nodes named. Exposed for tests and the fuzz target.
void sk_cc_handleAliveListPayload(const uint8_t* payload, int size, const sk_nodeid_t* sender);
// Sends an alive-list request ("18") with `payload` to `target` after `delay_ms`, as an exchange
// does, and handles its answer as an exchange's. 0, or -2 (bad arguments, no message).
int sk_cc_sendAliveListRequest(const sk_nodeid_t* target, const uint8_t* payload, int size,
                               int delay_ms);
// Applies an SS clock reading (µs since 1970) with the exchange's latency in µs.
void sk_cc_applySsClock(int64_t ss_usec, int64_t latency_usec);
// Whether the node key is in the recently-pinged list; ages the list by `seconds`.
bool sk_cc_recentlyPinged(const sk_nodeid_t* nid);
void sk_cc_agePingList(int seconds);
// Box id plausibility of a ping requester.
bool sk_cc_isPlausibleBoxId(const sk_nodeid_t* nid);
