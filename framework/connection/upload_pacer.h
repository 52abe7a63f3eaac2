// The node's upload cap: a token bucket over every frame byte the node writes to its peers.
//
// A household shares its uplink with the node; with a cap the node hands the kernel no more than
// the cap allows, so the uplink's queue stays short and the household's own flows keep their
// share. The bucket holds at most kBurstMs of the rate (never less than kMinDepth bytes), so a
// node that was idle cannot flood the link for long. Times are microseconds of one monotonic
// clock, passed in, so tests need no sleeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sk::fw {

class UploadPacer {
  public:
    static constexpr int64_t kBurstMs = 50;
    static constexpr int64_t kMinDepth = 16 * 1024;
    // Writes smaller than this wait for more tokens: fewer, fuller sends and wake-ups.
    static constexpr int64_t kMinWrite = 4096;

    // 0: no cap.
    void set_rate(int64_t bytes_per_second, int64_t now_us) {
        rate_ = std::max<int64_t>(0, bytes_per_second);
        depth_ = std::max(kMinDepth, rate_ * kBurstMs / 1000);
        tokens_ = depth_;
        last_us_ = now_us;
    }
    bool limited() const { return rate_ > 0; }
    int64_t rate() const { return rate_; }

    // Bytes that may be written now (SIZE_MAX without a cap).
    size_t allowance(int64_t now_us) {
        if (!limited()) return SIZE_MAX;
        refill(now_us);
        return tokens_ >= kMinWrite || tokens_ >= depth_ ? static_cast<size_t>(tokens_) : 0;
    }
    void spend(size_t bytes) {
        if (limited()) tokens_ -= std::min<int64_t>(tokens_, static_cast<int64_t>(bytes));
    }
    // Milliseconds until a write of kMinWrite bytes is allowed (0: now; at least 1 otherwise).
    int wait_ms(int64_t now_us) {
        if (!limited()) return 0;
        refill(now_us);
        const int64_t missing = std::min(kMinWrite, depth_) - tokens_;
        if (missing <= 0) return 0;
        return static_cast<int>(std::max<int64_t>(1, (missing * 1000 + rate_ - 1) / rate_));
    }

  private:
    void refill(int64_t now_us) {
        if (now_us <= last_us_) return;
        // Whole bytes only; the remainder of the time is kept for the next refill.
        const int64_t earned = (now_us - last_us_) * rate_ / 1000000;
        if (earned == 0) return;
        last_us_ += earned * 1000000 / rate_;
        tokens_ = std::min(depth_, tokens_ + earned);
        if (tokens_ == depth_) last_us_ = now_us;
    }

    int64_t rate_ = 0;
    int64_t depth_ = kMinDepth;
    int64_t tokens_ = 0;
    int64_t last_us_ = 0;
};

}  // namespace sk::fw
