// Setting a push up: the content's slices, the logical copies, recruiting participants with
// FEED_CLUSTER_REQUEST, allocating slices to them and starting their download.
#include <algorithm>
#include <cstring>
#include <map>

#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/publishManager_net.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"

namespace {

// An info slice is headers and per-slice numbers; anything larger is not one.
constexpr int64_t kMaxInfoSliceSize = 64 * kMiB;
// The largest value five decimal digits hold. `send_feed_request` clamps the slice count to it
// before writing that five-wide field, so 120000 slices go out as 99999.
constexpr int kMaxSliceCountField = 99999;

enum class RequestKind { kFeedCluster, kDownloadStart, kPushStart };

// One outstanding request. `kind` selects the expected response type and the handler. `copy` is
// used only by feed-cluster requests and `nodesToUse` only by push-start requests. `tries` counts
// the resends already made, starting at 0.
struct PendingRequest {
    RequestKind kind;
    std::string crid;
    sk_nodeid_t node;
    int copy;
    int tries;
    int nodesToUse;
};

// Function-local static, built on first use and keyed by the handle `push_net().request` returned.
// Entries leave it when an answer or failure is handled, or through `remove_copy`,
// `puma_forgetRequests` and the test clear.
std::map<sk_handle_t, PendingRequest>& pending() {
    static std::map<sk_handle_t, PendingRequest> m;
    return m;
}

// The buffer holds the ASCII node id plus its terminator.
std::string text_of(const sk_nodeid_t& node) {
    char text[ASCII_NODEID_SIZE + 1] = "?";
    sk_nodeid_b2a(&node, text);
    return text;
}

bool node_of_text(const std::string& text, sk_nodeid_t* out) {
    return sk_nodeid_a2b(text.c_str(), out) == NODEID_SUCCESS;
}

// -1 stands for "no crid row", for example after the job's row is gone.
int current_state(const PushJob* job) {
    const auto row = puma_cridRow(job->crid);
    return row ? row->state : -1;
}

// A node that has finished (Done) still counts, both toward the per-copy quota and for slice
// allocation.
bool participating(const PumaNodeRow& r) {
    return r.answer == kPumaAnswerParticipating || r.answer == kPumaAnswerDone;
}

void on_response(sk_handle_t response, sk_handle_t conn);
// The failure runs through the same retry logic in `puma_onRequestFailed` as a wrong-typed
// response. The connection is closed afterwards either way.
void on_error(sk_handle_t msg, sk_handle_t conn, int reason) {
    puma_onRequestFailed(msg, reason);
    push_closeConnection(conn);
}

// The entry is recorded only once the request has a handle. A failed send leaves `pending()`
// unchanged, and the caller chooses the fallback.
bool send_request(const char* type, std::span<const uint8_t> payload, PendingRequest p) {
    const sk_handle_t req = push_net().request(p.node, type, payload, on_response, on_error);
    if (req == kInvalidHandle) return false;
    pending()[req] = std::move(p);
    return true;
}

// Routes a response to the handler for its request kind, or to the failure path when the type does
// not match.
void on_response(sk_handle_t response, sk_handle_t conn) {
    const sk_handle_t req = push_requestOf(response);
    const auto payload = push_payloadOf(response);
    const char* type = sk_fw_message_getType(response);
    auto it = pending().find(req);
    // A response whose request is no longer pending (forgotten, or its copy removed) is dropped,
    // but its connection is still closed below.
    if (it != pending().end() && type != nullptr) {
        const char* expected =
            it->second.kind == RequestKind::kFeedCluster     ? kMsgFeedClusterResponse
            : it->second.kind == RequestKind::kDownloadStart ? kMsgClusterDownloadStartResponse
                                                             : kMsgPushStartResponse;
        // Only the first two characters of the type are compared. A mismatch becomes a failure
        // with `kCloseBadProtocol` and enters the retry path.
        if (std::strncmp(type, expected, 2) != 0) {
            SK_LOG(&puma_log, kLogErr, "illegal request (%s), we are expecting request (%s)", type,
                   expected);
            puma_onRequestFailed(req, kCloseBadProtocol);
        } else if (it->second.kind == RequestKind::kFeedCluster) {
            puma_onFeedClusterAnswer(req, payload);
        } else if (it->second.kind == RequestKind::kDownloadStart) {
            puma_onDownloadStartAnswer(req, payload);
        } else {
            puma_onPushStartAnswer(req, payload);
        }
    }
    // Closed in every case, because the handlers never close the connection themselves.
    push_closeConnection(conn);
}

// The own node id as participants must see it to reach back. A super server runs with its access
// address cleared and is known to the others by its configured record, which names the address.
bool own_reachable_id(sk_nodeid_t* out) {
    // Without an own node id no feed request can name a reply target, so the caller sends nothing.
    if (sk_nodeid_get_nodeid(out) != NODEID_SUCCESS) return false;
    uint32_t ip = 0;
    sk_nodeid_get_global_ip(out, &ip);
    // A nonzero global address, or any node type other than super server, means the id as read is
    // already reachable.
    if (ip != 0 || sk_nodeid_get_nodetype(out) != NODEID_NODE_TYPE_SS) return true;
    std::string text;
    sk_nodeid_t configured{};
    sk_boxid_t own_box{}, configured_box{};
    // The configured record replaces the own id only when it is present, parses, and has the same
    // box id. Otherwise the id with the cleared address is still returned as success.
    if (configFile_getString("sk_cc", "superServer", &text) == 0 &&
        sk_nodeid_a2b(text.c_str(), &configured) == NODEID_SUCCESS &&
        sk_nodeid_get_boxid(out, &own_box) == NODEID_SUCCESS &&
        sk_nodeid_get_boxid(&configured, &configured_box) == NODEID_SUCCESS &&
        own_box == configured_box)
        *out = configured;
    return true;
}

// Payload order: CRID, own node id, slice count in five digits, then megabytes in six digits.
// `copy` and `tries` go into the pending entry so a failure can resend to the same copy.
bool send_feed_request(PushJob* job, const sk_nodeid_t& node, int copy, int tries) {
    sk_nodeid_t own{};
    if (!own_reachable_id(&own)) return false;
    // The first argument is true for a locally initiated push (`remoteInitiated == 0`).
    const FeedRequestSize size = puma_feedRequestSize(job->remoteInitiated == 0, job->contentSize,
                                                      job->sliceCount, job->nodesPerCopy);
    std::vector<uint8_t> payload;
    pushWire_putCrid(&payload, job->crid);
    wireField_appendNodeId(&payload, own.bytes);
    // Both are bounded to their fields (kMaxSliceCountField, puma_feedRequestSize's cap).
    if (!wireField_appendDecimal(
            &payload, 5, static_cast<uint64_t>(std::min(size.slices, kMaxSliceCountField))) ||
        !wireField_appendDecimal(&payload, 6, static_cast<uint64_t>(size.megabytes))) {
        SK_LOG(&puma_log, kLogErr, "FEED_CLUSTER_REQUEST counts out of range: %i MB, %i slices",
               size.megabytes, size.slices);
        return false;
    }
    SK_LOG(&puma_log, kLogInfo, "Going to request %i MB for %i slices", size.megabytes,
           size.slices);
    // `nodesToUse` is 0 because feed-cluster entries never read it.
    if (!send_request(kMsgFeedClusterRequest, payload,
                      {RequestKind::kFeedCluster, job->crid, node, copy, tries, 0})) {
        SK_LOG(&puma_log, kLogErr, "Error sending FEED_CLUSTER_REQUEST to %s",
               text_of(node).c_str());
        return false;
    }
    SK_LOG(&puma_log, kLogInfo, "FEED_CLUSTER_REQUEST sent");
    return true;
}

// The payload is only the CRID. `copy` is 0 because this kind never reads it.
bool send_download_start(const std::string& crid, const sk_nodeid_t& node, int tries) {
    std::vector<uint8_t> payload;
    pushWire_putCrid(&payload, crid);
    return send_request(kMsgClusterDownloadStartRequest, payload,
                        {RequestKind::kDownloadStart, crid, node, 0, tries, 0});
}

// `nodesToUse` is kept in the pending entry so a retry resends the same value.
bool send_push_start(const std::string& crid, const sk_nodeid_t& node, int nodesToUse, int tries) {
    std::vector<uint8_t> payload;
    pushWire_putCrid(&payload, crid);
    pushWire_putNumber(&payload, nodesToUse, 1);
    if (!send_request(kMsgPushStartRequest, payload,
                      {RequestKind::kPushStart, crid, node, 0, tries, nodesToUse}))
        return false;
    SK_LOG(&puma_log, kLogNotice, "PUSH_START_REQUEST sent to node %s", text_of(node).c_str());
    return true;
}

// Drops every node row of the copy, its outstanding feed requests and the copy row itself. A late
// answer for that copy then finds no pending entry and is ignored.
void remove_copy(const std::string& crid, int copy) {
    SK_LOG(&puma_log, kLogWarning, "No more nodes to push to - remove logical content id");
    for (const PumaNodeRow& r : puma_nodeRows(crid))
        if (r.copy == copy) puma_deleteNode(crid, r.key);
    std::erase_if(pending(), [&](const auto& e) {
        return e.second.kind == RequestKind::kFeedCluster && e.second.crid == crid &&
               e.second.copy == copy;
    });
    // The table is saved only when a row was actually deleted.
    if (table_deletePrimary(puma_tables().copy, crid.c_str(), copy) > 0)
        puma_save(puma_tables().copy);
    SK_LOG(&puma_log, kLogWarning, "Copy %i removed", copy);
}

// The node no longer counts for the push: rows gone; in the start stage one answer less to wait
// for.
void drop_participant(PushJob* job, const sk_nodeid_t& node) {
    puma_deleteNode(job->crid, puma_nodeKey(node));
}

}  // namespace

// Slice 0 is the info slice. It is read and parsed for the per-slice byte sizes, and one
// slice-table row is written per slice, keyed by CRID and index.
bool puma_readSliceInfo(PushJob* job) {
    const char* crid = job->crid.c_str();
    SK_LOG(&puma_log, kLogInfo, "Getting slice information for crid %s", crid);
    const int64_t size = sk_storage_getSize(crid, 0);
    // The size is checked before the buffer is allocated. The 64 MiB cap also keeps it within the
    // `int` the load call takes.
    if (size <= 0 || size > kMaxInfoSliceSize) {
        SK_LOG(&puma_log, kLogErr, "Error loading info section data. Error code: %i",
               static_cast<int>(size <= 0 ? size : SK_STORAGE_ERROR_BADARG));
        return false;
    }
    std::vector<uint8_t> info_slice(static_cast<std::size_t>(size));
    const int rc = sk_storage_load(crid, 0, 0, static_cast<int>(size), info_slice.data());
    if (rc != 0) {
        SK_LOG(&puma_log, kLogErr, "Error loading info section data. Error code: %i", rc);
        return false;
    }
    const auto info = sliceLayout_readInfo(info_slice);
    if (!info || info->file_sizes.empty()) {
        SK_LOG(&puma_log, kLogErr, "Error loading info section data. Error code: %i", -1);
        return false;
    }
    job->sliceCount = static_cast<int>(info->file_sizes.size());
    job->contentSize = 0;
    // A missing ratio and any ratio outside 20..100 both become 100. So 15 gives 100 and 50 gives
    // 50.
    const uint32_t ratio = info->ratio.value_or(100);
    job->contentAllowed = ratio >= 20 && ratio <= 100 ? static_cast<int>(ratio) : 100;
    Table* t = puma_tables().slice;
    for (int s = 0; s < job->sliceCount; ++s) {
        const int64_t bytes = info->file_sizes[static_cast<std::size_t>(s)];
        job->contentSize += bytes;
        if (table_insertOrReplace(t, crid, s, static_cast<long long>(bytes)) != 0) {
            SK_LOG(&puma_log, kLogErr, "Error inserting slice %i into slice table", s);
            return false;
        }
    }
    puma_save(t);
    return true;
}

// A remote-initiated push recruits from regular nodes in proximity order, and `puma_planCopies`
// sizes the copies. A local push uses all buddy servers as one copy.
bool puma_setupCopies(PushJob* job) {
    const PumaConfig& cfg = puma_config();
    int copies = 0;
    int k = 0;
    if (job->remoteInitiated != 0) {
        job->candidates = push_net().aliveNodes(ALIVE_LIST_ORDER_REGULAR_PROXIMITY);
        const int r = static_cast<int>(job->candidates.size());
        SK_LOG(&puma_log, kLogInfo, "Found %i nodes in cluster", r);
        const CopyPlan plan = puma_planCopies(r, job->nodesToUse, job->contentAllowed,
                                              cfg.nodesPerCopy, cfg.maxCopies);
        if (plan.status == CopyPlan::Status::kTooFewNodes) {
            SK_LOG(&puma_log, kLogEmerg,
                   "nodesPerCopy (%i) is larger than the number of regular nodes in the alive "
                   "list (%i) - change nodesPerCopy in the configuration file",
                   cfg.nodesPerCopy, r);
            return false;
        }
        if (plan.status == CopyPlan::Status::kNoCopies) {
            SK_LOG(&puma_log, kLogErr, "Not enough nodes to perform a push with current settings");
            SK_LOG(&puma_log, kLogErr,
                   "We have %i regular nodes and will use %i%% of them (= %i nodes)", r,
                   job->nodesToUse, plan.nodeCount);
            SK_LOG(&puma_log, kLogErr,
                   "Content allowed = %i => we need atleast %i nodes to push to",
                   job->contentAllowed, plan.nodesPerCopy);
            if (job->nodesToUse < 100)
                SK_LOG(&puma_log, kLogErr, "Try increasing nodesToUse (now set to %i)",
                       job->nodesToUse);
            return false;
        }
        copies = plan.copies;
        k = plan.nodesPerCopy;
        SK_LOG(&puma_log, kLogInfo, "copiesCount %i, nodeCount %i, nodesPerCopy %i", copies,
               plan.nodeCount, k);
    } else {
        job->candidates = push_net().aliveNodes(ALIVE_LIST_ORDER_BUDDY);
        k = static_cast<int>(job->candidates.size());
        SK_LOG(&puma_log, kLogInfo, "Found %i budy server(s)", k);
        if (k == 0) {
            SK_LOG(&puma_log, kLogErr, "No buddy servers found");
            return false;
        }
        copies = 1;
        SK_LOG(&puma_log, kLogInfo, "copiesCount %i, nodeCount %i, nodesPerCopy %i", copies, k, k);
    }
    // Candidates are shared by all copies. Resetting the cursor makes recruitment walk the list
    // from its start, and each candidate is then taken at most once.
    job->nodesPerCopy = k;
    job->nextCandidate = 0;
    SK_LOG(&puma_log, kLogInfo, "nodesPerCopy = %i, maxCopiesCount = %i", k, cfg.maxCopies);
    Table* t = puma_tables().copy;
    // Copy rows are numbered 0..copies-1, each holding `k` and the content size.
    for (int c = 0; c < copies; ++c) {
        if (table_insertOrReplace(t, job->crid.c_str(), c, k,
                                  static_cast<long long>(job->contentSize), 0) != 0) {
            SK_LOG(&puma_log, kLogErr, "Error inserting copy %i into copy table", c);
            return false;
        }
    }
    puma_save(t);
    return true;
}

// Tops every copy up to its `nodesPerCopy` with feed requests, then moves to the download-start
// stage once every remaining copy is fully confirmed. It is re-run after each answer and each
// failure.
void puma_recruit(PushJob* job) {
    // Answers that arrive after the state has moved on re-enter here and do nothing.
    if (current_state(job) != PUMA_CRID_STATE_SETUP_FEED_CLUSTER) return;
    const std::string crid = job->crid;
    for (const PumaCopyRow& copy : puma_copyRows(crid)) {
        for (;;) {
            int yes = 0, waiting = 0;
            for (const PumaNodeRow& r : puma_nodeRows(crid)) {
                if (r.copy != copy.copy) continue;
                if (r.answer == kPumaAnswerPending) ++waiting;
                if (participating(r)) ++yes;
            }
            SK_LOG(&puma_log, kLogDebug,
                   "%i nodes are participating, %i nodes have not answered yet for copy %i and "
                   "crid %s",
                   yes, waiting, copy.copy, crid.c_str());
            // Pending nodes count as if they had agreed. With `nodesPerCopy` 3, one yes and one
            // waiting, exactly one more candidate is asked.
            if (yes + waiting >= copy.nodesPerCopy) break;
            // When the candidates run out, the whole copy is dropped rather than left short.
            if (job->nextCandidate >= job->candidates.size()) {
                remove_copy(crid, copy.copy);
                break;
            }
            const sk_nodeid_t node = job->candidates[job->nextCandidate++];
            const NodeKey key = puma_nodeKey(node);
            const std::string text = text_of(node);
            SK_LOG(&puma_log, kLogInfo, "Adding node %s as participator logicalCopyID %i",
                   text.c_str(), copy.copy);
            // If the insert fails, the node is skipped. The cursor has already advanced, so the
            // loop moves on to the next candidate.
            if (table_insertOrReplace(puma_tables().node, crid.c_str(), key.data(), text.c_str(),
                                      copy.copy, 0, kPumaAnswerPending) != 0)
                continue;
            puma_save(puma_tables().node);
            // A request that cannot leave counts as a refusal: the loop asks the next node.
            if (!send_feed_request(job, node, copy.copy, 0)) puma_deleteNode(crid, key);
        }
    }
    // Re-read because `remove_copy` may have deleted copies. Empty means every copy ran out of
    // candidates.
    const auto copies = puma_copyRows(crid);
    if (copies.empty()) {
        SK_LOG(&puma_log, kLogErr, "Didn't succeeded to send any copy - push failed");
        puma_fail(job);
        return;
    }
    const auto nodes = puma_nodeRows(crid);
    for (const PumaCopyRow& copy : copies) {
        const auto yes = std::count_if(nodes.begin(), nodes.end(), [&](const PumaNodeRow& r) {
            return r.copy == copy.copy && participating(r);
        });
        // Pending nodes do not count here. A copy still waiting on answers returns, and the next
        // answer calls this again.
        if (yes < copy.nodesPerCopy) return;  // answers still to come
    }
    for (const PumaCopyRow& copy : copies)
        SK_LOG(&puma_log, kLogInfo, "Enough participating nodes found for copy %i", copy.copy);
    puma_changeState(job, PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST);
}

// Handles a feed-cluster answer. A yes records the reserved megabytes and marks the node
// participating. A no or a malformed answer deletes the node row. Either way recruitment runs
// again.
void puma_onFeedClusterAnswer(sk_handle_t request, std::span<const uint8_t> payload) {
    auto it = pending().find(request);
    if (it == pending().end() || it->second.kind != RequestKind::kFeedCluster) return;
    // Copied before the erase, because erasing invalidates `it`.
    const PendingRequest p = it->second;
    pending().erase(it);
    PushJob* job = puma_job(p.crid);
    const NodeKey key = puma_nodeKey(p.node);
    // If the job or the node row is gone, for example because its copy was removed, the answer is
    // dropped. The entry is already erased.
    if (job == nullptr || !puma_nodeRow(p.crid, key)) return;

    // "%c%s%6d": the answer, the CRID (NUL-padded or not), the reserved MB in the last six.
    bool yes = false;
    int64_t mb = 0;
    // At least eight bytes: the answer byte, one CRID byte and six digits. A shorter payload
    // leaves `yes` false and counts as a refusal.
    if (payload.size() >= 1 + 6 + 1) {
        std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        // The CRID lies between the first byte and the last six.
        std::string_view crid = text.substr(1, text.size() - 7);
        crid = crid.substr(0, crid.find('\0'));
        // Read laxly as always (blanks or NULs after the digits, a sign): the participants'
        // answers have been read this way, and a participant may rely on it.
        const auto reserved = pushWire_parseNumber(text.substr(text.size() - 6));
        // A wrong CRID, an unreadable number or any other answer byte also leaves `yes` false, so
        // the node is deleted like a refusal.
        if (crid == p.crid && reserved && (text[0] == '1' || text[0] == '0')) {
            yes = text[0] == '1';
            mb = *reserved;
        } else {
            SK_LOG(&puma_log, kLogWarning, "Malformed FEED_CLUSTER_RESPONSE from %s",
                   text_of(p.node).c_str());
        }
    }
    if (yes) {
        SK_LOG(&puma_log, kLogInfo, "Participator is participating - add to list");
        // The reserved megabytes are clamped to six digits, 0..999999, before being stored as an
        // `int`.
        table_updatePrimaryColumn(puma_tables().node, 4, 2, p.crid.c_str(), key.data(),
                                  static_cast<int>(std::clamp<int64_t>(mb, 0, 999999)),
                                  kPumaAnswerParticipating);
        puma_save(puma_tables().node);
        push_net().noteAlive(p.node);
        SK_LOG(&puma_log, kLogDebug, "Added %s to alivelist", text_of(p.node).c_str());
    } else {
        SK_LOG(&puma_log, kLogInfo, "One node will not participate in push job");
        puma_deleteNode(p.crid, key);
        SK_LOG(&puma_log, kLogInfo, "We don't have enough nodes - lets add another one");
    }
    // The totals span all copies and are used only for the log line.
    int nodes = 0;
    int64_t space = 0;
    for (const PumaNodeRow& r : puma_nodeRows(p.crid)) {
        if (!participating(r)) continue;
        ++nodes;
        space += r.megabytes;
    }
    SK_LOG(&puma_log, kLogInfo, "We have currently %i nodes with %i Mb space", nodes,
           static_cast<int>(space));
    puma_recruit(job);
}

// For each copy, writes a to-do row for every slice, sending each slice either to every
// participant of the copy or to one participant with room left. Each copy thus receives the whole
// content.
bool puma_allocateSlices(PushJob* job) {
    const std::string& crid = job->crid;
    std::map<int, int64_t> sizes;
    {
        std::string key = crid;
        List<TableRow>* rows = table_selectWhere(
            puma_tables().slice,
            [](const TableRow* row, void* arg) {
                return static_cast<int>(std::strcmp(tableRow_text(row, 0),
                                                    static_cast<std::string*>(arg)->c_str()) == 0);
            },
            &key);
        // A null selection is treated as a failed allocation.
        if (rows == nullptr) return false;
        for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next)
            sizes[tableRow_int(n->item, 1)] = tableRow_int64(n->item, 2);
        list_destroy(rows);
    }
    struct Part {
        PumaNodeRow row;
        int64_t remaining;
    };
    std::map<int, std::vector<Part>> copies;
    for (const PumaNodeRow& r : puma_nodeRows(crid))
        if (participating(r)) copies[r.copy].push_back({r, int64_t{r.megabytes} * kMiB});

    Table* t = puma_tables().nodeSlice;
    // Deducts the slice from the participant's budget and records it as to-do for that node.
    auto allocate = [&](Part& p, int slice, int64_t size) {
        p.remaining -= size;
        return table_insertOrReplace(t, crid.c_str(), slice, p.row.key.data(), p.row.nodeId.c_str(),
                                     kPumaSliceToDo) == 0;
    };
    for (auto& [copy, parts] : copies) {
        // `turn` persists across the slices of one copy. With three participants, if p0 takes a
        // slice, the next slice is offered to p1 first.
        std::size_t turn = 0;
        for (const auto& [slice, size] : sizes) {
            // Slices below `kPumaSlicesToAll`, and every slice of a local push, go to every
            // participant regardless of space. `remaining` can therefore go negative, which the
            // log clamps to 0.
            if (slice < kPumaSlicesToAll || job->remoteInitiated == 0) {
                for (Part& p : parts)
                    if (!allocate(p, slice, size)) return false;
                continue;
            }
            SK_LOG(&puma_log, kLogDebug, "Only some nodes should have slice %i", slice);
            bool placed = false;
            // Each participant is tried at most once per slice.
            for (std::size_t tried = 0; tried < parts.size() && !placed; ++tried) {
                Part& p = parts[turn++ % parts.size()];
                if (p.remaining >= size) {
                    if (!allocate(p, slice, size)) return false;
                    placed = true;
                    continue;
                }
                SK_LOG(&puma_log, kLogDebug, "Node %s does not have enough space to store slice %i",
                       p.row.nodeId.c_str(), slice);
                // "Needed" rounds up to whole MiB, so a 1.5 MiB slice shows as 2.
                SK_LOG(&puma_log, kLogDebug, "%lli needed, %lli available",
                       static_cast<long long>((size + kMiB - 1) / kMiB),
                       static_cast<long long>(std::max<int64_t>(p.remaining, 0) / kMiB));
            }
            // A slice that fits no participant fails the whole allocation, and the table is not
            // saved.
            if (!placed) {
                SK_LOG(&puma_log, kLogErr,
                       "Error - no nodes with enough space found to store slice %i", slice);
                return false;
            }
        }
    }
    puma_save(t);
    SK_LOG(&puma_log, kLogDebug, "Returning PUMA_RESULT_OK");
    return true;
}

// `startsPending` counts the requests that went out. A participant whose request cannot be sent is
// dropped instead of counted.
void puma_sendDownloadStarts(PushJob* job) {
    job->startsPending = 0;
    for (const PumaNodeRow& r : puma_nodeRows(job->crid)) {
        sk_nodeid_t node{};
        // Rows whose stored node id text does not parse are skipped: neither counted nor dropped.
        if (!participating(r) || !node_of_text(r.nodeId, &node)) continue;
        if (send_download_start(job->crid, node, 0)) {
            ++job->startsPending;
        } else {
            SK_LOG(&puma_log, kLogErr, "Cluster download start request failed");
            drop_participant(job, node);
        }
    }
    // All node rows are checked here, not only participating ones.
    if (puma_nodeRows(job->crid).empty()) {
        puma_fail(job);
        return;
    }
    // If nothing went out but rows remain, the stage is advanced at once, because no answer would
    // ever advance it.
    if (job->startsPending == 0) puma_changeState(job, PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);
}

void puma_onDownloadStartAnswer(sk_handle_t request, std::span<const uint8_t> payload) {
    auto it = pending().find(request);
    if (it == pending().end() || it->second.kind != RequestKind::kDownloadStart) return;
    const PendingRequest p = it->second;
    const auto crid = pushWire_getCrid(payload);
    // On a CRID mismatch the entry stays in `pending()`.
    if (!crid || *crid != p.crid) {
        SK_LOG(&puma_log, kLogWarning,
               "CRID received from message is not equal to CRID in connection params");
        return;
    }
    pending().erase(it);
    PushJob* job = puma_job(p.crid);
    // Also ignores answers that arrive after the state has moved on or after the count has reached
    // zero. The entry is already erased.
    if (job == nullptr ||
        current_state(job) != PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST ||
        job->startsPending <= 0) {
        SK_LOG(&puma_log, kLogWarning, "CLUSTER_DOWNLOAD_START_RESPONSE not expected - ignored");
        return;
    }
    // The last outstanding answer moves the push to the slice stage.
    if (--job->startsPending == 0) puma_changeState(job, PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);
}

// Push-start answers only log. No job state changes, even for a negative status.
void puma_onPushStartAnswer(sk_handle_t request, std::span<const uint8_t> payload) {
    auto it = pending().find(request);
    if (it == pending().end() || it->second.kind != RequestKind::kPushStart) return;
    // Erased before parsing, so even a malformed answer is not retried.
    pending().erase(it);
    const auto crid = pushWire_getCrid(payload);
    // The status is read from the bytes after the first `CRIDSIZE` bytes. A payload of `CRIDSIZE`
    // bytes or fewer counts as malformed.
    const auto status = payload.size() > static_cast<std::size_t>(CRIDSIZE)
                            ? pushWire_parseNumber(std::string_view(
                                  reinterpret_cast<const char*>(payload.data()) + CRIDSIZE,
                                  payload.size() - CRIDSIZE))
                            : std::nullopt;
    if (!crid || !status) {
        SK_LOG(&puma_log, kLogWarning, "Malformed PUSH_START_RESPONSE");
        return;
    }
    SK_LOG(&puma_log, kLogNotice, "Push start response received for crid: %s with status %i",
           crid->c_str(), static_cast<int>(*status));
    if (*status < 0)
        SK_LOG(&puma_log, kLogErr, "PUSH START failed with status %i", static_cast<int>(*status));
}

// Shared failure path for sending errors and wrong-typed responses. A request is resent while
// `tries < kPumaRequestRetries`, carrying `tries + 1`.
void puma_onRequestFailed(sk_handle_t request, int reason) {
    auto it = pending().find(request);
    if (it == pending().end()) return;
    const PendingRequest p = it->second;
    pending().erase(it);
    const int next = p.tries + 1;
    switch (p.kind) {
        case RequestKind::kFeedCluster: {
            PushJob* job = puma_job(p.crid);
            // If the node row is already gone, for example because its copy was removed, there is
            // nothing to retry.
            if (job == nullptr || !puma_nodeRow(p.crid, puma_nodeKey(p.node))) return;
            if (p.tries < kPumaRequestRetries) {
                SK_LOG(&puma_log, kLogWarning, "Error %i, retry %i", reason, next);
                if (send_feed_request(job, p.node, p.copy, next)) return;
            } else {
                SK_LOG(&puma_log, kLogWarning, "No answer for feed cluster request for %i tries",
                       next);
            }
            // Reached when retries are exhausted or the resend could not be sent. Deleting the
            // node lets `puma_recruit` ask the next candidate.
            puma_deleteNode(p.crid, puma_nodeKey(p.node));
            puma_recruit(job);
            return;
        }
        case RequestKind::kDownloadStart: {
            PushJob* job = puma_job(p.crid);
            if (job == nullptr) return;
            if (p.tries < kPumaRequestRetries) {
                SK_LOG(&puma_log, kLogWarning, "Error %i, resend %i", reason, next);
                if (send_download_start(p.crid, p.node, next)) return;
            }
            SK_LOG(&puma_log, kLogErr, "Cluster download start request failed");
            drop_participant(job, p.node);
            // Losing the last participant fails the push.
            if (puma_nodeRows(p.crid).empty()) {
                puma_fail(job);
                return;
            }
            // One answer fewer to wait for. The state advances only if the job is still in the
            // download-start stage.
            if (--job->startsPending <= 0 &&
                current_state(job) == PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST)
                puma_changeState(job, PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);
            return;
        }
        // No job state is touched. Only retries and logs happen.
        case RequestKind::kPushStart:
            SK_LOG(&puma_log, kLogWarning, "PUSH START failed");
            if (p.tries < kPumaRequestRetries &&
                send_push_start(p.crid, p.node, p.nodesToUse, next))
                return;
            SK_LOG(&puma_log, kLogErr,
                   "Something went wrong when trying to start push on buddy servers");
            return;
    }
}

// Push-start requests for the CRID are kept, so their answers and failures still reach the
// handlers.
void puma_forgetRequests(const std::string& crid) {
    std::erase_if(pending(), [&](const auto& e) {
        return e.second.kind != RequestKind::kPushStart && e.second.crid == crid;
    });
}

void puma_sendPushStart(const std::string& crid, const sk_nodeid_t& node, int nodesToUse) {
    if (!send_push_start(crid, node, nodesToUse, 0))
        SK_LOG(&puma_log, kLogErr,
               "Something went wrong when trying to start push on buddy servers");
}

// Fails the push when no node row is left in either late stage. In the slice stage it completes
// once no slice row of the CRID is still to-do.
void puma_checkCompletion(PushJob* job) {
    const int state = current_state(job);
    if (state != PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST &&
        state != PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS)
        return;
    if (puma_nodeRows(job->crid).empty()) {
        SK_LOG(&puma_log, kLogErr, "No participant left for crid %s", job->crid.c_str());
        puma_fail(job);
        return;
    }
    if (state != PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS) return;
    if (puma_countSliceRows(job->crid, nullptr, kPumaSliceToDo) > 0) return;
    SK_LOG(&puma_log, kLogNotice, "All slices has been downloaded for crid: %s", job->crid.c_str());
    puma_changeState(job, PUMA_CRID_STATE_COMPLETED);
}

// Drops every entry without touching connections. Later responses to those requests are ignored by
// `on_response`.
void puma_clearRequestsForTest() { pending().clear(); }
