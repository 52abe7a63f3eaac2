// UPDATE_INDEX_REQUEST and UPDATE_TRACKING_REQUEST: whom they go to, their sending with spacing
// and retries, and the answers to them from other nodes.
//
// Senders run on any thread (the read API closes a stream on the HTTP service's thread);
// the timers, answers and errors run on the work loop. The pending sends are guarded by one
// mutex; the work on index and tracking files by balancing's work mutex (sk_balance.cc).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/storage/sk_storage_contents.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace sk::balance {

namespace {

// Installed by the pull's init (sk_balance_setPullingQuery).
constinit std::atomic<sk_balance_pulling_fn> g_pulling{nullptr};

// One request to one node: the receiver, the message type, the payload (CRID field followed by the
// file text) and how many more resends an error may still trigger.
struct Outgoing {
    sk_nodeid_t nid;
    std::string type;
    std::vector<uint8_t> payload;
    int retries;
};

// A request's handle sits in `timers` while it waits for its delay and in `requests` once sent. It
// leaves `requests` on an answer, an error or `dropPending`.
struct Pending {
    sk::pt::Mutex mutex;
    std::map<sk_handle_t, Outgoing> timers GUARDED_BY(mutex);    // waiting for their one-shot timer
    std::map<sk_handle_t, Outgoing> requests GUARDED_BY(mutex);  // sent, waiting for an answer
};
// Function-local static, so the maps and mutex exist before the first sender or callback on any
// thread uses them.
Pending& pending() {
    static Pending p;
    return p;
}

// Returns "?" when the node id cannot be converted, so log lines never get an unterminated buffer.
std::string nid_text(const sk_nodeid_t& nid) {
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_b2a(&nid, text) != NODEID_SUCCESS) return "?";
    return text;
}

// Only entries flagged present count. A null index or a missing entry gives false.
bool in_index(const indexfile* index, const sk_nodeid_t& nid) {
    const indexEntry* e = index != nullptr ? indexfile_getEntry(index, &nid) : nullptr;
    return e != nullptr && (e->flags & kIndexEntryPresent) != 0;
}

// Compares by node key instead of raw bytes, the same key the tracking file uses for lookups.
bool same_node(const sk_nodeid_t& a, const sk_nodeid_t& b) {
    return nodekey_of(a) == nodekey_of(b);
}

void S_onResponse(sk_handle_t response, sk_handle_t conn);
void S_onError(sk_handle_t msg, sk_handle_t conn, int reason);

// A failed connection or message creation only logs and drops the request. Resends happen only
// through `S_onError`, and that needs a message that was actually sent.
void send_now(Outgoing o) {
    const sk_handle_t conn = sk_fw_connection_create(&o.nid, nullptr);
    if (conn == kInvalidHandle) {
        SK_LOG(log(), kLogInfo, "unable to connect to %s, request dropped",
               nid_text(o.nid).c_str());
        return;
    }
    const sk_handle_t msg =
        sk_fw_message_create(o.type.c_str(), o.payload.data(), static_cast<int>(o.payload.size()),
                             S_onResponse, S_onError);
    if (msg == kInvalidHandle) {
        SK_LOG(log(), kLogErr, "unable to create message %s", o.type.c_str());
        sk_fw_connection_destroy(conn);
        return;
    }
    Pending& p = pending();
    {
        // Recorded before the send: the answer may arrive on the loop thread at once.
        sk::pt::MutexLock lock(p.mutex);
        p.requests.emplace(msg, std::move(o));
    }
    // If the send fails at once, the entry is removed again, so no answer or error is expected and
    // no retry follows.
    if (sk_fw_connection_sendMessage(conn, msg) != 0) {
        sk::pt::MutexLock lock(p.mutex);
        p.requests.erase(msg);
    }
}

// Runs when a scheduled send's one-shot timer fires. A handle missing from `timers` (for example
// after `dropPending`) is ignored. `send_now` locks the same mutex, so the send happens after this
// scope releases it.
void S_onTimer(uint64_t handle, void*) {
    Pending& p = pending();
    Outgoing o;
    {
        sk::pt::MutexLock lock(p.mutex);
        auto it = p.timers.find(handle);
        if (it == p.timers.end()) return;
        o = std::move(it->second);
        p.timers.erase(it);
    }
    sk_fw_timer_destroy(handle);
    send_now(std::move(o));
}

void schedule(Outgoing o, int delay_ms) {
    // The entry is stored before `sk_fw_timer_start`, so `S_onTimer` always finds it, even for a
    // very short delay.
    const sk_handle_t timer = sk_fw_timer_create(delay_ms, S_onTimer, nullptr, 0);
    if (timer == kInvalidHandle) {
        SK_LOG(log(), kLogErr, "Failed creating timer");
        return;
    }
    Pending& p = pending();
    {
        sk::pt::MutexLock lock(p.mutex);
        p.timers.emplace(timer, std::move(o));
    }
    sk_fw_timer_start(timer);
}

// An answer ends the request: its entry is removed and its remaining retries are discarded. The
// connection is destroyed even when the request is no longer recorded.
void S_onResponse(sk_handle_t response, sk_handle_t conn) {
    const sk_handle_t request = sk_fw_message_getRequest(response);
    Pending& p = pending();
    std::optional<Outgoing> o;
    {
        sk::pt::MutexLock lock(p.mutex);
        auto it = p.requests.find(request);
        if (it != p.requests.end()) {
            o = std::move(it->second);
            p.requests.erase(it);
        }
    }
    if (o) SK_LOG(log(), kLogDebug, "response from : %s", nid_text(o->nid).c_str());
    sk_fw_connection_destroy(conn);
}

// Retries count down. With `kBalanceRetries` of 2, a request is sent once and resent at most
// twice, each resend `kBalanceResendDelayMs` after the error. Errors for unrecorded messages, such
// as after `dropPending`, trigger nothing.
void S_onError(sk_handle_t msg, sk_handle_t, int reason) {
    Pending& p = pending();
    Outgoing o;
    {
        sk::pt::MutexLock lock(p.mutex);
        auto it = p.requests.find(msg);
        if (it == p.requests.end()) return;
        o = std::move(it->second);
        p.requests.erase(it);
    }
    SK_LOG(log(), kLogInfo, "error from : %s, code: %d", nid_text(o.nid).c_str(), reason);
    if (o.retries <= 0) return;
    --o.retries;
    SK_LOG(log(), kLogInfo, "will resend %d", o.retries);
    schedule(std::move(o), kBalanceResendDelayMs);
}

// The payload is a CRID field of `CRIDSIZE` bytes, then `length` bytes of text. For `length` 10 it
// has `CRIDSIZE`+10 bytes. A negative length yields only the CRID field, and a null CRID is
// written as empty.
std::vector<uint8_t> make_payload(const char* crid, const char* text, int length) {
    std::vector<uint8_t> payload(static_cast<std::size_t>(CRIDSIZE) +
                                 static_cast<std::size_t>(std::max(length, 0)));
    wireField_putCrid(std::span(payload), crid == nullptr ? "" : crid);
    if (length > 0) std::memcpy(payload.data() + CRIDSIZE, text, static_cast<std::size_t>(length));
    return payload;
}

bool own_id(sk_nodeid_t* own) {
    if (sk_nodeid_get_nodeid(own) == NODEID_SUCCESS) return true;
    SK_LOG(log(), kLogErr, "Unable to get own node id");
    return false;
}

// Answers carry no payload and register no callbacks. A failure is only logged.
void send_response(sk_handle_t conn, const char* type) {
    const sk_handle_t msg = sk_fw_message_create(type, nullptr, 0, nullptr, nullptr);
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(conn, msg) != 0)
        SK_LOG(log(), kLogErr, "sk_fw_connection_sendMessage() failed");
}

// The CRID and the text after it, or nothing (logged) for a wrong type or a short payload.
struct Update {
    std::string crid;
    const char* text;
    int length;
};
std::optional<Update> read_update(sk_handle_t msg, const char* type) {
    const char* got = sk_fw_message_getType(msg);
    // Only the first two characters of the type are compared.
    if (got == nullptr || std::strncmp(got, type, 2) != 0) {
        SK_LOG(log(), kLogErr, "message type does not match");
        return std::nullopt;
    }
    const uint8_t* payload = sk_fw_message_getPayload(msg);
    const int size = sk_fw_message_getPayloadSize(msg);
    // A null payload or negative size is treated like a payload too short to hold a CRID. An empty
    // CRID is rejected as well.
    const auto field = payload == nullptr || size < 0
                           ? std::nullopt
                           : wireField_getCrid(std::span(payload, static_cast<std::size_t>(size)));
    if (!field || field->empty()) {
        SK_LOG(log(), kLogErr, "message size to small");
        return std::nullopt;
    }
    // `text` points into the message's own payload, so it is valid only while `msg` is. Its length
    // is the payload size minus `CRIDSIZE`.
    return Update{std::string(*field), reinterpret_cast<const char*>(payload) + CRIDSIZE,
                  size - CRIDSIZE};
}

// True when at least one node line has a '1' in its availability. A missing file gives false.
bool holds_something(const trackingFile* f) {
    return f != nullptr && trackingFile_countNodesWithSlices(f) > 0;
}

// --- Contents whose updates are kept

// The contents other nodes asked this node about, the latest first, at most `cap` of them.
class AskedContents {
  public:
    // Keeps a list ordered by recency plus a map from CRID to list position. Noting a known CRID
    // moves it to the front. With cap 2, noting A, B, C leaves C, B. With cap 0, nothing stays
    // remembered.
    void note(const std::string& crid, std::size_t cap) {
        sk::pt::MutexLock lock(mutex_);
        if (auto it = where_.find(crid); it != where_.end()) order_.erase(it->second);
        order_.push_front(crid);
        where_[crid] = order_.begin();
        while (order_.size() > cap) {
            where_.erase(order_.back());
            order_.pop_back();
        }
    }
    bool contains(const std::string& crid) {
        sk::pt::MutexLock lock(mutex_);
        return where_.count(crid) != 0;
    }
    void clear() {
        sk::pt::MutexLock lock(mutex_);
        order_.clear();
        where_.clear();
    }

  private:
    sk::pt::Mutex mutex_;
    std::list<std::string> order_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::list<std::string>::iterator> where_ GUARDED_BY(mutex_);
};
AskedContents& asked() {
    static AskedContents a;
    return a;
}

sk_log_limit g_refused_log;
sk_log_limit g_room_log;

enum class Held { kNothing, kIndexOnly, kSlices };
// Lists the stored files of a content. Any file with a slice number of 0 or more means slices are
// held, and the scan stops there. Only files with negative slice numbers give `kIndexOnly`, and no
// files give `kNothing`.
Held held(const std::string& crid) {
    List<sFileInfo>* dir = sk_storage_getDir(crid.c_str());
    if (dir == nullptr) return Held::kNothing;
    Held h = Held::kNothing;
    for (ListNode<sFileInfo>* n = dir->head; n != nullptr && h != Held::kSlices; n = n->next)
        h = n->item->slice >= 0 ? Held::kSlices : Held::kIndexOnly;
    list_destroy(dir);
    return h;
}

// Removes the least recently used contents held with nothing but index and tracking files until
// one more fits under `limit`. False when none may be held.
bool make_index_only_room(const std::string& coming, int limit) REQUIRES(workMutex()) {
    // The incoming CRID is excluded from the count, so an update for content already held
    // index-only never evicts itself.
    if (limit <= 0) return false;
    std::vector<StoredContent> index_only;
    for (StoredContent& c : sk_storage_listContents())
        if (c.files > 0 && c.files == c.specialFiles && c.crid != coming)
            index_only.push_back(std::move(c));
    // Below the limit, nothing is removed.
    if (static_cast<int>(index_only.size()) < limit) return true;
    std::sort(index_only.begin(), index_only.end(),
              [](const StoredContent& a, const StoredContent& b) { return a.lastUse < b.lastUse; });
    // Oldest `lastUse` first. With limit 5 and 7 index-only contents, 3 are removed, leaving 4 so
    // the incoming one makes 5. The logged CRID is the oldest removed.
    const std::size_t drop = index_only.size() - static_cast<std::size_t>(limit) + 1;
    if (g_room_log.hit())
        SK_LOG(log(), kLogErr,
               "%d contents are held with only index and tracking files "
               "(sk_balance/max_index_only_contents): %s and older ones make room for %s; "
               "further cases are not logged",
               static_cast<int>(index_only.size()), index_only.front().crid.c_str(),
               coming.c_str());
    for (std::size_t i = 0; i < drop; ++i) sk_storage_removeContent(index_only[i].crid.c_str());
    return true;
}

}  // namespace

// Content that has files of any kind, or that the installed pull query reports, is always kept.
// Only otherwise does a recent question about it allow keeping it, possibly by evicting other
// index-only contents.
bool keepUpdateOf(const std::string& crid) {
    const sk_balance_pulling_fn pulling = g_pulling.load();
    if (held(crid) != Held::kNothing || (pulling != nullptr && pulling(crid))) return true;
    if (asked().contains(crid) && make_index_only_room(crid, settings().maxIndexOnlyContents))
        return true;
    if (g_refused_log.hit())
        SK_LOG(log(), kLogErr,
               "Update of %s not kept: this node neither stores, pulls nor was asked about it "
               "(or sk_balance/max_index_only_contents is 0); further cases are not logged",
               crid.c_str());
    return false;
}

// After this, updates for contents held by nothing and not pulled are refused until they are asked
// about again.
void forgetAsked() { asked().clear(); }

// --- Receiver plans

std::vector<Send> planIndexReceivers(const indexfile* stored, const sk_nodeid_t& own, int limit) {
    // Every present index entry except this node comes first, regardless of `limit`, spaced
    // `kBalanceSendSpacingMs` apart from 0. Example: two entries get delays 0 and S. The closest
    // regular nodes then continue at 2S, 3S and so on.
    std::vector<Send> plan;
    int delay = 0;
    if (stored != nullptr) {
        for (const auto& e : stored->entries) {
            if ((e->flags & kIndexEntryPresent) == 0 || same_node(e->nid, own)) continue;
            plan.push_back({e->nid, delay});
            delay += kBalanceSendSpacingMs;
        }
    }
    // `limit` caps only the nodes added after the index entries: closeness-ordered nodes first,
    // then buddies.
    int left = limit;
    for (const sk_nodeid_t& nid : directory().regularByCloseness()) {
        if (left <= 0) break;
        if (same_node(nid, own) || in_index(stored, nid)) continue;
        plan.push_back({nid, delay});
        delay += kBalanceSendSpacingMs;
        --left;
    }
    // Buddies get delay 0, so `dispatch` sends them immediately. They are not checked against this
    // node or the index.
    for (const sk_nodeid_t& nid : directory().buddies()) {
        if (left <= 0) break;
        SK_LOG(log(), kLogDebug, "case 3");
        plan.push_back({nid, 0});
        --left;
    }
    return plan;
}

std::vector<Send> planTrackingReceivers(const indexfile* stored, const sk_nodeid_t& own,
                                        int limit) {
    // Unlike the index plan, `limit` caps the whole plan, index entries included. Without a stored
    // index, only closeness-ordered regular nodes are chosen.
    std::vector<Send> plan;
    int delay = 0;
    auto add = [&](const sk_nodeid_t& nid) {
        plan.push_back({nid, delay});
        delay += kBalanceSendSpacingMs;
    };
    if (stored == nullptr) {
        SK_LOG(log(), kLogWarning, "indexfile is NULL");
    } else {
        for (const auto& e : stored->entries) {
            if (static_cast<int>(plan.size()) >= limit) return plan;
            if ((e->flags & kIndexEntryPresent) == 0 || same_node(e->nid, own)) continue;
            SK_LOG(log(), kLogDebug, "case 1");
            add(e->nid);
        }
    }
    for (const sk_nodeid_t& nid : directory().regularByCloseness()) {
        if (static_cast<int>(plan.size()) >= limit) break;
        if (same_node(nid, own)) continue;
        if (in_index(stored, nid)) {
            SK_LOG(log(), kLogDebug, "BAD NODE");
            continue;
        }
        SK_LOG(log(), kLogDebug, "case 2");
        SK_LOG(log(), kLogDebug, "will send UPDATE_TRACKING_REQUEST to: %s", nid_text(nid).c_str());
        add(nid);
    }
    return plan;
}

// Each receiver gets its own copy of the payload and a full retry count. A delay of 0 sends on the
// calling thread at once, and any other delay goes through a timer.
void dispatch(const std::vector<Send>& plan, const char* type, std::vector<uint8_t> payload) {
    for (const Send& s : plan) {
        Outgoing o{s.nid, type, payload, kBalanceRetries};
        if (s.delayMs > 0)
            schedule(std::move(o), s.delayMs);
        else
            send_now(std::move(o));
    }
}

// Counts requests still waiting for their timer plus those sent and not yet answered or failed.
int pendingSends() {
    Pending& p = pending();
    sk::pt::MutexLock lock(p.mutex);
    return static_cast<int>(p.timers.size() + p.requests.size());
}

// Timers are swapped out under the lock and destroyed after it is released. Clearing `requests`
// makes later answers and errors for those messages find nothing, so no resend follows.
void dropPending() {
    Pending& p = pending();
    std::map<sk_handle_t, Outgoing> timers;
    {
        sk::pt::MutexLock lock(p.mutex);
        timers.swap(p.timers);
        p.requests.clear();
    }
    for (const auto& [timer, o] : timers) sk_fw_timer_destroy(timer);
}

// Returns -1 without sending when the file produced no text or this node's id is unknown. The
// index stored on disk decides the receivers when it exists, and `fallback` is used only
// otherwise.
int announce(const char* crid, const char* text, int length, const char* type,
             const indexfile* fallback, PlanFn plan_for, int limit) {
    sk_nodeid_t own{};
    if (text == nullptr || !own_id(&own)) return -1;
    std::vector<uint8_t> payload = make_payload(crid, text, length);
    IndexFilePtr stored(indexfile_load(crid));
    dispatch(plan_for(stored ? stored.get() : fallback, own, limit), type, std::move(payload));
    return 0;
}

}  // namespace sk::balance

using namespace sk::balance;

// --- Senders

int sk_balance_sendUpdateIndexRequest(indexfile* index) {
    // The given index is also the fallback receiver list when none is stored yet. The return value
    // is only about preparing the sends, not about their delivery.
    if (index == nullptr) {
        SK_LOG(log(), kLogErr, "indexfile is NULL");
        return -1;
    }
    int length = 0;
    const char* text = indexfile_getAscii(index, &length);
    return announce(index->crid, text, length, kMsgUpdateIndexRequest, index, planIndexReceivers,
                    settings().maxRnUpdateIndexReceivers);
}

int sk_balance_sendUpdateTrackingRequest(trackingFile* tracking) {
    if (tracking == nullptr) {
        SK_LOG(log(), kLogErr, "trackingfile is NULL");
        return -1;
    }
    int length = 0;
    const char* text = trackingFile_getAscii(tracking, &length);
    // Tracking updates have no fallback index, so without a stored index only closeness-chosen
    // nodes receive them.
    return announce(tracking->crid, text, length, kMsgUpdateTrackingRequest, nullptr,
                    planTrackingReceivers, settings().maxRnUpdateTrackingReceivers);
}

// Stored atomically because `keepUpdateOf` reads it on other threads.
void sk_balance_setPullingQuery(sk_balance_pulling_fn fn) { sk::balance::g_pulling.store(fn); }

// --- Handlers

void sk_balance_noteAsked(const char* crid) {
    // An empty or null CRID is ignored. A negative remembered count acts as 0, which remembers
    // nothing.
    if (crid == nullptr || crid[0] == '\0') return;
    asked().note(crid, static_cast<std::size_t>(std::max(settings().askedContentsRemembered, 0)));
}

void sk_balance_handleUpdateIndexRequest(sk_handle_t msg, sk_handle_t conn) {
    auto update = read_update(msg, kMsgUpdateIndexRequest);
    if (!update) return;
    // The work mutex is held from parsing through saving, so no other balancing work sees the
    // index half-merged.
    sk::pt::MutexLock work(workMutex());
    indexfile* received =
        indexfile_parse(update->text, update->length, update->crid.c_str(), skcTime_nowSec());
    if (received == nullptr) {
        SK_LOG(log(), kLogWarning, "error in parsing update");
        return;
    }
    // A refused update is still answered, so the sender records a response instead of an error and
    // does not resend.
    if (!keepUpdateOf(update->crid)) {
        indexfile_destroy(received);
        send_response(conn, kMsgUpdateIndexResponse);
        return;
    }
    IndexFilePtr index(indexfile_load(update->crid.c_str()));
    if (!index) {
        indexfile_destroy(received);
        SK_LOG(log(), kLogErr, "error in loading index file");
        return;
    }
    // On a failed merge or save, no response is sent.
    if (indexfile_merge(index.get(), received) != 0) {
        SK_LOG(log(), kLogErr, "index file merge failed");
        return;
    }
    if (indexfile_save(index.get()) != 0) {
        SK_LOG(log(), kLogErr, "error in saving index file");
        return;
    }
    send_response(conn, kMsgUpdateIndexResponse);
}

void sk_balance_handleUpdateTrackingRequest(sk_handle_t msg, sk_handle_t conn) {
    auto update = read_update(msg, kMsgUpdateTrackingRequest);
    if (!update) return;
    sk::pt::MutexLock work(workMutex());
    const char* crid = update->crid.c_str();
    TrackingFilePtr received(
        trackingFile_parseNow(update->text, update->length, crid, nullptr, nullptr));
    if (!received) {
        SK_LOG(log(), kLogWarning, "error in parsing update");
        return;
    }
    if (!keepUpdateOf(update->crid)) {
        send_response(conn, kMsgUpdateTrackingResponse);
        return;
    }
    TrackingFilePtr local(trackingFile_load(crid, nullptr, nullptr));
    // Measured before merging, so the comparison after saving shows whether the merge changed
    // "some node holds slices" for this content.
    const bool held_before = holds_something(local.get());
    // Without a local file, the received one is saved as is.
    if (!local) {
        local = std::move(received);
    } else if (trackingFile_merge(local.get(), received.release()) != 0) {
        SK_LOG(log(), kLogErr, "tracking file merge failed");
        return;
    }
    if (trackingFile_save(local.get()) != 0) {
        SK_LOG(log(), kLogErr, "error in saving tracking file");
        return;
    }
    send_response(conn, kMsgUpdateTrackingResponse);
    const bool held_after = holds_something(local.get());
    // Only a change between no holders and some holders touches the index. Then this node is added
    // to the index (holders appeared) or removed from it (none are left), the index is saved and
    // announced with `sk_balance_sendUpdateIndexRequest`.
    if (held_before == held_after) return;
    sk_nodeid_t own{};
    IndexFilePtr index(indexfile_load(crid));
    if (!index || !own_id(&own)) return;
    const int64_t now = skcTime_nowSec();
    if (held_after)
        indexfile_add(&own, index.get(), now);
    else
        indexfile_remove(&own, index.get(), now);
    if (indexfile_save(index.get()) != 0) {
        SK_LOG(log(), kLogErr, "error in saving index file");
        return;
    }
    sk_balance_sendUpdateIndexRequest(index.get());
}
