/*
 * Keeps every message in a process-wide table, handing out handles from a counter. Callers receive
 * shared_ptr copies of records, so a record outlives a concurrent destroy for as long as a caller
 * holds it. The C API creates records by copying a payload; message_adopt takes over a buffer it
 * is given. A second table maps each two-character type to its request handler. kRules gives each
 * listed request type its name and the shortest payload its handler can use. While a response
 * handler runs, the response handle maps to its request so sk_fw_message_getRequest can find it.
 * Init and stop clear the messages but keep the handlers.
 */
#include "framework/connection/message.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/connection/message_internal.h"
#include "framework/connection/server_proof.h"
#include "portability/pt_thread.h"

namespace sk::fw {

namespace {

// The first character is the low byte and the second the high, so "D8" becomes 0x44 | 0x38 << 8 =
// 0x3844.
uint16_t type_key(const char* type) {
    return static_cast<uint16_t>(static_cast<uint8_t>(type[0]) | static_cast<uint8_t>(type[1])
                                                                     << 8);
}

class MessageTable {
  public:
    // The counter is pre-incremented and never reset, even by clear(), so the first handle is 1
    // and no handle repeats in a process. request_count_ counts records created with a response
    // handler; it only grows.
    sk_handle_t insert(std::shared_ptr<MessageRecord> rec) {
        sk::pt::MutexLock lock(mutex_);
        rec->handle = ++counter_;
        if (rec->response_handler != nullptr) ++request_count_;
        const sk_handle_t h = rec->handle;
        records_.emplace(h, std::move(rec));
        return h;
    }

    std::shared_ptr<MessageRecord> find(sk_handle_t h) {
        sk::pt::MutexLock lock(mutex_);
        auto it = records_.find(h);
        return it == records_.end() ? nullptr : it->second;
    }

    void erase(sk_handle_t h) {
        // Declared before the lock, so it is destroyed after the lock is released, and the
        // record's payload is freed without the mutex held.
        std::shared_ptr<MessageRecord> victim;  // freed outside the lock
        sk::pt::MutexLock lock(mutex_);
        auto it = records_.find(h);
        if (it == records_.end()) return;
        victim = std::move(it->second);
        records_.erase(it);
    }

    void clear() {
        // Like victim in erase: the swapped-out records are destroyed after the lock is released.
        // The counter and request_count_ are kept.
        std::unordered_map<sk_handle_t, std::shared_ptr<MessageRecord>> old;
        sk::pt::MutexLock lock(mutex_);
        old.swap(records_);
        answering_.clear();
    }

    void set_answering(sk_handle_t response, sk_handle_t request) {
        sk::pt::MutexLock lock(mutex_);
        // kInvalidHandle as the request removes the response's entry instead of storing it.
        if (request == kInvalidHandle)
            answering_.erase(response);
        else
            answering_[response] = request;
    }

    sk_handle_t answering(sk_handle_t response) {
        sk::pt::MutexLock lock(mutex_);
        auto it = answering_.find(response);
        // An entry whose request record has already been erased yields kInvalidHandle.
        if (it == answering_.end() || !records_.contains(it->second)) return kInvalidHandle;
        return it->second;
    }

    uint64_t request_count() {
        sk::pt::MutexLock lock(mutex_);
        return request_count_;
    }

  private:
    sk::pt::Mutex mutex_;
    sk_handle_t counter_ GUARDED_BY(mutex_) = 0;
    uint64_t request_count_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<sk_handle_t, std::shared_ptr<MessageRecord>> records_ GUARDED_BY(mutex_);
    // Response -> request while the response's handler runs.
    std::unordered_map<sk_handle_t, sk_handle_t> answering_ GUARDED_BY(mutex_);
};

// Wire sizes the table's minimums are made of (the owning modules define the fields).
constexpr int kSliceDigits = 5;
constexpr int kOffsetDigits = 10;
constexpr int kLengthDigits = 5;
constexpr int kCridAndSlice = CRIDSIZE + kSliceDigits;                       // 141
constexpr int kFeedRequest = kCridAndSlice + kOffsetDigits + kLengthDigits;  // 156

// Every request type and its response are specified together; the minimum is the shortest
// payload the type's handler can do anything with.
constexpr MessageRule kRules[] = {
    {"D8", "LOGIN_REQUEST", NODEID_SIZE, false, false},
    {"01", "PING_REQUEST", 0, false, false},
    {"18", "ALIVE_LIST_REQUEST", 0, false, false},
    {"B1", "BANDWIDTH_MEASURE_REQUEST", 0, false, false},
    {"BD", "INIT_REQUEST", NODEID_SIZE, false, false},
    {"BA", "DISCOVERY_REQUEST", 0, false, false},
    {"67", "CHECK_ROUTE_REQUEST", 0, false, false},
    {"62", "INDEX_FILE_REQUEST", CRIDSIZE, false, false},
    {"41", "TRACKING_FILE_REQUEST", CRIDSIZE, false, false},
    {"61", "FILE_FEED_REQUEST", kFeedRequest, false, false},
    {"6T", "LIMITED_FILE_FEED_REQUEST", kFeedRequest, false, false},
    {"B2", "FILE_CHECK_REQUEST", CRIDSIZE, false, false},
    {"G3", "STORAGE_CHECK_SLICE_REQ", kCridAndSlice, false, false},
    {"76", "UPDATE_TRACKING_REQUEST", CRIDSIZE, false, false},
    {"87", "UPDATE_INDEX_REQUEST", CRIDSIZE, false, false},
    // CRID, the publish manager's node id, 5 digits of slices, 6 digits of MB.
    {"17", "FEED_CLUSTER_REQUEST", CRIDSIZE + NODEID_SIZE + 5 + 6, true, false},
    {"DC", "CLUSTER_DOWNLOAD_START_REQUEST", CRIDSIZE, true, false},
    {"02", "FILE_PUSHING_CHECK_REQUEST", kCridAndSlice, false, false},
    {"75", "FILE_PUSHING_FEED_REQUEST", kFeedRequest, false, false},
    {"BE", "CLUSTER_DOWNLOAD_UPDATE_REQUEST", kCridAndSlice, false, false},
    // Without the node count after the CRID the publish manager still answers "bad argument".
    {"83", "PUSH_START_REQUEST", CRIDSIZE, true, false},
    {"74", "GET_BLACKLIST_REQUEST", 0, false, false},
    {"77", "DO_BLACKLIST_REQUEST", CRIDSIZE, true, false},
    {"G1", "MEDIATED_SETUP", NODEID_SIZE, false, true},
    {kServerProofType, "SERVER_PROOF", static_cast<int>(proof_layout::kSize), false, true},
};
constexpr MessageRule kUnlisted = {"", "unlisted request", 0, false, false};

// A linear scan that compares only the first two characters of type.
const MessageRule* find_rule(const char* type) {
    for (const MessageRule& r : kRules)
        if (r.type[0] == type[0] && r.type[1] == type[1]) return &r;
    return nullptr;
}

class HandlerTable {
  public:
    // A later call for the same type replaces the handler. Setting nullptr leaves an entry that
    // get() reports as nullptr, the same as no entry.
    void set(const char* type, sk_fw_request_handler_t handler) {
        sk::pt::MutexLock lock(mutex_);
        handlers_[type_key(type)] = handler;
    }
    sk_fw_request_handler_t get(const char* type) {
        sk::pt::MutexLock lock(mutex_);
        auto it = handlers_.find(type_key(type));
        return it == handlers_.end() ? nullptr : it->second;
    }

  private:
    sk::pt::Mutex mutex_;
    std::unordered_map<uint16_t, sk_fw_request_handler_t> handlers_ GUARDED_BY(mutex_);
};

// Function-local statics are built on first use, and C++ makes that first construction
// thread-safe.
MessageTable& table() {
    static MessageTable t;
    return t;
}

HandlerTable& handlers() {
    static HandlerTable t;
    return t;
}

void out_of_memory() {
    SK_LOG(conn_log(), kLogEmerg, "calloc returned an error: out of memory!");
    sk_fw_fatalStop();
}

}  // namespace

const MessageRule& message_rule(const char* type) {
    // Null, empty and unlisted types all fall back to kUnlisted, so the returned reference is
    // always to a static rule.
    const MessageRule* r = type != nullptr && type[0] != '\0' ? find_rule(type) : nullptr;
    return r != nullptr ? *r : kUnlisted;
}

std::span<const MessageRule> message_rules() { return kRules; }

MessageEntry message_entry(const char* type) {
    if (type == nullptr || type[0] == '\0') return {nullptr, &kUnlisted};
    // The handler may be nullptr even when the type has a rule.
    return {handlers().get(type), &message_rule(type)};
}

// Takes over the buffer without copying it and without the size checks of sk_fw_message_create. No
// response handler is set, so request_count does not grow.
sk_handle_t message_adopt(MessageType type, std::unique_ptr<uint8_t[]> payload, int size) {
    try {
        auto rec = std::make_shared<MessageRecord>();
        rec->type[0] = type[0];
        rec->type[1] = type[1];
        rec->payload = std::move(payload);
        rec->size = size;
        return table().insert(std::move(rec));
    } catch (const std::bad_alloc&) {
        out_of_memory();
        return kInvalidHandle;
    }
}

std::shared_ptr<const MessageRecord> message_lookup(sk_handle_t msg) { return table().find(msg); }

void message_callErrorHandler(sk_handle_t msg, sk_handle_t conn, int close_reason) {
    auto rec = table().find(msg);
    // rec is a local copy of the shared_ptr, so the record stays alive even if the error handler
    // destroys msg.
    if (rec && rec->error_handler != nullptr) rec->error_handler(msg, conn, close_reason);
}

}  // namespace sk::fw

using sk::fw::conn_log;
using sk::fw::table;

int sk_fw_message_init_function() {
    sk_log_initLog(conn_log(), "sk_conn");
    SK_LOG(conn_log(), kLogInfo, "Initializing messages");
    // Only the message table is cleared; request handlers set earlier stay.
    table().clear();
    return 0;
}

sk_handle_t sk_fw_message_create(const char* type, const void* payload, int size,
                                 sk_fw_response_handler_t response_handler,
                                 sk_fw_error_handler_t error_handler) {
    if (type == nullptr || type[0] == '\0') return kInvalidHandle;
    SK_LOG(conn_log(), kLogInfo, "Entering sk_fw_message_create (type: %c%c, payloadSize: %d)",
           type[0], type[1], size);
    // Sizes from 0 to kMessageMaxPayload inclusive are accepted.
    if (size < 0) {
        SK_LOG(conn_log(), kLogErr, "can not create message with payload size < 0");
        return kInvalidHandle;
    }
    if (size > kMessageMaxPayload) {
        SK_LOG(conn_log(), kLogErr, "can not create message with payload size > %d",
               kMessageMaxPayload);
        return kInvalidHandle;
    }
    sk_handle_t h = kInvalidHandle;
    try {
        auto rec = std::make_shared<sk::fw::MessageRecord>();
        rec->type[0] = type[0];
        rec->type[1] = type[1];
        // One byte more than the payload holds the zero written below; a size of 0 gives a
        // one-byte buffer holding just that zero.
        rec->payload.reset(new uint8_t[static_cast<size_t>(size) + 1]);
        // The copy is skipped when payload is null.
        if (size > 0 && payload != nullptr) std::memcpy(rec->payload.get(), payload, size);
        rec->payload[size] = 0;
        rec->size = size;
        rec->response_handler = response_handler;
        rec->error_handler = error_handler;
        h = table().insert(std::move(rec));
    } catch (const std::bad_alloc&) {
        sk::fw::out_of_memory();
        return kInvalidHandle;
    }
    SK_LOG(conn_log(), kLogDebug,
           "Leaving sk_fw_message_create (type: %c%c, payloadSize: %d, msg: %lld)", type[0],
           type[1], size, static_cast<long long>(h));
    return h;
}

void sk_fw_message_destroy(sk_handle_t msg) {
    SK_LOG(conn_log(), kLogDebug, "Entering sk_fw_message_destroy (msg: %lld)",
           static_cast<long long>(msg));
    table().erase(msg);
}

const char* sk_fw_message_getType(sk_handle_t msg) {
    SK_LOG(conn_log(), kLogDebug, "Entering sk_fw_message_getType (msg: %lld)",
           static_cast<long long>(msg));
    auto rec = table().find(msg);
    return rec ? rec->type : nullptr;
}

const uint8_t* sk_fw_message_getPayload(sk_handle_t msg) {
    SK_LOG(conn_log(), kLogDebug, "Entering sk_fw_message_getPayload (msg: %lld)",
           static_cast<long long>(msg));
    auto rec = table().find(msg);
    return rec ? rec->payload.get() : nullptr;
}

int sk_fw_message_getPayloadSize(sk_handle_t msg) {
    SK_LOG(conn_log(), kLogDebug, "Entering sk_fw_message_getPayloadSize (msg: %lld)",
           static_cast<long long>(msg));
    auto rec = table().find(msg);
    return rec ? rec->size : -1;
}

int sk_fw_message_isValid(sk_handle_t msg) { return table().find(msg) ? 1 : 0; }

int sk_fw_message_responseHandler(sk_handle_t request, sk_handle_t response, sk_handle_t conn) {
    SK_LOG(conn_log(), kLogDebug,
           "Entering sk_fw_message_responseHandler (msg: %lld, response: %lld, conn: %lld)",
           static_cast<long long>(request), static_cast<long long>(response),
           static_cast<long long>(conn));
    auto rec = table().find(request);
    // An unknown request gives −1. A known one gives 0 whether or not it has a response handler.
    if (!rec) return -1;
    if (rec->response_handler != nullptr) {
        // The mapping exists only while the handler runs. rec keeps the request alive even if the
        // handler destroys it, though getRequest then reports kInvalidHandle.
        table().set_answering(response, request);
        rec->response_handler(response, conn);
        table().set_answering(response, kInvalidHandle);
    }
    return 0;
}

// Valid only inside the response handler, and only while the request record still exists.
sk_handle_t sk_fw_message_getRequest(sk_handle_t response) { return table().answering(response); }

void sk_fw_setRequestHandler(const char* type, sk_fw_request_handler_t handler) {
    if (type == nullptr || type[0] == '\0') return;
    SK_LOG(conn_log(), kLogDebug, "Entering sk_fw_setRequestHandler (type: %c%c)", type[0],
           type[1]);
    sk::fw::handlers().set(type, handler);
    SK_LOG(conn_log(), kLogDebug, "Leaving sk_fw_setRequestHandler (type: %c%c)", type[0], type[1]);
}

sk_fw_request_handler_t sk_fw_getHandler(const char* type, sk_handle_t /*conn*/) {
    if (type == nullptr || type[0] == '\0') return nullptr;
    return sk::fw::handlers().get(type);
}

// A running total of requests created with a response handler; destroying messages does not lower
// it.
uint64_t sk_fw_message_requestCount() { return table().request_count(); }

int sk_fw_message_stop_function() {
    // Drops every message, as init does, and leaves the request handlers in place.
    table().clear();
    return 0;
}
