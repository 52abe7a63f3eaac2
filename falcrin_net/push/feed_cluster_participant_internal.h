// Inside the push participant: the two tables, the state transitions and the per-job memory that
// the message handlers and timers share. Everything here runs on the work loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/push/block_window.h"
#include "falcrin_net/push/feed_cluster_participant.h"

struct Table;

namespace push_participant {

// Event table columns.
inline constexpr int kEvCrid = 0;
inline constexpr int kEvPuma = 1;
inline constexpr int kEvSlices = 2;
inline constexpr int kEvUnused = 3;
inline constexpr int kEvReservedMb = 4;
inline constexpr int kEvState = 5;
inline constexpr int kEvConnection = 6;
inline constexpr int kEvErrors = 7;
// Slice table columns.
inline constexpr int kSlCrid = 0;
inline constexpr int kSlId = 1;
inline constexpr int kSlSize = 2;
inline constexpr int kSlDownloaded = 3;
inline constexpr int kSlState = 4;
inline constexpr int kSlChecksum = 5;
inline constexpr int kSlUnused = 6;

inline constexpr int kSliceIdTextSize = 5;

sk_log_info* log();

// Opens (creates) both tables; false when either cannot be opened.
bool tables_open();
// Saves and closes both tables.
void tables_close();
bool tables_ready();
Table* event_table();
Table* slice_table();
// Saves both tables now (logged on failure).
void tables_save();

// "%05d".
std::string slice_id(int slice);
// The slice number of a five-digit id, or -1.
int slice_number(const char* sliceId);

// CRIDs of every event row, in table order.
std::vector<std::string> event_crids();
// Slice rows of a job, in slice order.
struct SliceInfo {
    int slice;
    int64_t size;
    int64_t downloaded;
    int state;
};
std::vector<SliceInfo> job_slices(const std::string& crid);

// Column writers (false when the row does not exist).
bool event_setInt(const char* crid, int column, int value);
bool event_setConnection(const char* crid, int64_t handle);
bool slice_setSizes(const char* crid, int slice, int64_t size, int64_t downloaded);
// Raw state write used by recovery, which restores rows from what the store holds.
bool slice_setStateRaw(const char* crid, int slice, int state);
int slice_deleteAll(const char* crid);

// The bytes of one slice still to come while its download is under way: ranges not asked for
// yet, and ranges asked for and not yet answered (by offset). What lies in neither is written.
// The slice row's downloaded count is the written prefix, where a restart resumes.
struct SliceBlocks {
    struct Asked {
        int64_t end;
        int64_t sentUs;
        int round;  // Job::round when it was sent
    };
    std::map<int64_t, int64_t> missing;  // start -> end
    std::map<int64_t, Asked> asked;      // start -> request
    bool created = false;                // the slice file was made for this download
};

// Per-job memory: timers, the start timer's progress and the download in flight. Destroying a
// job destroys its timers and forgets its requests (their answers find no slice waiting).
struct Job {
    uint64_t id = 0;  // timer argument: names the job without pointing into the map
    sk_handle_t startTimer = kInvalidHandle;
    sk_handle_t waitTimer = kInvalidHandle;
    int nextSliceRow = 0;
    std::map<int, SliceBlocks> blocks;  // slices with blocks to fetch or in flight
    std::map<int, int> sliceRound;      // round of the size check or report of a slice
    BlockWindow window;
    // Failed requests count one error per round: each counted failure starts a new round, and
    // requests sent in an earlier one (a lost connection fails them all) count nothing more.
    int round = 0;
    // A failure was counted: nothing new is asked until the retry timer fires.
    bool holding = false;
    bool pumping = false;  // download_next runs; a nested call only asks for another round
    bool pumpAgain = false;
};
std::map<std::string, Job>& jobs();
// The job of `crid`, made on first use with a fresh id.
Job& job_get(const std::string& crid);
// The job of `crid`, or nullptr when there is none.
Job* job_find(const std::string& crid);
// The CRID of the job with `id`, or nullptr when it is gone.
const std::string* job_crid(uint64_t id);
// Destroys the job's timers and forgets it.
void job_forget(const std::string& crid);

// --- Downloading (feed_cluster_participant.cc)
// Moves the job's download on: checks and reports the complete slices (the info slice first:
// the others are checked against it), keeps the window of block requests full in slice order,
// asks the sizes of the next slices while fewer blocks are known than the window holds, or
// finishes the job when every slice is done or failed.
void download_next(const std::string& crid);
// Marks `slice` in the own line of the content's tracking file and saves it.
bool mark_tracking(const char* crid, int slice);
// Starts the retry timer with `delay_ms` unless it runs already.
void arm_retry(int delay_ms);
// Reserves the job's recorded MB again when the store holds no valid reservation for it.
bool ensure_reservation(const char* crid, bool makeRoom);
// Registers the handlers and creates the retry timer; the reverse.
bool wire_up();
void unwire();
bool participating();
void set_participating(bool yes);

}  // namespace push_participant

// --- Transitions (0, or -1 refused: logged, nothing changed)
int S_dbEventToCreated(const char* crid, const char* pumaNodeId);
int S_dbEventToStorageReserved(const char* crid);
int S_dbEventToReadyForDl(const char* crid);
int S_dbEventToAskedToDl(const char* crid);
int S_dbEventToSliceDownloading(const char* crid);
int S_dbEventToDlDone(const char* crid);
// Deletes the slice rows, drops the reservation and deletes the event row; with `removeFiles`
// also the stored files of the job's slices. Closes the PuMa connection and forgets the job's
// timers. -1 when the job does not exist.
int S_dbEventDelete(const char* crid, bool removeFiles);

int S_dbSliceToSizeUnknown(const char* crid, const char* sliceId);
int S_dbSliceToCheckRequestSent(const char* crid, const char* sliceId);
int S_dbSliceToReadyForDl(const char* crid, const char* sliceId);
int S_dbSliceToFeedRequestSent(const char* crid, const char* sliceId);
int S_dbSliceToSliceDownloaded(const char* crid, const char* sliceId);
int S_dbSliceToUpdateRequestSent(const char* crid, const char* sliceId);
int S_dbSliceToSliceDone(const char* crid, const char* sliceId);
// Removes the slice file; reporting the failure to the PuMa is the caller's.
int S_dbSliceToFail(const char* crid, const char* sliceId);
