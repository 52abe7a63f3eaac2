/*
 * Counts received and sent bytes into the current slot of two 60-slot per-second rings and into
 * running totals. A once-a-second tick closes that slot and moves to the next one. When the slot
 * index wraps back to 0, the tick averages the whole ring into one record of a 180-slot minute
 * ring. All state lives in one heap-allocated Rings that exists from init or start until stop;
 * while it is absent, counting does nothing and the queries report zeros.
 */
#include "framework/interface/sk_fw_bandwidth.h"

#include <array>
#include <cstdio>
#include <memory>

#include "framework/interface/sk_fw_conn_log.h"
#include "framework/timer/timer.h"

namespace {

// State shared by counting, the tick and the queries; `second` and `minute` are the slots
// currently being filled.
struct Rings {
    std::array<uint32_t, kBandwidthSeconds> received{};
    std::array<uint32_t, kBandwidthSeconds> sent{};
    int second = 0;
    uint64_t total_received = 0;
    uint64_t total_sent = 0;
    std::array<sk_fw_bandwidth_minute, kBandwidthMinutes> minutes{};
    int minute = 0;
    // How many minute records hold data, up to 180; the summary prints only those.
    int minutes_filled = 0;
    double highest_minute = 0;
    uint32_t highest_second = 0;
    // These three counters cover only the current second, because each tick sets them back to 0.
    uint32_t messages_sent = 0;
    uint32_t responses_received = 0;
    uint32_t requests_created = 0;
};

std::unique_ptr<Rings> rings;
sk_handle_t tick_timer = kInvalidHandle;

void print_summary(const Rings& r) {
    std::printf("bw stats\n");
    for (int i = 0; i < r.minutes_filled; ++i) {
        const sk_fw_bandwidth_minute& m = r.minutes[i];
        std::printf("%u, in: %f, out: %f\n", static_cast<unsigned>(i), m.received_per_sec,
                    m.sent_per_sec);
    }
    std::printf("Max of %i minutes, higest sec: %f, higest minute average: %f\n", kBandwidthMinutes,
                static_cast<double>(r.highest_second), r.highest_minute);
    std::fflush(stdout);
}

void on_tick(uint64_t /*timer*/, void* /*arg*/) { sk_fw_bandwidth_tick(); }

}  // namespace

int sk_fw_bandwidth_init_function() {
    rings = std::make_unique<Rings>();
    return 0;
}

int sk_fw_bandwidth_start() {
    // Start still works without a prior init, because it creates the rings itself.
    if (!rings) rings = std::make_unique<Rings>();
    // A 1000 ms timer whose expiry calls on_tick; if the timer cannot be created, the rings stay
    // allocated and the function returns -1.
    tick_timer = sk_fw_timer_create(1000, on_tick, nullptr, 1);
    if (tick_timer == kInvalidHandle) return -1;
    sk_fw_timer_start(tick_timer);
    return 0;
}

void sk_fw_bandwidth_addReceived(uint32_t bytes) {
    if (!rings) return;
    rings->received[rings->second] += bytes;
    rings->total_received += bytes;
}

void sk_fw_bandwidth_addSent(uint32_t bytes) {
    if (!rings) return;
    rings->sent[rings->second] += bytes;
    rings->total_sent += bytes;
}

void sk_fw_bandwidth_countMessageSent() {
    if (rings) ++rings->messages_sent;
}
void sk_fw_bandwidth_countResponseReceived() {
    if (rings) ++rings->responses_received;
}
void sk_fw_bandwidth_countRequestCreated() {
    if (rings) ++rings->requests_created;
}

void sk_fw_bandwidth_tick() {
    if (!rings) return;
    Rings& r = *rings;
    r.messages_sent = r.responses_received = r.requests_created = 0;
    // The second that is ending updates the all-time highest received second before the index
    // moves on.
    if (r.received[r.second] > r.highest_second) r.highest_second = r.received[r.second];
    r.second = (r.second + 1) % kBandwidthSeconds;
    // Wrapping from slot 59 to 0 means the ring now holds one full minute. Slot 0 is summed here
    // before it is cleared below.
    if (r.second == 0) {
        // A minute is complete: the rings hold exactly its 60 seconds.
        uint64_t sent = 0;
        uint64_t received = 0;
        uint32_t top = 0;
        for (int i = 0; i < kBandwidthSeconds; ++i) {
            sent += r.sent[i];
            received += r.received[i];
            if (r.received[i] > top) top = r.received[i];
        }
        sk_fw_bandwidth_minute& m = r.minutes[r.minute];
        // Example: 120 bytes sent in each of 60 seconds sums to 7200, which averages 120.0 per
        // second.
        m.sent_per_sec = static_cast<double>(sent) / kBandwidthSeconds;
        m.received_per_sec = static_cast<double>(received) / kBandwidthSeconds;
        m.highest_second = top;
        // highest_minute takes the larger of the two directions' averages, so one value covers
        // both.
        if (m.sent_per_sec > r.highest_minute) r.highest_minute = m.sent_per_sec;
        if (m.received_per_sec > r.highest_minute) r.highest_minute = m.received_per_sec;
        r.minute = (r.minute + 1) % kBandwidthMinutes;
        if (r.minutes_filled < kBandwidthMinutes) ++r.minutes_filled;
        // The summary is a developer's aid: only when the module logs at DEBUG.
        if (sk_log_wouldLog(sk::fw::conn_log(), kLogDebug)) print_summary(r);
    }
    // The new current slot still holds its count from 60 seconds ago and must start again from
    // zero.
    r.received[r.second] = 0;
    r.sent[r.second] = 0;
}

int sk_fw_bandwidth_getTotals(uint64_t* received, uint64_t* sent) {
    if (received == nullptr || sent == nullptr) return -1;
    *received = rings ? rings->total_received : 0;
    *sent = rings ? rings->total_sent : 0;
    return 0;
}

uint64_t sk_fw_bandwidth_sumReceived(int seconds, uint32_t* highest) {
    uint64_t sum = 0;
    uint32_t top = 0;
    if (rings) {
        // Requests for more than one ring are clamped to 60 seconds; zero or negative requests sum
        // nothing.
        if (seconds > kBandwidthSeconds) seconds = kBandwidthSeconds;
        // The walk starts at the current, still-open second and goes backwards, wrapping from 0 to
        // 59. With slot 59 current and seconds = 3, it sums slots 59, 58 and 57.
        int slot = rings->second;
        for (int i = 0; i < seconds; ++i) {
            const uint32_t v = rings->received[slot];
            sum += v;
            if (v > top) top = v;
            slot = slot == 0 ? kBandwidthSeconds - 1 : slot - 1;
        }
    }
    if (highest != nullptr) *highest = top;
    return sum;
}

sk_fw_bandwidth_minute sk_fw_bandwidth_getMinute(int index) {
    // An out-of-range index, or a module with no rings, gives a zeroed record.
    if (!rings || index < 0 || index >= kBandwidthMinutes) return {};
    return rings->minutes[index];
}

int sk_fw_bandwidth_minuteIndex() { return rings ? rings->minute : 0; }

double sk_fw_bandwidth_highestMinute() { return rings ? rings->highest_minute : 0; }

int sk_fw_bandwidth_stop_function() {
    // The timer is destroyed before the rings are freed. Calling stop twice does nothing more,
    // because both are already reset to empty.
    if (tick_timer != kInvalidHandle) sk_fw_timer_destroy(tick_timer);
    tick_timer = kInvalidHandle;
    rings.reset();
    return 0;
}
