// How many blocks a push participant keeps asked for from its publish manager at once.
//
// One block per round trip caps a download at 52,224 bytes per round trip however fast the
// path: 1 MB/s at 50 ms. The window covers the path's rate times its round trip twice over, so
// the rate measured with the window in use can show that more would go through, and the window
// grows until the path or the publish manager is the limit. It never falls below kMinBlocks
// (a path without samples yet, or one whose round trip is nothing) nor exceeds kMaxBlocks,
// which bounds what a participant makes its publish manager queue for it.
#pragma once

#include <cstdint>

class BlockWindow {
  public:
    static constexpr int kMinBlocks = 4;
    static constexpr int kMaxBlocks = 64;

    // An answer of `bytes` arrived at `now_us`, `rtt_us` after its request left.
    void answered(int64_t now_us, int64_t rtt_us, int64_t bytes);

    // --- Queries
    int blocks() const;
    // The smallest round trip seen lately (0: none yet) and the path's rate.
    int64_t roundTripUs() const { return min_rtt_us_; }
    double bytesPerSecond() const { return rate_ * 1e6; }

  private:
    int64_t min_rtt_us_ = 0;
    int64_t min_rtt_at_us_ = 0;
    int64_t interval_start_us_ = -1;
    int64_t interval_bytes_ = 0;
    double rate_ = 0;  // bytes per microsecond: a decaying maximum of the interval rates
};
