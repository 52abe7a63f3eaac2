// Test world of the publish manager and the blacklist: a content store and tables in a
// temporary directory, timers and messages, and a recording network seam.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/push/publishManager_net.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace sk::push_test {

// CRID used by the tests; passed to crid_payload it is NUL-padded to the 136-byte field.
inline const char* kCrid = "c-000004711-b000042-movie";

// A node id numbered `n`: its own box id and address 10.1.x.y.
inline sk_nodeid_t node(int n, int type = 0) {
    // Start from a created id of the wanted type, then overwrite the box id, address and port so
    // that each `n` yields a distinct node. Example: n = 999 gives box bytes 0x03, 0xE7 and
    // address 0x0a0103e7, that is 10.1.3.231. Only the low 16 bits of `n` reach the box id, and an
    // `n` above 65535 carries into the second octet of the address.
    sk_nodeid_t id{};
    sk_nodeid_create(&id, type, 7);
    sk_boxid_t box{};
    box.bytes[0] = static_cast<uint8_t>(n >> 8);
    box.bytes[1] = static_cast<uint8_t>(n);
    box.bytes[2] = 0x77;
    box.bytes[BOXID_SIZE - 1] = 0x03;
    sk_nodeid_set_boxid(&id, &box);
    sk_nodeid_set_global_ip(&id, 0x0a010000u + static_cast<uint32_t>(n));
    sk_nodeid_set_global_tcp_port(&id, 42042);
    return id;
}

// One request the seam was asked to send. `handle` is the value returned to the caller. The
// response and error handlers are stored with it, so a test can call them later.
struct Sent {
    sk_nodeid_t to;
    std::string type;
    std::vector<uint8_t> payload;
    sk_handle_t handle;
    sk_fw_response_handler_t onResponse;
    sk_fw_error_handler_t onError;
};

// One reply written on an incoming connection `conn`, with its two-character type.
struct Answer {
    sk_handle_t conn;
    std::string type;
    std::vector<uint8_t> payload;
};

// What the recording seam saw and what it tells.
struct NetRecord {
    // Every non-failing send, in call order.
    std::vector<Sent> sent;
    std::vector<Answer> answers;
    // Lists returned by the node-list entry: `buddies` for order 10, `regular` for any other
    // order.
    std::vector<sk_nodeid_t> regular;
    std::vector<sk_nodeid_t> buddies;
    std::map<sk_handle_t, sk_nodeid_t> peers;  // connection -> node that logged in
    // Returned for every connection handle by the is-server entry.
    bool peerIsServer = true;
    // When set, sends return kInvalidHandle and record nothing.
    bool failSends = false;
    std::vector<sk_nodeid_t> noted;
    // Next handle handed out by a send. It starts at 1000, so it stays apart from small connection
    // ids such as deliver's default 1.
    sk_handle_t next = 1000;
};

// A function-local static, so every test in the process shares one record; World::SetUp resets it.
inline NetRecord& net() {
    static NetRecord r;
    return r;
}

// The seam's entries in PushNet order: send, answer, is-server, peer lookup, node list by order,
// note a node. Message types are copied as exactly two characters, the width of the codes.
inline const PushNet kRecordingNet = {
    [](const sk_nodeid_t& to, const char* type, std::span<const uint8_t> payload,
       sk_fw_response_handler_t on_response, sk_fw_error_handler_t on_error) -> sk_handle_t {
        // A failed send leaves `next` unchanged.
        if (net().failSends) return kInvalidHandle;
        const sk_handle_t h = net().next++;
        net().sent.push_back(
            {to, std::string(type, 2), {payload.begin(), payload.end()}, h, on_response, on_error});
        return h;
    },
    [](sk_handle_t conn, const char* type, std::span<const uint8_t> payload) {
        // Always reports success (0).
        net().answers.push_back({conn, std::string(type, 2), {payload.begin(), payload.end()}});
        return 0;
    },
    [](sk_handle_t) { return net().peerIsServer; },
    [](sk_handle_t conn, sk_nodeid_t* out) {
        // Only connections registered in `peers` resolve; any other leaves `*out` untouched and
        // returns false.
        auto it = net().peers.find(conn);
        if (it == net().peers.end()) return false;
        *out = it->second;
        return true;
    },
    [](int order) { return order == 10 ? net().buddies : net().regular; },
    [](const sk_nodeid_t& n) { net().noted.push_back(n); },
};

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The CRID field followed by `rest`.
inline std::vector<uint8_t> crid_payload(const std::string& crid, const std::string& rest = "") {
    // Resizing to 136 bytes NUL-pads a short CRID and cuts a longer one, so `rest` always starts
    // at byte 136.
    std::vector<uint8_t> p(crid.begin(), crid.end());
    p.resize(136, 0);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// Delivers a request of `type` on connection `conn` to `handler`.
inline void deliver(void (*handler)(sk_handle_t, sk_handle_t), const char* type,
                    const std::vector<uint8_t>& payload, sk_handle_t conn = 1) {
    // The message is built without handlers. If creation fails, ASSERT_NE returns from this
    // function, so the handler is never called and nothing is destroyed.
    const sk_handle_t msg = sk_fw_message_create(
        type, payload.data(), static_cast<int>(payload.size()), nullptr, nullptr);
    ASSERT_NE(msg, kInvalidHandle);
    handler(msg, conn);
    sk_fw_message_destroy(msg);
}

// A content store, the tables' database, timers and messages under a fresh temporary directory;
// the own node is node 999 of the configured type.
class World : public ::testing::Test {
  protected:
    // The pid plus a per-process counter gives each test its own directory, and remove_all clears
    // leftovers. Configuration must be loaded before storage initialises. The own node id is set
    // before timers and messages start, and the recording net is installed last, after `net()` is
    // reset.
    void SetUp() override {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("sk_push_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(root_);
        const std::string doc =
            "<config><sk_storage><root final=\"0\">" + root_.string() +
            "</root><dbroot final=\"0\">" + root_.string() +
            "/db</dbroot><size final=\"0\">200</size><sizePUSH final=\"0\">0.5</sizePUSH>"
            "</sk_storage><sk_nodeid><nodeType final=\"0\">" +
            std::to_string(own_type()) +
            "</nodeType></sk_nodeid><sk_push><nodesPerCopy>3</nodesPerCopy>"
            "<maxCopiesCount>20</maxCopiesCount><maxOngoingPushJobs>2</maxOngoingPushJobs>" +
            extra_push_config() + "</sk_push></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
        ASSERT_EQ(sk_storage_init_function(), 0);
        own_ = node(999, own_type());
        sk_nodeid_set_nodeid(&own_);
        sk_fw_timer_init_function();
        sk_fw_message_init_function();
        net() = NetRecord{};
        push_setNetForTest(&kRecordingNet);
    }
    // Undoes SetUp in reverse order, starting with the net seam.
    void TearDown() override {
        push_setNetForTest(nullptr);
        sk_fw_message_stop_function();
        sk_fw_timer_stop_function();
        sk_storage_stop_function();
        sk_nodeid_forget();
        configFile_reset();
        std::filesystem::remove_all(root_);
    }
    // Override hooks: the own node's type, and extra elements placed inside `<sk_push>`.
    virtual int own_type() { return 0; }
    virtual std::string extra_push_config() { return ""; }

    // Runs the timers that are due now (zero-delay state changes), a few rounds.
    void run() {
        // Eight polls. A chain of zero-delay steps longer than eight needs another call.
        for (int i = 0; i < 8; ++i) sk_fw_timer_poll();
    }

    // Stores a complete content of `slices` slices (the info slice included) whose content
    // slices carry `payload` bytes each.
    void store_content(const std::string& crid, int slices, uint32_t payload,
                       uint32_t ratio = 100) {
        // Slice 0 is the info slice, built last from the header digests and payload sizes of
        // slices 1..slices-1. Slice s is filled with byte value s. Example: slices = 3 stores the
        // info slice, then two content slices of `payload` bytes each.
        InfoSliceInput in;
        in.ratio = ratio;
        std::vector<std::vector<uint8_t>> files;
        for (int s = 1; s < slices; ++s) {
            std::vector<uint8_t> data(payload, static_cast<uint8_t>(s));
            files.push_back(sliceWriter_makeSlice(data));
            // Digest of the fixed-size header only, the same span sliceLayout_verifyHeader checks.
            in.header_digests.push_back(sliceLayout_md5({files.back().data(), kSliceHeaderSize}));
            in.payload_sizes.push_back(payload);
        }
        files.insert(files.begin(), sliceWriter_makeInfoSlice(in));
        for (int s = 0; s < slices; ++s) {
            const auto& f = files[static_cast<std::size_t>(s)];
            // Each slice is created with its full size and written whole at offset 0 in the PULL
            // class.
            ASSERT_EQ(sk_storage_create(crid.c_str(), s, SK_STORAGE_CLASS_PULL,
                                        static_cast<int>(f.size()), 0),
                      0);
            ASSERT_EQ(sk_storage_store(crid.c_str(), s, 0, static_cast<int>(f.size()), f.data()),
                      0);
        }
    }

    // Recorded sends whose two-character type equals `type`, in send order.
    std::vector<Sent> sent_of(const std::string& type) const {
        std::vector<Sent> out;
        for (const Sent& s : net().sent)
            if (s.type == type) out.push_back(s);
        return out;
    }

    std::filesystem::path root_;
    sk_nodeid_t own_{};
};

}  // namespace sk::push_test
