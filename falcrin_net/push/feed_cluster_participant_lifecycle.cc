// The participant's init, start (with the recovery of the jobs found in its tables), stop, and
// the removal of a job from outside.
#include <algorithm>
#include <map>
#include <string>

#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/push/feed_cluster_participant_internal.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"

namespace push_participant {
namespace {

// init sets this flag and stop clears it; start refuses with -1 until it holds. g_started makes a
// second start return 0 without wiring or recovering again.
bool g_initialised = false;
bool g_started = false;

// The contiguous bytes present from the start of an incomplete file.
int64_t present_prefix(const char* crid, int slice, int64_t size) {
    // The written prefix ends where the lowest gap starts. For example, a 120000-byte file with
    // gaps starting at 52224 and 104448 gives 52224. A file with no gaps gives its whole size, and
    // when the store returns no gap list at all the result is 0, so the slice is fetched from its
    // first byte.
    List<sFileSpan>* gaps = sk_storage_getGaps(crid, slice);
    if (gaps == nullptr) return 0;
    int64_t prefix = size;
    for (ListNode<sFileSpan>* n = gaps->head; n != nullptr; n = n->next)
        prefix = std::min(prefix, n->item->start);
    list_destroy(gaps);
    return prefix;
}

// Brings the slice rows of a downloading job in line with the files the store holds.
void restore_against_store(const char* crid) {
    std::map<int, SliceInfo> rows;
    for (const SliceInfo& s : job_slices(crid)) rows[s.slice] = s;
    std::map<int, sFileInfo> files;
    // Files with a negative slice number are skipped. If two entries share a slice number, the
    // later one wins.
    if (List<sFileInfo>* dir = sk_storage_getDir(crid); dir != nullptr) {
        for (ListNode<sFileInfo>* n = dir->head; n != nullptr; n = n->next)
            if (n->item->slice >= 0) files[n->item->slice] = *n->item;
        list_destroy(dir);
    }
    sk_log_info* L = log();
    // First pass, over the stored files. A file that has no row, or whose row has failed, is
    // shredded and its row is left as it is.
    for (auto& [slice, f] : files) {
        auto row = rows.find(slice);
        if (row == rows.end() || row->second.state == kPushSliceFail) {
            SK_LOG(L, kLogInfo, "Slice %i unexpected - remove", slice);
            sk_storage_shred(crid, slice);
            continue;
        }
        SliceInfo& r = row->second;
        if (f.complete == 1) {
            // A complete pull-class file is converted with flag 1, then with 0. If both attempts
            // fail, the file is shredded and its row goes back to SIZE_UNKNOWN, so the slice is
            // sized and fetched again.
            if (f.fileClass == SK_STORAGE_CLASS_PULL) {
                SK_LOG(L, kLogInfo, "Slice %i is pull slice - pushify", slice);
                if (sk_storage_pushify(crid, slice, 1) != SK_STORAGE_OK &&
                    sk_storage_pushify(crid, slice, 0) != SK_STORAGE_OK) {
                    SK_LOG(L, kLogErr, "Error pushifying slice %i", slice);
                    sk_storage_shred(crid, slice);
                    slice_setSizes(crid, slice, 0, 0);
                    slice_setStateRaw(crid, slice, kPushSliceSizeUnknown);
                    continue;
                }
            }
            // A complete file whose row is neither done nor downloaded is set to downloaded, with
            // size and downloaded equal to the file size. download_next then checks and reports it
            // again.
            if (r.state == kPushSliceDone) {
                SK_LOG(L, kLogInfo, "Slice %i done - add to TF", slice);
                mark_tracking(crid, slice);
            } else if (r.state != kPushSliceDownloaded) {
                // Also a report that was on its way: it is sent again.
                SK_LOG(L, kLogInfo, "Setting slice %i to SLICE_DOWNLOADED", slice);
                slice_setSizes(crid, slice, f.size, f.size);
                slice_setStateRaw(crid, slice, kPushSliceDownloaded);
            }
            continue;
        }
        // An incomplete file survives only when its row was mid-download and the sizes agree.
        // Resuming takes the smaller of the row's count and the bytes on disk: a row at 104448
        // with a gap from 52224 resumes at 52224.
        if ((r.state == kPushSliceReadyForDl || r.state == kPushSliceFeedRequestSent) &&
            r.size == f.size) {
            // Resume where the bytes on disk end; a block that was asked for is asked again.
            const int64_t at = std::min(r.downloaded, present_prefix(crid, slice, f.size));
            slice_setSizes(crid, slice, r.size, at);
            slice_setStateRaw(crid, slice, kPushSliceReadyForDl);
            continue;
        }
        SK_LOG(L, kLogInfo, "Slice %i unexpected - remove", slice);
        sk_storage_shred(crid, slice);
        slice_setSizes(crid, slice, 0, 0);
        slice_setStateRaw(crid, slice, kPushSliceSizeUnknown);
    }
    // Second pass, over rows that have no file. A row in CHECK_REQUEST_SENT asks the size again. A
    // READY_FOR_DL or FEED_REQUEST_SENT row with nothing downloaded only needs READY_FOR_DL. Every
    // other row, including a downloading one whose bytes are gone, restarts from SIZE_UNKNOWN.
    for (const auto& [slice, r] : rows) {
        if (files.count(slice) != 0) continue;
        switch (r.state) {
            case kPushSliceSizeUnknown:
            case kPushSliceFail:
                break;
            case kPushSliceCheckRequestSent:
                slice_setStateRaw(crid, slice, kPushSliceSizeUnknown);
                break;
            case kPushSliceReadyForDl:
            case kPushSliceFeedRequestSent:
                if (r.downloaded == 0) {
                    slice_setStateRaw(crid, slice, kPushSliceReadyForDl);
                    break;
                }
                [[fallthrough]];
            default:
                SK_LOG(L, kLogInfo, "Slice %i not found as expected - set to SIZE_UNKNOWN", slice);
                slice_setSizes(crid, slice, 0, 0);
                slice_setStateRaw(crid, slice, kPushSliceSizeUnknown);
                break;
        }
    }
    SK_LOG(L, kLogInfo, "%i slices checked", static_cast<int>(files.size()));
}

void recover_job(const std::string& crid) {
    sk_log_info* L = log();
    PushEventRow ev{};
    // A CRID without an event row is skipped.
    if (!sk_push_getEvent(crid.c_str(), &ev)) return;
    // A handle of an earlier run names no connection of this one.
    event_setConnection(crid.c_str(), -1);
    // Only READY_FOR_DL, ASKED_TO_DL and SLICE_DOWNLOADING jobs are kept. Any other job is
    // deleted, and its files are kept.
    if (ev.state != kPushEventReadyForDl && ev.state != kPushEventAskedToDl &&
        ev.state != kPushEventSliceDownloading) {
        SK_LOG(L, kLogInfo, "event state is %i -> deleting crid", ev.state);
        S_dbEventDelete(crid.c_str(), false);
        return;
    }
    // A missing reservation is made again, with room made for it. If that fails, the job is
    // deleted together with its stored files.
    if (sk_storage_reservation_getSize(crid.c_str()) <= 0) {
        SK_LOG(L, kLogInfo, "Re-reserving %i MB for %i slices", ev.reservedMb, ev.numSlices);
        if (!ensure_reservation(crid.c_str(), true)) {
            SK_LOG(L, kLogErr, "Error re-reserving storage for crid %s - removing push job",
                   crid.c_str());
            S_dbEventDelete(crid.c_str(), true);
            return;
        }
    }
    // The error count starts at zero after a restart, so the job gets its full set of retries
    // again.
    event_setInt(crid.c_str(), kEvErrors, 0);
    if (ev.state == kPushEventSliceDownloading) restore_against_store(crid.c_str());
    tables_save();
    // For ASKED_TO_DL, the slice rows that the start timer had made are deleted and the event
    // returns to READY_FOR_DL.
    if (ev.state == kPushEventAskedToDl) {
        // The PuMa starts it again.
        slice_deleteAll(crid.c_str());
        S_dbEventToReadyForDl(crid.c_str());
        return;
    }
    if (ev.state == kPushEventSliceDownloading) {
        // The loop only logs the first unfinished slice. download_next does the actual resuming.
        for (const SliceInfo& s : job_slices(crid)) {
            if (s.state != kPushSliceDone && s.state != kPushSliceFail) {
                SK_LOG(L, kLogInfo, "Checking slice %i", s.slice);
                break;
            }
        }
        download_next(crid);
    }
}

}  // namespace
}  // namespace push_participant

using namespace push_participant;

int sk_push_initParticipant() {
    // Returns -1 only when the tables cannot be opened. A missing config key means the node
    // participates.
    if (!tables_open()) return -1;
    int32_t participate = 1;
    if (configFile_getInt("sk_push", "participateInPushJob", &participate) != 0) {
        participate = 1;
        SK_LOG(log(), kLogWarning,
               "WARNING - participateInPushJob not defined in config file - using default value = "
               "%i",
               participate);
    }
    set_participating(participate != 0);
    g_initialised = true;
    return 0;
}

int sk_push_startParticipant() {
    if (!g_initialised) {
        SK_LOG(log(), kLogErr, "The push participant is started before it was initialised");
        return -1;
    }
    if (g_started) return 0;
    // g_started is set before recovery, and recovery runs after wire_up, so that the requests sent
    // by download_next find their handlers registered.
    if (!tables_open() || !wire_up()) {
        SK_LOG(log(), kLogEmerg, "Error starting the push participant");
        return -1;
    }
    g_started = true;
    for (const std::string& crid : event_crids()) recover_job(crid);
    return 0;
}

void sk_push_stopParticipant() {
    // Both flags are cleared, so the next start fails until init has run again.
    if (g_started) unwire();
    g_started = false;
    g_initialised = false;
    tables_close();
}

int sk_push_removePushJob(const char* crid) {
    if (!tables_ready() || crid == nullptr) return -1;
    // Removing a job that does not exist succeeds with 0. The job's stored files are kept.
    if (sk_push_getEventState(crid) == kPushEventNotExist) return 0;
    return S_dbEventDelete(crid, false);
}
