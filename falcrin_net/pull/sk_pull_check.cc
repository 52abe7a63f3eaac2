// Checks of completed slices. Hashing a slice of a megabyte takes about as long as receiving it
// does, so a slice fetched in chunks is checked on a thread of its own while the loop goes on
// receiving; the result is applied on the loop, under the pull mutex, by a timer that the checker
// arms. Until then the slice stays in progress and the scheduler leaves it alone: it is never
// reported done before its check has passed.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "framework/timer/timer.h"
#include "portability/pt_thread.h"

namespace {

struct CheckJob {
    uint64_t id;
    // Looked up when the result is applied: either record may have been freed meanwhile.
    PullId pull;
    NodeRecordId node;
    int slice;
    std::string crid;
    int result = 0;
};

void results_timer_handler(uint64_t handle, void*);

// One worker thread, started on the first check. Jobs and results are queued under `mutex_`;
// the worker arms a zero-delay timer whenever a result finds the result queue empty, so that one
// timer firing takes every result queued until then.
class SliceChecker {
  public:
    ~SliceChecker() { stop(); }

    // False when no worker thread can be had; the caller then checks the slice itself.
    bool submit(CheckJob job) {
        sk::pt::MutexLock lock(mutex_);
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        todo_.push_back(std::move(job));
        cv_.notify_one();
        return true;
    }

    std::vector<CheckJob> take_results() {
        std::vector<CheckJob> out;
        sk::pt::MutexLock lock(mutex_);
        out.swap(done_);
        return out;
    }

    int results_waiting() {
        sk::pt::MutexLock lock(mutex_);
        return static_cast<int>(done_.size());
    }

    // REQUIRES: not called by the worker.
    void stop() {
        std::thread worker;
        {
            sk::pt::MutexLock lock(mutex_);
            stopping_ = true;
            todo_.clear();
            done_.clear();
            worker = std::move(worker_);
        }
        cv_.notify_all();
        if (worker.joinable()) worker.join();
        sk::pt::MutexLock lock(mutex_);
        stopping_ = false;
    }

  private:
    void run() {
        sk::pt::RelockableLock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !todo_.empty(); });
            if (stopping_) return;
            CheckJob job = std::move(todo_.front());
            todo_.pop_front();
            lock.unlock();
            // A pull finalized meanwhile needs no answer.
            if (pull_pullById(job.pull) != nullptr)
                job.result = sk_storage_verifyChecksum(job.crid.c_str(), job.slice,
                                                       job.slice != 0 ? 1 : 0, 1);
            lock.lock();
            if (stopping_) return;
            done_.push_back(std::move(job));
            if (done_.size() == 1) arm_results_timer();
        }
    }

    static void arm_results_timer() {
        const sk_handle_t timer = sk_fw_timer_create(0, results_timer_handler, nullptr, 0);
        if (timer == kInvalidHandle || sk_fw_timer_start(timer) != 0)
            SK_LOG(&sk_pull_log, kLogErr, "Couldn't get timer for slice check results");
    }

    sk::pt::Mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<CheckJob> todo_ GUARDED_BY(mutex_);
    std::vector<CheckJob> done_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread worker_ GUARDED_BY(mutex_);
};

SliceChecker& checker() {
    static SliceChecker instance;
    return instance;
}

// Check ids are never reused, so a result cannot be taken for a later check of the slice.
std::atomic<uint64_t> g_last_check_id{0};

void apply_result(pullData* pull, nodeData* node, int s, int check, const uint8_t* whole,
                  int length) {
    if (check == 0) {
        pull->slices[static_cast<std::size_t>(s)].verified = true;
        if (node != nullptr) ++node->slicesFed;
        pull_setSliceDone(pull, s, whole, length);
    } else {
        pull_sliceCheckFailed(pull, s, check);
    }
}

void deliver(const CheckJob& job) {
    pullData* pull = pull_pullById(job.pull);
    if (pull == nullptr) return;
    std::unique_lock lock(pull->mutex);
    if (job.slice >= pull->numSlices) return;
    sliceData& sd = pull->slices[static_cast<std::size_t>(job.slice)];
    if (sd.checkId != job.id) return;
    sd.checkId = 0;
    // A pull being torn down sends nothing more (a failed check would ask its nodes).
    if (pull->runState == kPullFinalizing) return;
    nodeData* node = pull_nodeById(job.node);
    if (node != nullptr && node->pull != pull) node = nullptr;
    apply_result(pull, node, job.slice, job.result, nullptr, 0);
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

void results_timer_handler(uint64_t handle, void*) {
    sk_fw_timer_destroy(handle);
    for (const CheckJob& job : checker().take_results()) deliver(job);
}

}  // namespace

void pull_checkStoredSlice(pullData* pull, nodeData* node, int s, const uint8_t* whole,
                           int length) {
    // A slice that came in one chunk is small (the info slice, as a rule), and its bytes are at
    // hand for the info-slice parse: checked at once.
    if (whole == nullptr) {
        sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        sd.checkId = ++g_last_check_id;
        const NodeRecordId sender = node != nullptr ? node->id : NodeRecordId::kNone;
        if (checker().submit({sd.checkId, pull->id, sender, s, pull->crid})) return;
        sd.checkId = 0;
    }
    apply_result(pull, node, s, sk_storage_verifyChecksum(pull->crid, s, s != 0 ? 1 : 0, 1), whole,
                 length);
}

void pull_stopChecker() { checker().stop(); }

int pull_checkResultsWaiting() { return checker().results_waiting(); }
