#include "falcrin_net/push/block_window.h"

#include <algorithm>

#include "falcrin_net/push/push_wire.h"

namespace {

// The round trip is the smallest answer time: the others wait behind blocks asked before them.
// A minimum older than this gives way to the next sample, so a path that became slower is
// followed.
constexpr int64_t kRoundTripMemoryUs = 10'000'000;
// The rate is measured over intervals of one round trip, at least this long.
constexpr int64_t kShortestIntervalUs = 10'000;
// Per interval the remembered rate falls to this share unless a sample is higher: a slower
// path shrinks the window within a few round trips.
constexpr double kRateDecay = 0.75;
constexpr int64_t kGain = 2;
constexpr int kSpareBlocks = 2;

}  // namespace

void BlockWindow::answered(int64_t now_us, int64_t rtt_us, int64_t bytes) {
    if (rtt_us > 0 && (min_rtt_us_ == 0 || rtt_us <= min_rtt_us_ ||
                       now_us - min_rtt_at_us_ > kRoundTripMemoryUs)) {
        min_rtt_us_ = rtt_us;
        min_rtt_at_us_ = now_us;
    }
    // The first interval starts when the first answered request left.
    if (interval_start_us_ < 0) interval_start_us_ = now_us - std::max<int64_t>(rtt_us, 0);
    interval_bytes_ += bytes;
    const int64_t span = now_us - interval_start_us_;
    if (span < std::max(min_rtt_us_, kShortestIntervalUs)) return;
    const double sample = static_cast<double>(interval_bytes_) / static_cast<double>(span);
    rate_ = std::max(sample, rate_ * kRateDecay);
    interval_start_us_ = now_us;
    interval_bytes_ = 0;
}

int BlockWindow::blocks() const {
    // Whole bytes: a rate worked out from whole blocks gives whole blocks again.
    const auto path_bytes = static_cast<int64_t>(rate_ * static_cast<double>(min_rtt_us_));
    const int64_t wanted =
        (kGain * path_bytes + kPushBlockSize - 1) / kPushBlockSize + kSpareBlocks;
    return static_cast<int>(std::clamp<int64_t>(wanted, kMinBlocks, kMaxBlocks));
}
