// Trust levels and the settings of cluster control.
//
// Every node carries a trust level 1..16 in its node id. Cluster control picks, by the own level,
// how many good-enough regular nodes it aims for (the sweet spot), where its cluster's up limit
// lies, how many partners it exchanges alive lists with, how close a partner must be to count as
// good enough and how often it exchanges. The four tables are read from section `sk_cc` as 16
// comma-separated integers and fixed up so that
//     clusterSizeThreshold < maxAliveListExchangeNumber < clusterSizeUpLimit
// holds for every level. Until sk_cc_readSettings() runs, the built-in defaults are in force.
//
// Everything here runs on the work-loop thread (and in tests), without locks.
#pragma once

#include <array>

#include "falcrin_net/nodeid/nodeid.h"

// --- Constants
inline constexpr int kTrustLevelCount = 16;
inline constexpr int kCcPingListTimerMs = 5000;
// The period ramp of the alive-list exchange reaches the base period after this many cycles.
inline constexpr int kExchangeRampCycles = 120;
// A minPingRequestTimeSpan at or below this many seconds is raised to kMinPingSpanRaised.
inline constexpr int kMinPingSpanFloor = 5;
inline constexpr int kMinPingSpanRaised = 15;

// The scalar settings of section `sk_cc` read by cluster control.
struct CcSettings {
    int weightPingTime = 70;
    int weightIsp = 20;
    int weightCountry = 10;
    int percentageFromGoodEnough = 75;
    int minPingRequestTimeSpan = 30;  // seconds
    int maxAlivelistSizeAtExchange = 30;
    int unNATedRNListSize = 10;
    int minExchange = 10;
};

// --- Set-up
// Reads the four per-level tables, the closeness weights and the scalars above from section
// `sk_cc`, with the defaults and log lines of each (missing or unparsable values keep their
// defaults). Always succeeds: every value has a default.
void sk_cc_readSettings();
// Back to the built-in defaults (tests).
void sk_cc_resetSettings();

// --- Per-level values (level 1..16; -1 outside)
int sk_cc_getClusterSizeThreshold(int level);
// Logs "trustlevel: %d, s_cluster_size_up_limit: %d".
int sk_cc_getClusterSizeUpLimit(int level);
int sk_cc_getMaxAliveListExchangeNumber(int level);
int sk_cc_getClosenessThreshold(int level);
// The built-in exchange base period in ms; a level outside 1..16 uses level 16.
int sk_cc_getExchangeBasePeriod(int level);

// The own node's trust level, or NODEID_TRUST_LEVEL_INVALID when the own id cannot be had.
int sk_cc_ownTrustLevel();

const CcSettings& sk_cc_settings();

// --- Algorithms
// Closeness of node `b` seen from node `a` for a round-trip time of `ping_ms`: 0 for the same
// node, else trunc(wP * ping / 100) plus wI when the 32-bit ISP numbers differ and wC when the
// country codes differ. -1 for a negative ping or a missing node id (logged). Lower is closer.
int sk_cc_getCloseness(int ping_ms, const sk_nodeid_t* a, const sk_nodeid_t* b);

// Advances the exchange counter (held at kExchangeRampCycles) and returns the next exchange
// period for trust level `level`: base period x counter / 120. An invalid level logs
// "sk_nodeid_get_trustlevel()=NODEID_TRUST_LEVEL_INVALID\n" and uses level 16.
int sk_cc_nextExchangePeriod(int* counter, int level);
