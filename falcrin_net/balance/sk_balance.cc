// Balancing: the module's life cycle, the balance data of a content, applying a tracking line to
// the store, and making room in push space by removing older push contents.
#include "falcrin_net/balance/sk_balance.h"

#include <algorithm>
#include <optional>

#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_contents.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/message.h"

namespace sk::balance {

// Serialises balancing's work on the store and on index and tracking files: the read API calls
// it from the HTTP service's thread, the handlers and the push participant from the loop.
sk::pt::Mutex& workMutex() {
    // Function-local static, created on first use and shared by every caller; the internal
    // removePushContents takes no lock, so both public entry points that reach it lock this mutex
    // first.
    static sk::pt::Mutex m;
    return m;
}

namespace {

constexpr const char* kLastPushifiedTable = "SK_BALANCE_LAST_PUSIFIED_TBL";
constexpr const char* kLastPushifiedFormat = ":%d%d";

// Created once by init and destroyed and reset by stop; a second init does not create it again
// while it exists.
Table* g_last_pushified = nullptr;

int64_t disk_usage(int64_t size) {
    // Rounds up to whole storage blocks: zero costs nothing, one byte more than a block costs two
    // blocks.
    return (size + kStorageBlock - 1) / kStorageBlock * kStorageBlock;
}

// On failure it only logs; callers decide whether to skip announcing or give up.
bool own_id(sk_nodeid_t* own) {
    if (sk_nodeid_get_nodeid(own) == NODEID_SUCCESS) return true;
    SK_LOG(log(), kLogErr, "Unable to get own node id");
    return false;
}

// The content sizes of the slices from the stored info slice, or nothing (logged).
std::optional<std::vector<int32_t>> slice_sizes(const char* crid, int numSlices) {
    // Slice 0 is the info slice; a size of 0 or less, or a failed load, leaves `info` empty and
    // ends in nullopt.
    const int64_t size = sk_storage_getSize(crid, 0);
    std::vector<uint8_t> info;
    if (size > 0) {
        info.resize(static_cast<std::size_t>(size));
        if (sk_storage_load(crid, 0, 0, static_cast<int>(size), info.data()) != 0) info.clear();
    }
    if (info.empty()) {
        SK_LOG(log(), kLogErr, "Error loading slice 0");
        return std::nullopt;
    }
    auto section = sliceLayout_readInfo(info);
    // The info slice must list exactly numSlices payload sizes, so later indexing by slice number
    // stays in range.
    if (!section || section->payload_sizes.size() != static_cast<std::size_t>(numSlices)) {
        SK_LOG(log(), kLogErr, "Error parsing info slice");
        return std::nullopt;
    }
    std::vector<int32_t> sizes;
    // reserve is the only allocation; once it succeeds, the push_back calls below do not
    // reallocate.
    try {
        sizes.reserve(section->payload_sizes.size());
    } catch (const std::bad_alloc&) {
        SK_LOG(log(), kLogErr, "Unable to allocate array for slice content sizes");
        return std::nullopt;
    }
    for (uint32_t s : section->payload_sizes) sizes.push_back(static_cast<int32_t>(s));
    return sizes;
}

// '1' for the content's complete slices that lie in push space, '0' for the others.
std::string push_line(const char* crid, int numSlices) {
    // Starts as all '0', so slices without a file, and every slice when the directory cannot be
    // read, stay '0'.
    std::string line(static_cast<std::size_t>(numSlices), '0');
    List<sFileInfo>* dir = sk_storage_getDir(crid);
    if (dir == nullptr) return line;
    for (ListNode<sFileInfo>* n = dir->head; n != nullptr; n = n->next) {
        const sFileInfo& f = *n->item;
        // Entries with a slice number outside 0..numSlices-1 are ignored, as are incomplete push
        // slices.
        if (f.slice >= 0 && f.slice < numSlices && f.fileClass == SK_STORAGE_CLASS_PUSH &&
            f.complete)
            line[static_cast<std::size_t>(f.slice)] = '1';
    }
    list_destroy(dir);
    return line;
}

// Tells the network that this node no longer holds `crid`: its line leaves the local tracking
// file and a tracking file holding only that change goes out.
void forget_content(const char* crid, const sk_nodeid_t& own) {
    SK_LOG(log(), kLogInfo, "balance will remove reference to my nid from trackingfile");
    // Without a local tracking file nothing is announced and the index file is left as it is.
    TrackingFilePtr tracking(trackingFile_load(crid, nullptr, nullptr));
    if (!tracking) {
        SK_LOG(log(), kLogInfo, "No local tracking file for deleted content");
        return;
    }
    // A failed save is logged but the announcement still goes out.
    trackingFile_removeNode(tracking.get(), &own);
    if (trackingFile_save(tracking.get()) != 0)
        SK_LOG(log(), kLogErr, "Unable to save tracking file of %s", crid);
    // The change file holds only the own node with no slices and the current time; it is sent only
    // when both creation and setNode succeed.
    TrackingFilePtr change(trackingFile_create(crid, tracking->numSlices, nullptr, nullptr));
    if (change && trackingFile_setNode(change.get(), &own, nullptr, skcTime_nowSec()) != nullptr)
        sk_balance_sendUpdateTrackingRequest(change.get());
    // The index entry is removed only when the tracking file has no node with slices left.
    if (trackingFile_countNodesWithSlices(tracking.get()) > 0) return;
    SK_LOG(log(), kLogInfo, "balance will send update_index_request to the net");
    IndexFilePtr index(indexfile_load(crid));
    if (!index) return;
    // The removal is stamped now and the entry stays, not present, so merges elsewhere treat it as
    // the newer statement.
    indexfile_remove(&own, index.get(), skcTime_nowSec());
    indexfile_save(index.get());
    sk_balance_sendUpdateIndexRequest(index.get());
}

}  // namespace

// Loops until available push space reaches `needed`, removing on each pass the content with the
// oldest lastUse among those with more push files than special files, never keepCrid. The caller
// must hold workMutex.
int removePushContents(int64_t needed, const char* keepCrid) {
    sk_nodeid_t own{};
    // Without the own id contents are still removed, just not announced as forgotten.
    const bool have_own = own_id(&own);
    while (sk_storage_getAvailablePushSpace() < needed) {
        SK_LOG(log(), kLogInfo, "balance needs to remove an old content");
        std::optional<StoredContent> oldest;
        for (StoredContent& c : sk_storage_listContents()) {
            // A content whose push files are all special ones has nothing removable.
            if (c.pushFiles <= c.specialFiles) continue;
            if (keepCrid != nullptr && c.crid == keepCrid) continue;
            // The strict comparison keeps the first of several contents with equal lastUse.
            if (!oldest || c.lastUse < oldest->lastUse) oldest = std::move(c);
        }
        // Returns -1 even when earlier passes already removed contents.
        if (!oldest) {
            SK_LOG(log(), kLogWarning,
                   "No more content to delete. There is more to save than the total Push-space");
            return -1;
        }
        // Points into `oldest`, which lives until the end of this pass.
        const char* crid = oldest->crid.c_str();
        SK_LOG(log(), kLogInfo, "balance will remove crid: %s", crid);
        const int rc = sk_storage_removePushPart(crid);
        if (rc != 0) {
            // Nothing else would change on the next pass: give up instead of looping.
            SK_LOG(log(), kLogErr, "Unable to remove the push part of %s: %d", crid, rc);
            return -1;
        }
        if (have_own) forget_content(crid, own);
        SK_LOG(log(), kLogNotice, "Content Removed: %s", crid);
    }
    return 0;
}

}  // namespace sk::balance

using namespace sk::balance;

// --- Module

int sk_balance_init_function() {
    // Settings are stored before the tracking-file node limit is applied from them.
    log();
    const Settings s = readSettings();
    setSettings(s);
    SK_LOG(log(), kLogInfo, "Setting max number of nodes in a tracking file to %d",
           s.maxTrackingNodes);
    trackingFile_setMaxNodes(s.maxTrackingNodes);
    if (g_last_pushified == nullptr) {
        g_last_pushified = S_table_create(sk_db(), kLastPushifiedTable, kLastPushifiedFormat,
                                          TIMER_SAVE_ON_DEMAND, nullptr);
        // A failed table creation is logged but init still returns 0 and registers the handlers.
        if (g_last_pushified == nullptr)
            SK_LOG(log(), kLogErr, "Unable to create table %s", kLastPushifiedTable);
    }
    sk_fw_setRequestHandler(kMsgUpdateIndexRequest, sk_balance_handleUpdateIndexRequest);
    sk_fw_setRequestHandler(kMsgUpdateTrackingRequest, sk_balance_handleUpdateTrackingRequest);
    sk_fw_registerStartFunction(sk_balance_start_function);
    return 0;
}

int sk_balance_start_function() { return 0; }

int sk_balance_stop_function() {
    // Pending work is dropped before the table goes; resetting the pointer lets a later init
    // create it again.
    dropPending();
    if (g_last_pushified != nullptr) table_destroy(g_last_pushified);
    g_last_pushified = nullptr;
    return 0;
}

// --- Balance data

std::unique_ptr<sk_balance_data> sk_balance_createData(const char* crid, int numSlices) {
    // numSlices must lie in 1..kTrackingMaxSlices; it sizes the tracking line and the slice-size
    // vector.
    if (crid == nullptr || numSlices <= 0 || numSlices > kTrackingMaxSlices) {
        SK_LOG(log(), kLogErr, "faulty parameters");
        return nullptr;
    }
    const int64_t push_space = sk_storage_counters().pushSpace;
    if (push_space <= 0) {
        SK_LOG(log(), kLogInfo, "No push space to balance into");
        return nullptr;
    }
    sContentStat stat{};
    if (sk_storage_statContent(crid, &stat) != 0 || stat.contentSize < 0) {
        SK_LOG(log(), kLogErr, "Error getting content size");
        return nullptr;
    }
    auto sizes = slice_sizes(crid, numSlices);
    if (!sizes) return nullptr;
    int64_t total = 0;
    int64_t largest = 0;
    // total includes the info slice 0, largest only slices 1 and up; sizes {100, 4000, 6000} give
    // total 10100 and largest 6000.
    for (int i = 0; i < numSlices; ++i) {
        total += (*sizes)[static_cast<std::size_t>(i)];
        if (i >= 1) largest = std::max<int64_t>(largest, (*sizes)[static_cast<std::size_t>(i)]);
    }
    // The sum of the info slice's sizes must match the store's content size, or no data is made.
    if (total != stat.contentSize) {
        SK_LOG(log(), kLogErr, "Content size is not consistent: sk_storage <-> slice 0");
        return nullptr;
    }
    const PushLimits limits = pushLimits(total, largest, push_space, settings());
    // A negative contentAllowed or one above total means the whole content; it is used only in the
    // log line, e.g. -1 with total 10100 logs 100%.
    const int64_t allowed =
        stat.contentAllowed < 0 || stat.contentAllowed > total ? total : stat.contentAllowed;
    SK_LOG(log(), kLogInfo, "contentAllowed:%d%%, max:%d%%, min:%d%%",
           total > 0 ? static_cast<int>(allowed * 100 / total) : 0,
           static_cast<int>(limits.maxShare * 100), static_cast<int>(limits.minShare * 100));
    // No data when the computed maximum is below the minimum.
    if (limits.max < limits.min) {
        SK_LOG(log(), kLogInfo, "contentAllowed was set too small for post-pull-balancing");
        return nullptr;
    }
    auto data = std::make_unique<sk_balance_data>();
    data->maxPushifyContentSize = limits.max;
    data->minPushifyContentSize = limits.min;
    data->sliceSizes = std::move(*sizes);
    data->totalContentSize = total;
    data->numSlices = numSlices;
    data->crid = crid;
    // The tracking line starts as the push state the store holds now.
    data->trackingLine = push_line(crid, numSlices);
    return data;
}

// --- Applying a tracking line

int sk_balance_pushifyFromData(trackingFile* tracking, sk_balance_data* data, indexfile* known) {
    if (data == nullptr) {
        SK_LOG(log(), kLogInfo, "No balancing");
        return -1;
    }
    // The line and the sizes must both have one element per slice, since the loop below indexes
    // both.
    if (tracking == nullptr ||
        data->trackingLine.size() != static_cast<std::size_t>(data->numSlices) ||
        data->sliceSizes.size() != static_cast<std::size_t>(data->numSlices)) {
        SK_LOG(log(), kLogErr, "faulty parameters");
        return -1;
    }
    // Held for the rest of the function, including the room-making, the moves and the
    // announcements.
    sk::pt::MutexLock work(workMutex());
    const char* crid = data->crid.c_str();
    std::vector<int> to_push, to_pull;
    int64_t kept = 0, needed = 0, freed = 0;
    bool info_present = false;
    for (int i = 0; i < data->numSlices; ++i) {
        sFileStat st{};
        const int rc = sk_storage_stat(crid, i, &st);
        // A slice missing from the store is skipped silently; any other error is logged and the
        // slice skipped.
        if (rc != 0) {
            if (rc != SK_STORAGE_ERROR_NOTFOUND)
                SK_LOG(log(), kLogErr, "File error for slice %d, code %d", i, rc);
            continue;
        }
        if (data->trackingLine[static_cast<std::size_t>(i)] == '1') {
            if (!st.complete) {
                SK_LOG(log(), kLogInfo, "Slice %d is incomplete", i);
                continue;
            }
            // Complete '1' slices count toward kept even when already in push; only pull-class
            // ones cost space, their rounded size plus kStorageSliceOverhead.
            kept += data->sliceSizes[static_cast<std::size_t>(i)];
            if (i == 0) info_present = true;
            if (st.fileClass == SK_STORAGE_CLASS_PULL) {
                SK_LOG(log(), kLogDebug, "will pushify slice %d", i);
                to_push.push_back(i);
                needed += disk_usage(st.size) + kStorageSliceOverhead;
            }
        } else if (st.fileClass == SK_STORAGE_CLASS_PUSH) {
            SK_LOG(log(), kLogDebug, "will pullify slice %d", i);
            to_pull.push_back(i);
            freed += disk_usage(st.size);
        }
    }
    // The info slice must be marked '1' and complete; this is checked before anything in the store
    // changes.
    if (!info_present) {
        SK_LOG(log(), kLogWarning, "Info slice does not exist (as complete)");
        return -1;
    }
    if (kept < data->minPushifyContentSize) {
        SK_LOG(log(), kLogInfo, "Only %lld content bytes on disk. Not enough to save",
               static_cast<long long>(kept));
        return -1;
    }
    // Room is made only for the net need, never by removing this content; e.g. needed 8192 and
    // freed 4096 make it remove until 4096 bytes are free.
    if (needed - freed > 0 && removePushContents(needed - freed, crid) != 0) {
        SK_LOG(log(), kLogWarning,
               "Unable to free enough other content to pushify. Wanted to save %lld content "
               "bytes, %d slices, Needed %lld additional Push space",
               static_cast<long long>(kept), static_cast<int>(to_push.size()),
               static_cast<long long>(needed - freed));
        return -1;
    }
    // Pullify runs before pushify so the freed space is available; failures are only logged.
    for (int slice : to_pull) {
        if (sk_storage_pullify(crid, slice) == 0)
            SK_LOG(log(), kLogDebug, "Pullified slice %d", slice);
        else
            SK_LOG(log(), kLogErr, "Error trying to pullify slice %d", slice);
    }
    bool pushified = true;
    // Stops at the first failure; the tracking and index files below are still updated with what
    // the store then holds.
    for (int slice : to_push) {
        if (sk_storage_pushify(crid, slice, 0) != 0) {
            SK_LOG(log(), kLogErr, "Error attempting to pushify slice %d", slice);
            pushified = false;
            break;
        }
    }
    // Recomputed from the store, so the saved and announced line reflects what actually moved
    // rather than data->trackingLine.
    const std::string line = push_line(crid, data->numSlices);
    int64_t push_bytes = 0;
    int push_slices = 0;
    for (int i = 0; i < data->numSlices; ++i) {
        if (line[static_cast<std::size_t>(i)] != '1') continue;
        push_bytes += data->sliceSizes[static_cast<std::size_t>(i)];
        ++push_slices;
    }
    SK_LOG(log(), kLogInfo, "Content %s now has %lld content bytes in %d slices in Push: %s", crid,
           static_cast<long long>(push_bytes), push_slices, line.c_str());

    sk_nodeid_t own{};
    if (!own_id(&own)) return -1;
    const int64_t now = skcTime_nowSec();
    // The own line is set only when the tracking file has the same slice count as the data.
    if (tracking->numSlices == data->numSlices) {
        trackingFile_setNode(tracking, &own, line.c_str(), now);
        if (trackingFile_save(tracking) != 0)
            SK_LOG(log(), kLogErr, "Unable to save tracking file");
        SK_LOG(log(), kLogInfo, "Slices in push: \"%s\"", line.c_str());
    } else {
        SK_LOG(log(), kLogWarning, "Wrong amount of number of slices");
    }
    IndexFilePtr index(indexfile_load(crid));
    if (index && known != nullptr) {
        // The nodes the pull found are the ones that should hear of this node.
        for (const auto& e : known->entries)
            if ((e->flags & kIndexEntryPresent) != 0)
                indexfile_add(&e->nid, index.get(), e->timestamp > 0 ? e->timestamp : now);
    }
    if (index) {
        indexfile_add(&own, index.get(), now);
        if (indexfile_save(index.get()) != 0) SK_LOG(log(), kLogErr, "Unable to save index file");
    }
    // After a failed pushify the files are saved but nothing is announced.
    if (!pushified) return -1;
    if (index) sk_balance_sendUpdateIndexRequest(index.get());
    sk_balance_sendUpdateTrackingRequest(tracking);
    SK_LOG(log(), kLogNotice, "Balancing Done for crid %s, trackingline %s", crid, line.c_str());
    return 0;
}

// --- Making room

int sk_balance_removePushContents(int64_t needed) {
    // The public entry takes the lock and keeps no content back from removal.
    sk::pt::MutexLock work(workMutex());
    return removePushContents(needed, nullptr);
}
