// Bandwidth accounting: bytes read and written on connections, per second and per minute.
//
// Two rings of 60 per-second byte counts (received, sent), 64-bit totals, and a ring of 180
// per-minute averages (three hours). Counting and the per-second tick run on the work-loop thread.
#pragma once

#include <cstdint>

// --- Constants
inline constexpr int kBandwidthSeconds = 60;
inline constexpr int kBandwidthMinutes = 180;

struct sk_fw_bandwidth_minute {
    double sent_per_sec = 0;      // average bytes per second sent during the minute
    double received_per_sec = 0;  // average bytes per second received
    uint32_t highest_second = 0;  // the largest single second received in the minute
};

// --- Set-up
// Allocates the rings. Returns 0.
int sk_fw_bandwidth_init_function();
// The first start function (the node's main registers it right after the init): starts the
// repeating 1000 ms tick. 0, or -1 when the timer cannot be created.
int sk_fw_bandwidth_start();

// --- Counting (called by the frame reader and writer)
void sk_fw_bandwidth_addReceived(uint32_t bytes);
void sk_fw_bandwidth_addSent(uint32_t bytes);
void sk_fw_bandwidth_countMessageSent();
void sk_fw_bandwidth_countResponseReceived();
void sk_fw_bandwidth_countRequestCreated();

// The per-second tick (the timer's work; callable directly by tests).
void sk_fw_bandwidth_tick();

// --- Queries
// Running totals. 0, or -1 when an out argument is missing.
int sk_fw_bandwidth_getTotals(uint64_t* received, uint64_t* sent);
// Bytes received in the last `seconds` complete and current seconds (at most 60), walking back
// from the current slot; `*highest` (optional) gets the largest single second among them.
uint64_t sk_fw_bandwidth_sumReceived(int seconds, uint32_t* highest);
// Per-minute record `index` (0 .. 179), and the index the next minute will fill.
sk_fw_bandwidth_minute sk_fw_bandwidth_getMinute(int index);
int sk_fw_bandwidth_minuteIndex();
// Highest per-minute average (received or sent) seen so far.
double sk_fw_bandwidth_highestMinute();

// --- Stop
// Stops the tick and frees the rings. Returns 0.
int sk_fw_bandwidth_stop_function();
