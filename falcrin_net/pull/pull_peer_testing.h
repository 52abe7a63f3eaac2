// Scripted holders for pull tests. A holder listens on 127.0.0.1 (TCP and UDP, ephemeral ports),
// accepts any number of connections, and answers the pull messages from a content held in memory:
// in the order of the requests (unless told to answer one late), each after a set delay and no
// faster than a set rate, with a hook that makes it miss, corrupt, answer out of range or hang up.
// It counts what it was asked, and how many feed requests it had unanswered at most.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/fake_peer_testing.h"

namespace sk::pull_testing {

using Clock = std::chrono::steady_clock;
using SliceFiles = std::vector<std::vector<uint8_t>>;

// Slice files of a content: [0] the info slice (with every slice's header digest), then `slices`
// slices of `payload` bytes each, every byte depending on its slice and position.
inline SliceFiles make_content(int slices, uint32_t payload) {
    InfoSliceInput in;
    SliceFiles files(1);
    for (int s = 1; s <= slices; ++s) {
        std::vector<uint8_t> p(payload);
        for (uint32_t i = 0; i < payload; ++i) p[i] = static_cast<uint8_t>(i * 7 + s + (i >> 11));
        files.push_back(sliceWriter_makeSlice(p));
        in.header_digests.push_back(sliceLayout_md5(std::span(files.back()).first(1024)));
        in.payload_sizes.push_back(payload);
    }
    files[0] = sliceWriter_makeInfoSlice(in);
    return files;
}

// An index text as sent on the wire: the CRID field of `crid` and one line per node.
inline std::vector<uint8_t> index_text(const std::string& crid,
                                       const std::vector<sk_nodeid_t>& nodes) {
    IndexFilePtr f(indexfile_create(crid.c_str()));
    for (const auto& n : nodes) indexfile_add(&n, f.get(), skcTime_nowSec());
    int length = 0;
    const char* text = indexfile_getAscii(f.get(), &length);
    return {text, text + length};
}

// A tracking text: one line per node with its availability ('0'/'1' per slice).
inline std::vector<uint8_t> tracking_text(
    const std::string& crid, int slices,
    const std::vector<std::pair<sk_nodeid_t, std::string>>& lines) {
    TrackingFilePtr f(trackingFile_create(crid.c_str(), slices, nullptr, nullptr));
    for (const auto& [n, avail] : lines)
        trackingFile_setNode(f.get(), &n, avail.c_str(), skcTime_nowSec());
    int length = 0;
    const char* text = trackingFile_getAscii(f.get(), &length);
    return {text, text + length};
}

// What a holder does with one feed request.
enum class FeedAnswer {
    kData,         // the chunk
    kMiss,         // the echo alone
    kCorrupt,      // the chunk with some bytes altered
    kWrongOffset,  // data, under an echo that names a range never asked
    kHangUp,       // closes the connection without answering
    kDie,          // closes every connection and refuses new ones
    kIgnore,       // never answers (the connection stays open)
    kLate,         // the chunk, after the answers to the requests that follow
};

struct FeedAsk {
    int slice;
    int64_t offset;
    int length;
};

class HolderPeer {
  public:
    // `held`: one character per slice, '1' complete, 'i' stored incomplete, '0' not held. The
    // holder answers index requests with an index naming itself and tracking requests with its
    // own line, unless told otherwise.
    HolderPeer(std::string crid, const SliceFiles* files, std::string held)
        : crid_(std::move(crid)), files_(files), held_(std::move(held)), end_("127.0.0.1", 16) {
        std::string avail = held_;
        std::replace(avail.begin(), avail.end(), 'i', '0');
        index_ = index_text(crid_, {end_.id});
        tracking_ = tracking_text(crid_, static_cast<int>(held_.size()), {{end_.id, avail}});
    }
    ~HolderPeer() { stop(); }
    HolderPeer(const HolderPeer&) = delete;
    HolderPeer& operator=(const HolderPeer&) = delete;

    const sk_nodeid_t& node_id() const { return end_.id; }

    // --- Behaviour (set before start)
    void set_index_answer(std::vector<uint8_t> payload) { index_ = std::move(payload); }
    void set_tracking_answer(std::vector<uint8_t> payload) { tracking_ = std::move(payload); }
    // Each answer leaves `ms` after its request arrived (a path of that much delay).
    void set_delay_ms(int ms) { delay_ = std::chrono::milliseconds(ms); }
    // Answers leave no faster than `bytes_per_second`.
    void set_rate(double bytes_per_second) { rate_ = bytes_per_second; }
    // Called for every feed request with its number (0 for the first this holder received).
    void on_feed(std::function<FeedAnswer(const FeedAsk&, int)> hook) { hook_ = std::move(hook); }

    void start() {
        udp_thread_ = std::thread([this] { end_.echo_probes(stopping_, &dead_); });
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // Hangs up every connection and refuses new ones (and probes): the holder is gone.
    void die() {
        dead_ = true;
        std::lock_guard lock(mutex_);
        for (auto& s : sessions_) ::shutdown(s->peer.fd(), SHUT_RDWR);
    }
    void stop() {
        if (stopping_.exchange(true)) return;
        die();
        if (udp_thread_.joinable()) udp_thread_.join();
        if (accept_thread_.joinable()) accept_thread_.join();
        std::vector<std::unique_ptr<Session>> sessions;
        {
            std::lock_guard lock(mutex_);
            sessions.swap(sessions_);
        }
        for (auto& s : sessions) {
            {
                std::lock_guard lock(s->mutex);
                s->closing = true;
            }
            s->cv.notify_all();
            if (s->reader.joinable()) s->reader.join();
            if (s->writer.joinable()) s->writer.join();
        }
    }

    // --- Observations
    int connections() const { return connections_; }
    int requests(const std::string& type) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(type);
        return it == counts_.end() ? 0 : it->second;
    }
    std::vector<FeedAsk> feeds() const {
        std::lock_guard lock(mutex_);
        return feeds_;
    }
    // Most feed requests received and not yet answered at one time.
    int max_outstanding() const { return max_outstanding_; }

  private:
    struct Session {
        Session(int fd) : peer(fd, sk::fw::testing::default_mask()) {}
        sk::fw::testing::PeerSession peer;
        std::thread reader;
        std::thread writer;
        std::mutex mutex;
        std::condition_variable cv;
        struct Out {
            Clock::time_point due;
            std::string type;
            std::vector<uint8_t> payload;
            bool feed;
        };
        std::deque<Out> out;
        bool closing = false;
    };

    void accept_loop() {
        while (!stopping_) {
            pollfd p{end_.tcp.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(end_.tcp.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (dead_) {
                ::close(fd);
                continue;
            }
            ++connections_;
            auto s = std::make_unique<Session>(fd);
            Session* raw = s.get();
            std::lock_guard lock(mutex_);
            sessions_.push_back(std::move(s));
            raw->reader = std::thread([this, raw] { read_loop(*raw); });
            raw->writer = std::thread([this, raw] { write_loop(*raw); });
        }
    }

    void queue(Session& s, Clock::time_point due, const char* type, std::vector<uint8_t> payload,
               bool feed) {
        {
            std::lock_guard lock(s.mutex);
            s.out.push_back({due, type, std::move(payload), feed});
        }
        s.cv.notify_all();
    }

    void hang_up(Session& s) {
        ::shutdown(s.peer.fd(), SHUT_RDWR);
        {
            std::lock_guard lock(s.mutex);
            s.closing = true;
        }
        s.cv.notify_all();
    }

    void read_loop(Session& s) {
        if (!s.peer.handshake() || !s.peer.answer_login(end_.id)) return hang_up(s);
        for (;;) {
            auto f = s.peer.read_frame();
            if (!f) return hang_up(s);
            const Clock::time_point due = Clock::now() + delay_;
            {
                std::lock_guard lock(mutex_);
                ++counts_[f->type];
            }
            const std::span<const uint8_t> p = f->payload;
            if (f->type == kPullIndexRequest) {
                queue(s, due, kPullIndexResponse, index_, false);
            } else if (f->type == kPullTrackingRequest) {
                queue(s, due, kPullTrackingResponse, tracking_, false);
            } else if (f->type == kPullFileCheckRequest) {
                std::vector<FileCheckEntry> entries;
                for (std::size_t i = 0; i < held_.size(); ++i) {
                    if (held_[i] == '0') continue;
                    const int flag = held_[i] == 'i' ? kFileCheckIncomplete : 0;
                    entries.push_back(
                        {static_cast<int>(i) + flag, static_cast<uint32_t>((*files_)[i].size())});
                }
                queue(s, due, kPullFileCheckResponse,
                      pullWire_makeFileCheckResponse(crid_, entries), false);
            } else if (f->type == kPullFileFeedRequest) {
                if (!answer_feed(s, due, p)) return hang_up(s);
            } else if (f->type == kPullCheckSliceRequest && p.size() >= kCheckSliceRequestSize) {
                std::vector<uint8_t> answer(p.begin(), p.begin() + kCheckSliceRequestSize);
                answer.push_back('1');
                queue(s, due, kPullCheckSliceResponse, std::move(answer), false);
            }
        }
    }

    // False when the holder hangs up.
    bool answer_feed(Session& s, Clock::time_point due, std::span<const uint8_t> p) {
        const auto req = pullWire_parseFeedRequest(p);
        if (!req) return false;
        const FeedAsk ask{req->slice, req->offset, req->length};
        int number = 0;
        {
            std::lock_guard lock(mutex_);
            number = static_cast<int>(feeds_.size());
            feeds_.push_back(ask);
            max_outstanding_ = std::max(max_outstanding_.load(), ++outstanding_);
        }
        const FeedAnswer what = hook_ ? hook_(ask, number) : FeedAnswer::kData;
        if (what == FeedAnswer::kDie) die();
        if (what == FeedAnswer::kHangUp || what == FeedAnswer::kDie) return false;
        if (what == FeedAnswer::kIgnore) return true;
        std::vector<uint8_t> answer(p.begin(), p.begin() + kFeedEchoSize);
        const bool held = ask.slice >= 0 && static_cast<std::size_t>(ask.slice) < held_.size() &&
                          held_[static_cast<std::size_t>(ask.slice)] == '1';
        const std::vector<uint8_t>* file =
            held ? &(*files_)[static_cast<std::size_t>(ask.slice)] : nullptr;
        if (what != FeedAnswer::kMiss && file != nullptr &&
            ask.offset + ask.length <= static_cast<int64_t>(file->size())) {
            answer.insert(answer.end(), file->begin() + ask.offset,
                          file->begin() + ask.offset + ask.length);
            if (what == FeedAnswer::kCorrupt)
                for (std::size_t i = kFeedEchoSize; i < answer.size(); i += 997) answer[i] ^= 0x5a;
            if (what == FeedAnswer::kWrongOffset) {
                // The echo names a range one byte on: it matches no request.
                const auto other =
                    pullWire_makeFeedRequest(crid_, ask.slice, ask.offset + 1, ask.length, nullptr);
                std::copy(other.begin() + kFeedSliceOffset, other.begin() + kFeedEchoSize,
                          answer.begin() + kFeedSliceOffset);
            }
        }
        queue(s, what == FeedAnswer::kLate ? due + kLateBy : due, kPullFileFeedResponse,
              std::move(answer), true);
        return true;
    }

    void write_loop(Session& s) {
        Clock::time_point free_at = Clock::now();
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.cv.wait(lock, [&] { return s.closing || !s.out.empty(); });
            if (s.closing) return;
            // The answer due first (answers are queued in order of their due times, but for one
            // held back to answer late).
            const auto first = [&] {
                return std::min_element(s.out.begin(), s.out.end(),
                                        [](const auto& a, const auto& b) { return a.due < b.due; });
            };
            const Clock::time_point due = first()->due;
            const Clock::time_point at = std::max(due, free_at);
            if (s.cv.wait_until(lock, at, [&] { return s.closing || first()->due < due; })) {
                if (s.closing) return;
                continue;
            }
            const auto next = first();
            Session::Out o = std::move(*next);
            s.out.erase(next);
            lock.unlock();
            const bool sent = s.peer.write_frame(o.type.c_str(), o.payload);
            if (o.feed) --outstanding_;
            if (rate_ > 0) {
                const auto cost = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(o.payload.size()) / rate_));
                free_at = std::max(free_at, Clock::now()) + cost;
            }
            lock.lock();
            if (!sent) return;
        }
    }

    std::string crid_;
    const SliceFiles* files_;
    std::string held_;
    sk::fw::testing::PeerEndpoint end_;
    std::vector<uint8_t> index_;
    std::vector<uint8_t> tracking_;
    static constexpr Clock::duration kLateBy = std::chrono::milliseconds(300);
    Clock::duration delay_{0};
    double rate_ = 0;
    std::function<FeedAnswer(const FeedAsk&, int)> hook_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dead_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> outstanding_{0};
    std::atomic<int> max_outstanding_{0};
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::vector<FeedAsk> feeds_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::thread udp_thread_;
    std::thread accept_thread_;
};

}  // namespace sk::pull_testing
