// Every request handler of a node, fed what peers may send, through the message table; and the
// answers to what the node asks in turn.
//
// The node runs in this process as the node's main function sets it up (store with one complete
// content, overlay, pull, push, balancing), with the connection layer offline: no socket is
// opened, and the connections the node opens wait for this target to answer or refuse them, so
// nothing reaches a network. The node starts every input from the same state (its directories
// are restored from a snapshot taken after set-up), so that a finding replays alone.
//
// Input: one byte for the node's role (a regular node, a buddy server, or the deployment's super
// server: the handlers a node registers depend on it), then a sequence of records:
//   route  1 byte   a row of the message table (its type), or one of the actions after the last
//                   row (kTick, kAnswer, kRefuse, kPull)
//   peer   1 byte   who sends a message: a regular node, a proven buddy server, the deployment's
//                   super server (proven), or a regular node whose node id claims the super-
//                   server type; for an answer or a refusal: a row of the table, the type of
//                   the node's request it answers or refuses
//   size   2 bytes  big-endian payload size (cut to what is left)
//   payload
// A message goes through the table's checks (minimum payload, server only) and then to the
// handler that the node's modules registered for its type; answers stay queued on the peer's
// connection. The actions: the clock moves on by (first payload byte + 1) seconds and due
// timers run; the oldest waiting request of the node of that type is answered with the
// payload's first two bytes as type and the rest as payload, or its connection refused; the node
// starts a pull of the stored content (payload byte 0 even) or of one it lacks. At the end of
// the input the connections are torn down, which runs the error handlers of what is left.
//
// SK_FUZZ_LOG=1 in the environment writes the node's log (every module at DEBUG) to standard
// error, to follow what an input does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/cc/cc_test_support.h"
#include "falcrin_net/cc/sk_cc.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/connection_testing.h"
#include "framework/connection/message.h"
#include "framework/connection/message_internal.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/nat/discovery.h"
#include "framework/timer/timer.h"

namespace {

namespace fs = std::filesystem;

// The content the store holds: its CRID and four slices of 3000 bytes; and one it lacks.
constexpr char kCrid[] = "c-000000001-b000001-fuzz";
constexpr char kMissingCrid[] = "c-000000002-b000002-fuzz";
constexpr int kSlices = 4;
constexpr uint32_t kSlicePayload = 3000;

constexpr int64_t kClockStart = 1'700'000'000'000'000;

struct World {
    fs::path root;
    fs::path snapshot;
    std::vector<sk_nodeid_t> peers;
    std::vector<int> proven;
    // By role: the node's own id (the super server is the one the deployment names).
    sk_nodeid_t own[3]{};
    // The timers' clock, back at its start for every input.
    int64_t clock_us = kClockStart;
};

World& world() {
    static World w;
    return w;
}

int64_t fake_clock() { return world().clock_us; }

// Actions after the rows of the message table.
enum Action : size_t { kTick, kAnswer, kRefuse, kPull, kActions };

void on_slice_done(int, int, int64_t, int, int, void*) {}
void on_slice_failed(int, void*) {}
void on_pull_ready(int result) {
    if (result == 0)
        sk_pull_startPull(1, 0, kSlices, 0, kSlices, on_slice_done, on_slice_failed, nullptr);
}

void act(Action action, const char* request, std::span<const uint8_t> payload) {
    switch (action) {
        case kTick:
            world().clock_us += (payload.empty() ? 1 : payload[0] + 1) * int64_t{1'000'000};
            break;
        case kAnswer:
            if (payload.size() >= 2)
                sk::fw::testing::connection_answer(
                    request, {static_cast<char>(payload[0]), static_cast<char>(payload[1])},
                    payload.subspan(2));
            break;
        case kRefuse:
            sk::fw::testing::connection_refuse(request);
            break;
        case kPull:
            sk_pull_initPull(!payload.empty() && payload[0] % 2 == 1 ? kMissingCrid : kCrid,
                             on_pull_ready);
            break;
        case kActions:
            break;
    }
}

// The built-in document with the node's directories in the fuzzer's own, for a node of `type`.
std::string config_document(const fs::path& root, int type) {
    std::string doc = configFile_builtinDocument();
    auto set = [&doc](const std::string& key, const std::string& value) {
        const size_t a = doc.find("<" + key + " ");
        const size_t b = doc.find("</" + key + ">", a);
        if (a == std::string::npos || b == std::string::npos) std::abort();
        doc.replace(a, b - a, "<" + key + " final=\"1\">" + value);
    };
    set("root", (root / "store").string());
    set("dbroot", (root / "db").string());
    set("storageSize", "64");
    set("cacheSize", "32");
    set("nodeType", std::to_string(type));
    return doc;
}

// The user document: empty, or one that sets every module's log level to DEBUG when SK_FUZZ_LOG
// is set.
std::string log_document() {
    if (std::getenv("SK_FUZZ_LOG") == nullptr) return "<config></config>";
    std::string doc =
        "<config><log><consolelevel>DEBUG</consolelevel>"
        "<globallevel>DEBUG</globallevel></log>";
    for (const char* m : {"sk_conn", "sk_cc", "sk_pull", "sk_push", "sk_balance", "sk_storage",
                          "sk_discovery", "sk_util", "sk_timer"})
        doc += std::string("<") + m + "><loglevel>DEBUG</loglevel></" + m + ">";
    return doc + "</config>";
}

// The modules of a node of `type` in the order of the node's main function, and their start
// functions.
void start_node(int type) {
    if (configFile_initFromStrings(config_document(world().root / "node", type), log_document()) !=
        0)
        std::abort();
    sk_nodeid_set_nodeid(&world().own[type]);
    sk_fw_timer_init_function();
    if (sk::fw::testing::connection_init_offline() != 0) std::abort();
    sk_fw_message_init_function();
    sk_fw_discovery_init_function();
    sk_fw_bandwidth_init_function();
    sk_fw_registerStartFunction(sk_fw_bandwidth_start);
    if (sk_storage_init_function() != 0) std::abort();
    sk_cc_init_function();
    sk_pull_init_function();
    sk_push_init_function();
    sk_balance_init_function();
    sk_fw_runStartFunctions();
}

void stop_node() {
    sk_cc_stop_function();
    sk_pull_stop_function();
    sk_push_stop_function();
    sk_balance_stop_function();
    sk_storage_stop_function();
    sk_fw_connection_stop_function();
    sk_fw_message_stop_function();
    sk_fw_timer_stop_function();
    sk_fw_bandwidth_stop_function();
    sk_fw_discovery_reset();
    sk_fw_forgetStartFunctions();
}

void store_content() {
    InfoSliceInput info;
    std::vector<std::vector<uint8_t>> files(1);
    for (int s = 1; s <= kSlices; ++s) {
        std::vector<uint8_t> payload(kSlicePayload);
        for (size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(b * 7 + s);
        files.push_back(sliceWriter_makeSlice(payload));
        info.header_digests.push_back(
            sliceLayout_md5(std::span(files.back().data(), kSliceHeaderSize)));
        info.payload_sizes.push_back(kSlicePayload);
    }
    files[0] = sliceWriter_makeInfoSlice(info);
    for (int s = 0; s <= kSlices; ++s) {
        const auto& f = files[static_cast<size_t>(s)];
        if (sk_storage_create(kCrid, s, SK_STORAGE_CLASS_PUSH, static_cast<int>(f.size()), 0) !=
                SK_STORAGE_OK ||
            sk_storage_store(kCrid, s, 0, static_cast<int>(f.size()), f.data()) != SK_STORAGE_OK ||
            sk_storage_verifyChecksum(kCrid, s, 1, 1) != SK_STORAGE_OK)
            std::abort();
    }
}

void remove_root() {
    std::error_code ec;
    fs::remove_all(world().root, ec);
}

bool set_up() {
    World& w = world();
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    w.root = base / ("sk_handler_fuzz_" + std::to_string(::getpid()));
    w.snapshot = w.root / "snapshot";
    remove_root();
    fs::create_directories(w.root / "node" / "store");
    fs::create_directories(w.root / "node" / "db");
    std::atexit(remove_root);

    skcTime_init();
    if (configFile_initFromStrings(config_document(w.root / "node", NODEID_NODE_TYPE_RN),
                                   log_document()) != 0)
        return false;
    if (std::getenv("SK_FUZZ_LOG") != nullptr) S_log_init();
    sk_fw_timer_setClockForTest(fake_clock);

    std::string ss_text;
    sk_nodeid_t ss{};
    if (configFile_getString("sk_cc", "superServer", &ss_text) != 0 ||
        sk_nodeid_a2b(ss_text.c_str(), &ss) != NODEID_SUCCESS)
        return false;
    sk_nodeid_t claims_ss = sk_cc_test::make_node(NODEID_NODE_TYPE_SS, 5);
    w.peers = {sk_cc_test::make_node(NODEID_NODE_TYPE_RN, 2),
               sk_cc_test::make_node(NODEID_NODE_TYPE_BS, 3), ss, claims_ss};
    w.proven = {NODEID_NODE_TYPE_RN, NODEID_NODE_TYPE_BS, NODEID_NODE_TYPE_SS, NODEID_NODE_TYPE_RN};
    w.own[NODEID_NODE_TYPE_RN] = sk_cc_test::make_node(NODEID_NODE_TYPE_RN, 1);
    w.own[NODEID_NODE_TYPE_BS] = sk_cc_test::make_node(NODEID_NODE_TYPE_BS, 6);
    w.own[NODEID_NODE_TYPE_SS] = ss;

    start_node(NODEID_NODE_TYPE_RN);
    store_content();
    stop_node();
    fs::copy(w.root / "node", w.snapshot, fs::copy_options::recursive);
    return true;
}

void restore_directories() {
    World& w = world();
    fs::remove_all(w.root / "node");
    fs::copy(w.snapshot, w.root / "node", fs::copy_options::recursive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    if (!ready) std::abort();
    if (size == 0) return 0;
    World& w = world();
    restore_directories();
    w.clock_us = kClockStart;
    start_node(data[0] % 3);

    const std::span<const sk::fw::MessageRule> rules = sk::fw::message_rules();
    std::vector<sk_handle_t> conns(w.peers.size(), kInvalidHandle);
    size_t pos = 1;
    while (pos + 4 <= size) {
        const size_t route = data[pos] % (rules.size() + kActions);
        const uint8_t who = data[pos + 1];
        size_t n = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        n = std::min(n, size - pos);
        const std::span<const uint8_t> payload(data + pos, n);
        pos += n;
        if (route >= rules.size()) {
            act(static_cast<Action>(route - rules.size()), rules[who % rules.size()].type, payload);
        } else {
            const size_t peer = who % w.peers.size();
            if (conns[peer] == kInvalidHandle || sk_fw_connection_isValid(conns[peer]) != 1)
                conns[peer] =
                    sk::fw::testing::connection_adopt_logged_in(w.peers[peer], w.proven[peer]);
            const char* type = rules[route].type;
            sk::fw::testing::connection_receive(conns[peer], {type[0], type[1]}, payload);
        }
        // What the message or action left for the loop: timers due, tear-downs.
        sk_fw_timer_poll();
    }
    for (sk_handle_t c : conns)
        if (c != kInvalidHandle) sk_fw_connection_destroy(c);
    sk_fw_timer_poll();
    stop_node();
    return 0;
}
