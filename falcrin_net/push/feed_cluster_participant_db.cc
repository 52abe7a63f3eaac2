// The participant's tables and the state transitions of its jobs and slices.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "falcrin_net/push/feed_cluster_participant_internal.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/connection/connection.h"
#include "framework/timer/timer.h"

namespace push_participant {
namespace {

sk_log_info log_handle;

struct State {
    Table* events = nullptr;
    Table* slices = nullptr;
    std::map<std::string, Job> jobs;
};
State& st() {
    static State s;
    return s;
}

// Slice rows sorted by CRID, then slice id: the table order is the download order.
int slice_order(const TableRow* a, const TableRow* b) {
    // Rows compare by CRID first, then by slice id text. Because ids are zero-padded to five
    // digits, text order equals numeric order: "00009" sorts before "00010", where unpadded "9"
    // would sort after "10".
    const int c = std::strncmp(tableRow_text(a, kSlCrid), tableRow_text(b, kSlCrid), CRIDSIZE + 1);
    if (c != 0) return c;
    return std::strncmp(tableRow_text(a, kSlId), tableRow_text(b, kSlId), kSliceIdTextSize + 1);
}

// Row predicate for table_selectWhere and table_deleteWhere: `arg` is the CRID as a C string, and
// the result is 1 for a row of that CRID, 0 otherwise.
int of_crid(const TableRow* row, void* arg) {
    return std::strncmp(tableRow_text(row, kSlCrid), static_cast<const char*>(arg), CRIDSIZE + 1) ==
           0;
}

// Used only to name the target state in log messages; any value outside the six event states,
// including kPushEventNotExist, prints as "UNKNOWN".
const char* event_name(int state) {
    switch (state) {
        case kPushEventCreated:
            return "CREATED";
        case kPushEventStorageReserved:
            return "STORAGE_RESERVED";
        case kPushEventReadyForDl:
            return "READY_FOR_DL";
        case kPushEventAskedToDl:
            return "ASKED_TO_DL";
        case kPushEventSliceDownloading:
            return "SLICE_DOWNLOADING";
        case kPushEventDlDone:
            return "DL_DONE";
        default:
            return "UNKNOWN";
    }
}

const char* slice_name(int state) {
    switch (state) {
        case kPushSliceSizeUnknown:
            return "SIZE_UNKNOWN";
        case kPushSliceCheckRequestSent:
            return "CHECK_REQUEST_SENT";
        case kPushSliceReadyForDl:
            return "READY_FOR_DL";
        case kPushSliceFeedRequestSent:
            return "FEED_REQUEST_SENT";
        case kPushSliceDownloaded:
            return "SLICE_DOWNLOADED";
        case kPushSliceUpdateRequestSent:
            return "UPDATE_REQUEST_SENT";
        case kPushSliceDone:
            return "SLICE_DONE";
        case kPushSliceFail:
            return "FAIL";
        default:
            return "UNKNOWN";
    }
}

// Linear membership test over the allowed source states of a transition.
bool in(int v, std::initializer_list<int> set) {
    for (int x : set)
        if (x == v) return true;
    return false;
}

// Shared guard for event transitions: it refuses a missing row and any current state not listed in
// `from`. There is no shortcut for an unchanged state, so staying in a state succeeds only where
// `from` lists it. Every successful change is saved at once; the result is 0 or -1.
int event_to(const char* crid, int target, std::initializer_list<int> from) {
    const int cur = sk_push_getEventState(crid);
    if (cur == kPushEventNotExist) {
        SK_LOG(&log_handle, kLogErr, "event does not exist.");
        return -1;
    }
    if (!in(cur, from)) {
        SK_LOG(&log_handle, kLogErr, "event is not in a valid state (%d) for transition to %s.",
               cur, event_name(target));
        return -1;
    }
    if (!event_setInt(crid, kEvState, target)) return -1;
    tables_save();
    return 0;
}

// The slice state as stored (kPushSliceIllegal without a row), without the range check.
int stored_slice_state(const char* crid, const char* sliceId, bool* exists) {
    *exists = false;
    // On an unready table or a null argument, `exists` stays false and the caller sees
    // kPushSliceIllegal.
    if (!tables_ready() || crid == nullptr || sliceId == nullptr) return kPushSliceIllegal;
    TableRow* row = table_selectPrimary(st().slices, crid, sliceId);
    if (row == nullptr) return kPushSliceIllegal;
    *exists = true;
    // The raw column value is returned unchecked; sk_push_getSliceState adds the 100..108 range
    // check on top.
    const int v = tableRow_int(row, kSlState);
    tableRow_destroy(row);
    return v;
}

// Unlike event_to, asking for the current state succeeds without a write even when `from` does not
// list it. It does not call tables_save, so a caller that needs the change on disk at once must
// save it; S_dbSliceToSliceDone does.
int slice_to(const char* crid, const char* sliceId, int target, std::initializer_list<int> from) {
    bool exists = false;
    const int cur = stored_slice_state(crid, sliceId, &exists);
    if (!exists) {
        SK_LOG(&log_handle, kLogErr, "slice does not exist");
        return -1;
    }
    if (cur == target) {
        SK_LOG(&log_handle, kLogDebug, "Will not change from state %i to %i", cur, target);
        return 0;
    }
    if (!in(cur, from)) {
        SK_LOG(&log_handle, kLogErr, "slice is not in a valid state (%d) to transition to %s", cur,
               slice_name(target));
        return -1;
    }
    return slice_setStateRaw(crid, slice_number(sliceId), target) ? 0 : -1;
}

}  // namespace

sk_log_info* log() { return &log_handle; }

bool tables_open() {
    // The log handle is initialised on every call, before the early return taken when both tables
    // are already open.
    sk_log_initLog(&log_handle, "sk_push");
    State& s = st();
    if (s.events != nullptr && s.slices != nullptr) return true;
    // With the two event constants this yields "%137s:%194s%d%d%d%d%lld%d". The leading text
    // columns are the lookup key later given to table_selectPrimary: the CRID for events, and the
    // CRID plus slice id for slices.
    char format[64];
    std::snprintf(format, sizeof format, "%%%ds:%%%ds%%d%%d%%d%%d%%lld%%d", kPushEventCridSize,
                  kPushEventNodeIdSize);
    if (s.events == nullptr)
        s.events =
            S_table_create(sk_db(), kPushEventTableName, format, TIMER_SAVE_REGULARLY, nullptr);
    std::snprintf(format, sizeof format, "%%%ds:%%%ds:%%lld%%lld%%d%%%db%%d", CRIDSIZE,
                  kSliceIdTextSize, 16);
    if (s.slices == nullptr)
        s.slices =
            S_table_create(sk_db(), kPushSliceTableName, format, TIMER_SAVE_REGULARLY, slice_order);
    if (s.events == nullptr || s.slices == nullptr) {
        SK_LOG(&log_handle, kLogEmerg, "Error when creating the push participant tables");
        // On failure, tables_close drops whichever table was created, so tables_ready stays false
        // and every accessor refuses.
        tables_close();
        return false;
    }
    return true;
}

void tables_close() {
    State& s = st();
    // Every job's pending start and wait timers are destroyed before the map is cleared. No
    // tables_save is called here.
    for (auto& [crid, job] : s.jobs) {
        if (job.startTimer != kInvalidHandle) sk_fw_timer_destroy(job.startTimer);
        if (job.waitTimer != kInvalidHandle) sk_fw_timer_destroy(job.waitTimer);
    }
    s.jobs.clear();
    if (s.events != nullptr) table_destroy(s.events);
    if (s.slices != nullptr) table_destroy(s.slices);
    s.events = s.slices = nullptr;
}

// Every accessor and transition checks this first; it holds only while both tables are open.
bool tables_ready() { return st().events != nullptr && st().slices != nullptr; }
Table* event_table() { return st().events; }
Table* slice_table() { return st().slices; }

void tables_save() {
    if (!tables_ready()) return;
    // Events are saved first. Through short-circuiting, a failed event save skips the slice save,
    // and either failure gives the same single log line.
    if (table_save(st().events) != 0 || table_save(st().slices) != 0)
        SK_LOG(&log_handle, kLogErr, "Error saving table");
}

std::string slice_id(int slice) {
    char id[16];
    // Zero-pads to five digits: 7 becomes "00007". A number above 99999 or a negative one gives
    // text that slice_number rejects, such as "100000" or "-0001".
    std::snprintf(id, sizeof id, "%05d", slice);
    return id;
}

// Accepts exactly kSliceIdTextSize digits followed by the terminator: "00042" gives 42, while
// "0042" (terminator at a digit position) and "000421" give -1, as does null.
int slice_number(const char* sliceId) {
    if (sliceId == nullptr) return -1;
    int v = 0;
    for (int i = 0; i < kSliceIdTextSize; ++i) {
        if (sliceId[i] < '0' || sliceId[i] > '9') return -1;
        v = v * 10 + (sliceId[i] - '0');
    }
    return sliceId[kSliceIdTextSize] == '\0' ? v : -1;
}

std::vector<std::string> event_crids() {
    std::vector<std::string> out;
    if (!tables_ready()) return out;
    // A null predicate selects every event row; each CRID is copied into a std::string before the
    // list is freed.
    List<TableRow>* rows = table_selectWhere(st().events, nullptr, nullptr);
    if (rows == nullptr) return out;
    for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next)
        out.emplace_back(tableRow_text(n->item, kEvCrid));
    list_destroy(rows);
    return out;
}

std::vector<SliceInfo> job_slices(const std::string& crid) {
    std::vector<SliceInfo> out;
    if (!tables_ready()) return out;
    // The const_cast only satisfies the void* predicate argument, since of_crid just reads it.
    // Slices come back in the order the table returns them, each with its number parsed back from
    // the id text.
    List<TableRow>* rows = table_selectWhere(st().slices, of_crid, const_cast<char*>(crid.c_str()));
    if (rows == nullptr) return out;
    for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next)
        out.push_back({slice_number(tableRow_text(n->item, kSlId)),
                       tableRow_int64(n->item, kSlSize), tableRow_int64(n->item, kSlDownloaded),
                       tableRow_int(n->item, kSlState)});
    list_destroy(rows);
    return out;
}

// An update changes 1 row, or 0 when the row is missing or already holds the values.
bool event_updated(int rc, const char* crid) {
    // A count of 1 means the row changed; any other non-zero code is a failure. Zero is ambiguous,
    // so the row is looked up: setting a state to the value it already holds returns 0 yet counts
    // as success.
    if (rc != 0) return rc == 1;
    TableRow* row = table_selectPrimary(st().events, crid);
    if (row != nullptr) tableRow_destroy(row);
    return row != nullptr;
}
bool slice_updated(int rc, const char* crid, const std::string& id) {
    if (rc != 0) return rc == 1;
    TableRow* row = table_selectPrimary(st().slices, crid, id.c_str());
    if (row != nullptr) tableRow_destroy(row);
    return row != nullptr;
}

bool event_setInt(const char* crid, int column, int value) {
    // Updates one column, starting at `column`, of the event row keyed by `crid`.
    return tables_ready() &&
           event_updated(table_updatePrimaryColumn(st().events, column, 1, crid, value), crid);
}

bool event_setConnection(const char* crid, int64_t handle) {
    return tables_ready() &&
           event_updated(table_updatePrimaryColumn(st().events, kEvConnection, 1, crid,
                                                   static_cast<long long>(handle)),
                         crid);
}

bool slice_setSizes(const char* crid, int slice, int64_t size, int64_t downloaded) {
    const std::string id = slice_id(slice);
    return tables_ready() &&
           slice_updated(table_updatePrimaryColumn(st().slices, kSlSize, 2, crid, id.c_str(),
                                                   static_cast<long long>(size),
                                                   static_cast<long long>(downloaded)),
                         crid, id);
}

// No transition check is made here; slice_to calls it after its own check, and S_dbSliceToFail
// calls it directly.
bool slice_setStateRaw(const char* crid, int slice, int state) {
    const std::string id = slice_id(slice);
    return tables_ready() && slice_updated(table_updatePrimaryColumn(st().slices, kSlState, 1, crid,
                                                                     id.c_str(), state),
                                           crid, id);
}

int slice_deleteAll(const char* crid) {
    if (!tables_ready()) return 0;
    // Returns table_deleteWhere's result, or 0 when the tables are not open.
    return table_deleteWhere(st().slices, of_crid, const_cast<char*>(crid));
}

std::map<std::string, Job>& jobs() { return st().jobs; }

// operator[] creates the record on first access. Ids come from a counter that only grows, starting
// at 1, so 0 marks a fresh record. A job forgotten and recreated gets a new id, and tables_close
// does not reset the counter.
Job& job_get(const std::string& crid) {
    static uint64_t next_id = 0;
    Job& j = st().jobs[crid];
    if (j.id == 0) j.id = ++next_id;
    return j;
}

Job* job_find(const std::string& crid) {
    auto it = st().jobs.find(crid);
    return it == st().jobs.end() ? nullptr : &it->second;
}

// Linear search by id. The returned pointer refers to the map's key and stays valid only until
// that job is erased.
const std::string* job_crid(uint64_t id) {
    for (const auto& [crid, job] : st().jobs)
        if (job.id == id) return &crid;
    return nullptr;
}

// A CRID without a record is a no-op; otherwise its timers are destroyed before the record goes.
void job_forget(const std::string& crid) {
    auto it = st().jobs.find(crid);
    if (it == st().jobs.end()) return;
    if (it->second.startTimer != kInvalidHandle) sk_fw_timer_destroy(it->second.startTimer);
    if (it->second.waitTimer != kInvalidHandle) sk_fw_timer_destroy(it->second.waitTimer);
    st().jobs.erase(it);
}

}  // namespace push_participant

using namespace push_participant;

// --- Queries

int sk_push_getEventState(const char* crid) {
    // Unlike slice states, the stored event state is returned without a range check.
    if (!tables_ready() || crid == nullptr) return kPushEventNotExist;
    TableRow* row = table_selectPrimary(st().events, crid);
    if (row == nullptr) return kPushEventNotExist;
    const int v = tableRow_int(row, kEvState);
    tableRow_destroy(row);
    return v;
}

int sk_push_getSliceState(const char* crid, int slice) {
    bool exists = false;
    const int v = stored_slice_state(crid, slice_id(slice).c_str(), &exists);
    if (!exists) return kPushSliceIllegal;
    // The range includes kPushSliceIllegal itself, so a stored 108 is returned unchanged rather
    // than logged.
    if (v < kPushSliceSizeUnknown || v > kPushSliceIllegal) {
        SK_LOG(&log_handle, kLogErr, "illegal slice state %d", v);
        return kPushSliceIllegal;
    }
    return v;
}

bool sk_push_getSlice(const char* crid, int slice, PushSliceRow* out) {
    if (!tables_ready() || crid == nullptr || out == nullptr) return false;
    TableRow* row = table_selectPrimary(st().slices, crid, slice_id(slice).c_str());
    if (row == nullptr) return false;
    *out = {tableRow_int64(row, kSlSize), tableRow_int64(row, kSlDownloaded),
            tableRow_int(row, kSlState)};
    tableRow_destroy(row);
    return true;
}

bool sk_push_getEvent(const char* crid, PushEventRow* out) {
    if (!tables_ready() || crid == nullptr || out == nullptr) return false;
    TableRow* row = table_selectPrimary(st().events, crid);
    if (row == nullptr) return false;
    std::memset(out->pumaNodeId, 0, sizeof out->pumaNodeId);
    // The buffer is zeroed and the copy limited to kPushEventNodeIdSize, so the final byte stays
    // zero and the id is always terminated.
    std::strncpy(out->pumaNodeId, tableRow_text(row, kEvPuma), kPushEventNodeIdSize);
    out->numSlices = tableRow_int(row, kEvSlices);
    out->reservedMb = tableRow_int(row, kEvReservedMb);
    out->state = tableRow_int(row, kEvState);
    out->connection = tableRow_int64(row, kEvConnection);
    out->errors = tableRow_int(row, kEvErrors);
    tableRow_destroy(row);
    return true;
}

int sk_push_sliceRowCount(const char* crid) {
    // Counts by loading every slice row of the CRID.
    return crid == nullptr ? 0 : static_cast<int>(job_slices(crid).size());
}

// --- Event transitions

int S_dbEventToCreated(const char* crid, const char* pumaNodeId) {
    // Creation is allowed only when no row exists; an existing job, whatever its state, is
    // refused.
    if (!tables_ready() || crid == nullptr || pumaNodeId == nullptr) return -1;
    const int cur = sk_push_getEventState(crid);
    if (cur != kPushEventNotExist) {
        SK_LOG(&log_handle, kLogErr, "event is not in a valid state (%d) for transition to %s.",
               cur, event_name(kPushEventCreated));
        return -1;
    }
    // Values follow the column order: slices 0, unused 0, reserved MB 0, state CREATED, connection
    // -1 (none), errors 0.
    if (table_insert(st().events, crid, pumaNodeId, 0, 0, 0, kPushEventCreated, -1LL, 0) != 0)
        return -1;
    tables_save();
    return 0;
}

int S_dbEventToStorageReserved(const char* crid) {
    return event_to(crid, kPushEventStorageReserved, {kPushEventCreated});
}

int S_dbEventToReadyForDl(const char* crid) {
    // READY_FOR_DL can be re-entered from ASKED_TO_DL and SLICE_DOWNLOADING as well as from
    // STORAGE_RESERVED.
    return event_to(crid, kPushEventReadyForDl,
                    {kPushEventStorageReserved, kPushEventAskedToDl, kPushEventSliceDownloading});
}

int S_dbEventToAskedToDl(const char* crid) {
    return event_to(crid, kPushEventAskedToDl, {kPushEventReadyForDl});
}

int S_dbEventToSliceDownloading(const char* crid) {
    // SLICE_DOWNLOADING is listed as its own source, so repeating the call while downloading
    // succeeds.
    return event_to(crid, kPushEventSliceDownloading,
                    {kPushEventAskedToDl, kPushEventSliceDownloading});
}

int S_dbEventToDlDone(const char* crid) {
    return event_to(crid, kPushEventDlDone, {kPushEventSliceDownloading});
}

// The row is read first for its connection. Slice files are shredded before the slice rows are
// deleted, because job_slices reads those rows. Then the storage reservation and the event row go,
// and everything is saved. Without a row nothing is touched.
int S_dbEventDelete(const char* crid, bool removeFiles) {
    PushEventRow ev{};
    if (!sk_push_getEvent(crid, &ev)) {
        SK_LOG(&log_handle, kLogErr, "event does not exist.");
        return -1;
    }
    job_forget(crid);
    // A recorded handle of 0 or more is closed; the -1 set at creation means none.
    if (ev.connection >= 0) sk_fw_connection_destroy(static_cast<sk_handle_t>(ev.connection));
    if (removeFiles) {
        for (const SliceInfo& s : job_slices(crid))
            if (sk_storage_exists(crid, s.slice) == 1) sk_storage_shred(crid, s.slice);
    }
    slice_deleteAll(crid);
    sk_storage_removeReservation(crid);
    table_deletePrimary(st().events, crid);
    tables_save();
    return 0;
}

// --- Slice transitions

int S_dbSliceToSizeUnknown(const char* crid, const char* sliceId) {
    // Inserts a missing slice, or resets one still in SIZE_UNKNOWN or CHECK_REQUEST_SENT to zero
    // sizes. slice_number already rejects a null or malformed id.
    const int slice = slice_number(sliceId);
    if (!tables_ready() || crid == nullptr || slice < 0) return -1;
    bool exists = false;
    const int cur = stored_slice_state(crid, sliceId, &exists);
    const bool allowed =
        !exists || cur == kPushSliceSizeUnknown || cur == kPushSliceCheckRequestSent;
    // A file left from an earlier attempt would be taken for this one's first block.
    if (allowed && sk_storage_exists(crid, slice) == 1) sk_storage_shred(crid, slice);
    // A new row starts at size 0, downloaded 0, SIZE_UNKNOWN, a null checksum field and 0; nothing
    // is saved here.
    if (!exists)
        return table_insert(st().slices, crid, sliceId, 0LL, 0LL, kPushSliceSizeUnknown, nullptr,
                            0) == 0
                   ? 0
                   : -1;
    // When the slice is already SIZE_UNKNOWN, slice_to succeeds without a write, and the sizes are
    // still reset to 0 below.
    if (slice_to(crid, sliceId, kPushSliceSizeUnknown,
                 {kPushSliceSizeUnknown, kPushSliceCheckRequestSent}) != 0)
        return -1;
    return slice_setSizes(crid, slice, 0, 0) ? 0 : -1;
}

int S_dbSliceToCheckRequestSent(const char* crid, const char* sliceId) {
    return slice_to(crid, sliceId, kPushSliceCheckRequestSent, {kPushSliceSizeUnknown});
}

int S_dbSliceToReadyForDl(const char* crid, const char* sliceId) {
    // A slice whose feed request was sent may return to READY_FOR_DL, and READY_FOR_DL may be
    // repeated.
    return slice_to(crid, sliceId, kPushSliceReadyForDl,
                    {kPushSliceCheckRequestSent, kPushSliceReadyForDl, kPushSliceFeedRequestSent});
}

int S_dbSliceToFeedRequestSent(const char* crid, const char* sliceId) {
    return slice_to(crid, sliceId, kPushSliceFeedRequestSent, {kPushSliceReadyForDl});
}

int S_dbSliceToSliceDownloaded(const char* crid, const char* sliceId) {
    // Reachable from READY_FOR_DL, or again from UPDATE_REQUEST_SENT; SLICE_DOWNLOADED itself is
    // listed too.
    return slice_to(crid, sliceId, kPushSliceDownloaded,
                    {kPushSliceReadyForDl, kPushSliceDownloaded, kPushSliceUpdateRequestSent});
}

int S_dbSliceToUpdateRequestSent(const char* crid, const char* sliceId) {
    return slice_to(crid, sliceId, kPushSliceUpdateRequestSent, {kPushSliceDownloaded});
}

int S_dbSliceToSliceDone(const char* crid, const char* sliceId) {
    // Besides FAIL, this is the only slice transition that saves the tables at once.
    const int rc = slice_to(crid, sliceId, kPushSliceDone, {kPushSliceUpdateRequestSent});
    if (rc == 0) tables_save();
    return rc;
}

int S_dbSliceToFail(const char* crid, const char* sliceId) {
    const int slice = slice_number(sliceId);
    bool exists = false;
    // Only existence matters here; the current state is ignored, so FAIL is reachable from every
    // state.
    stored_slice_state(crid, sliceId, &exists);
    if (!exists || slice < 0) {
        SK_LOG(&log_handle, kLogErr, "slice does not exist");
        return -1;
    }
    // Any stored file is shredded before the state is written.
    if (sk_storage_exists(crid, slice) == 1) sk_storage_shred(crid, slice);
    if (!slice_setStateRaw(crid, slice, kPushSliceFail)) return -1;
    tables_save();
    return 0;
}
