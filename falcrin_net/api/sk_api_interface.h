// The read API: the node's face towards a local player. It opens one content item (CRID) for
// streaming through the pull, turns byte-range reads into wanted slices, copies the data of
// finished slices into the reader's buffer, and closes the stream. Also the start-up timer that
// turns a node that is not OK after 90 s into FIREWALLED, and the bandwidth test of the
// connectivity test.
//
// At most one stream is open at a time (there is one pull). Threads: open, read and close may be
// called from any thread; one API mutex serializes them and the pull callbacks. sk_read() and
// sk_close() only try the mutex, so a second reader fails at once instead of blocking.
#pragma once

#include <cstdint>
#include <vector>

// --- Results and status values
inline constexpr int kApiOk = 0;
inline constexpr int kApiError = -1;
inline constexpr int kApiBusy = -3;     // mutex held elsewhere, already open, pull pending
inline constexpr int kApiInvalid = -4;  // null CRID, range outside the content
inline constexpr int kApiNoInternet = -16;
inline constexpr int kApiNoDiskSpace = -17;
inline constexpr int kApiNoNodes = -18;
inline constexpr int kApiLoadFailed = -19;
inline constexpr int kApiOutOfMemory = -666;
// Open status.
inline constexpr int kApiOpenPending = 0;
inline constexpr int kApiOpenInitialized = 1;
// Read status.
inline constexpr int kApiReadPending = 0;
inline constexpr int kApiReadComplete = 1;

// Bytes of free pull space a stream wants: 3 GiB.
inline constexpr int64_t kApiWantedPullSpace = 3221225472LL;
inline constexpr int kApiStartupTimerMs = 90000;
inline constexpr int kApiBandwidthSamples = 120;

// How sk_read delivers a range whose slices are all complete in the store.
enum class ApiReadMode {
    kAsync,      // like any other range: the slice-done callbacks copy it, from the work loop
    kStoredNow,  // loaded on the calling thread: the read has settled when sk_read returns (read
                 // status 1, or kApiLoadFailed when the store could not load a slice)
};

// --- Module hooks
// Creates the API state and the start-up timer, starts the HTTP service thread. Returns 0.
int sk_api_init_function();
// Arms the start-up timer.
int sk_api_start_function();
// (Re)starts the 90 s start-up timer: from the API's start, and again once the super server has
// answered (the cluster control's contact hook).
void sk_api_startStartupTimer();
// Joins the HTTP service thread (ending its movie requests), then closes an open stream.
// REQUIRES: the content store still runs (the stop chain stops the store after this). Returns 0.
int sk_api_stop_function();

// --- Stream
// 0; kApiInvalid for a null CRID; kApiBusy when a stream is already open; kApiError when the
// pull could not be created. `fullReadAhead` lets the first read-ahead reach the store's bound
// instead of slice 10.
int sk_open(const char* crid, int fullReadAhead);
// Sets up a read of [offset, offset + length) into `buffer` (which must hold `length` bytes and
// outlive the read: until the read status is no longer pending or the stream is closed).
// 0 when set up; the data arrives asynchronously (poll sk_readStatus), but see `mode`. kApiBusy,
// the open status, kApiInvalid, kApiNoDiskSpace, kApiError, kApiOutOfMemory as failures.
// `progress`, when given, receives delivered × 100 / length.
int sk_read(int64_t offset, int64_t length, char* buffer, int* progress = nullptr,
            ApiReadMode mode = ApiReadMode::kAsync);
// Forgets `buffer` as the destination of the current read, so that slices finishing later are
// not copied into it; a reader calls it before it frees a buffer whose read may be pending.
// Waits for a callback that is copying into it.
void sk_readRelease(const char* buffer);
// Stops the pull, reports statistics, releases keep-alive marks. Does nothing when another
// thread holds the API mutex.
void sk_close();

// --- Queries
// The read status; `length` (optional) receives the read's length once it is complete.
int sk_readStatus(int64_t* length = nullptr);
int sk_openStatus();
// Wait at most `timeoutMs` for the read status to leave pending (or the stream to close), and
// for the open status to leave pending (or the open to fail), so that a reader is woken when a
// status changes rather than at its next poll. They return the status at that moment.
int sk_readWait(int timeoutMs);
int sk_openWait(int timeoutMs);
// Waits at most `timeoutMs` until no thread holds the API mutex: a reader that sk_read turned
// away with kApiBusy while a callback or balancing held it calls this before trying again.
// False when the mutex was still held at the end.
bool sk_api_waitUnlocked(int timeoutMs);
int sk_isOpen();
int sk_isClosed();
// The pull's content size while the open status is 1, else -1.
int64_t sk_contentSize();
int64_t sk_missingDiskSpace();

// --- Read-ahead arithmetic (pure)
// The last slice (exclusive) of read-ahead for a read ending at slice `last` when the store's
// bound is `bound` and the content has `slices` slices: the whole bound when it reaches the end,
// else three quarters of the spare room beyond the read.
int sk_api_readAhead(int last, int bound, int slices);
// Missing disk space at initialization: allowed − stored − available, not below 0.
int64_t sk_api_missingSpace(int64_t allowed, int64_t stored, int64_t available);

// --- Bandwidth test (connectivity test)
int sk_api_startBandwidthTest(const char* crid);
// Stops a running test and closes the stream.
void sk_api_stopBandwidthTest();
struct sk_api_bandwidthResult {
    int progress = -1;  // -1 before any test, 0..100 while running, 101 when finished
    uint64_t totalBytes = 0;
    unsigned counts = 0;      // seconds counted from the first second with the pull initialized
    unsigned timeToOpen = 0;  // that second's index
    std::vector<uint64_t> perSecond;
};
sk_api_bandwidthResult sk_api_pollBandwidthTest();
// Pull speed in megabits per second: bytes × 8 / seconds / 1,048,576; 0 for no seconds.
double sk_api_pullSpeed(uint64_t bytes, unsigned seconds);

// --- Seams (tests)
// Replaces the connectivity probe (nullptr restores the backend's).
void sk_api_setConnectivityProbe(int (*probe)());
// The pull init callback, exposed so that tests can feed results without a network.
void sk_api_initCallbackForTest(int result);
// Threads inside sk_readWait/sk_openWait.
int sk_api_waitersForTest();
// Creates and arms the start-up timer as the module's init and start hooks do.
void sk_api_startStartupTimerForTest();
