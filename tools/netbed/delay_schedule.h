// When a held packet may go: the release schedule of one direction of a delayed link.
//
// Each packet is due at its arrival + the delay + a jitter drawn uniformly from
// [-jitter, +jitter], but never before the packet queued ahead of it: a link delays, it does not
// reorder (reordering would make TCP retransmit what was never lost). So every packet waits
// between delay - jitter and delay + jitter: the earlier packet's due time is at most its own
// arrival + delay + jitter, which is no later than this packet's arrival + delay + jitter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

namespace sk::netbed {

class DelaySchedule {
  public:
    // Times in microseconds of one monotonic clock.
    DelaySchedule(int64_t delay_us, int64_t jitter_us, uint64_t seed)
        : delay_us_(std::max<int64_t>(0, delay_us)),
          jitter_us_(std::clamp<int64_t>(jitter_us, 0, delay_us_)),
          random_(seed) {}

    // Holds packet `id`, arrived at `now_us`; returns when it is due.
    int64_t hold(uint32_t id, int64_t now_us) {
        int64_t due = now_us + delay_us_;
        if (jitter_us_ > 0) {
            std::uniform_int_distribution<int64_t> spread(-jitter_us_, jitter_us_);
            due += spread(random_);
        }
        if (!held_.empty()) due = std::max(due, held_.back().due_us);
        held_.push_back({id, due});
        return due;
    }

    // The next packet due at or before `now_us`, removed from the schedule.
    std::optional<uint32_t> release(int64_t now_us) {
        if (held_.empty() || held_.front().due_us > now_us) return std::nullopt;
        const uint32_t id = held_.front().id;
        held_.pop_front();
        return id;
    }

    // Every held packet, removed (for letting them all go at exit).
    std::optional<uint32_t> release_any() {
        if (held_.empty()) return std::nullopt;
        const uint32_t id = held_.front().id;
        held_.pop_front();
        return id;
    }

    std::optional<int64_t> next_due() const {
        if (held_.empty()) return std::nullopt;
        return held_.front().due_us;
    }
    size_t held() const { return held_.size(); }

  private:
    struct Held {
        uint32_t id;
        int64_t due_us;
    };
    int64_t delay_us_;
    int64_t jitter_us_;
    std::mt19937_64 random_;
    std::deque<Held> held_;
};

}  // namespace sk::netbed
