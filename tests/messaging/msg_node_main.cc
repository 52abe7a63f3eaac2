// A node with the messaging framework only, for black-box tests and benchmarks of the wire
// protocol. It runs the real work loop; its command line says what to do once it is up:
//
//   sk_msg_node -c USER_CONFIG [-q]                 serve: answer requests until SIGTERM
//                                                   (-q: no PEER lines)
//   sk_msg_node -c USER_CONFIG -t NODEID_TEXT [-o TIMEOUT_MS] TYPE:PAYLOAD ...
//                                                   connect, send the requests, print the answers
//
// Served request types: "T1" echoes its payload in a "T2"; "T0" is never answered; "T3" answers
// with a payload of as many bytes as its payload's decimal number says.
// Lines on standard output: "NODEID <own id>", "PEER <id>" (served side, per request),
// "RESPONSE <n> <type> <size> <payload prefix>", "LOGIN <peer id>", "ERROR <n> <reason>".
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/interface/sk_fw_inet.h"
#include "framework/interface/sk_fw_interface.h"
#include "framework/timer/timer.h"

namespace {

struct Request {
    std::string type;
    std::string payload;
};

std::vector<Request> g_requests;
std::string g_target_text;
int g_timeout_ms = 0;
int g_resolved = 0;
bool g_login_printed = false;
bool g_quiet = false;

std::string id_text(const sk_nodeid_t& id) {
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_b2a(&id, text) != NODEID_SUCCESS) return "INVALID";
    return text;
}

void resolved() {
    if (++g_resolved == static_cast<int>(g_requests.size())) sk_fw_fatalStop();
}

int index_of(sk_handle_t msg) {
    const uint8_t* p = sk_fw_message_getPayload(msg);
    return p == nullptr ? -1 : static_cast<int>(p[0]) - 1;
}

void on_response(sk_handle_t resp, sk_handle_t conn) {
    if (!g_login_printed) {
        sk_nodeid_t peer{};
        sk_fw_connection_getPeerNodeId(conn, &peer);
        std::printf("LOGIN %s\n", id_text(peer).c_str());
        g_login_printed = true;
    }
    const int n = index_of(sk_fw_message_getRequest(resp));
    const int size = sk_fw_message_getPayloadSize(resp);
    std::string prefix(reinterpret_cast<const char*>(sk_fw_message_getPayload(resp)),
                       static_cast<size_t>(size < 32 ? size : 32));
    std::printf("RESPONSE %d %s %d %s\n", n, sk_fw_message_getType(resp), size, prefix.c_str());
    std::fflush(stdout);
    resolved();
}

void on_error(sk_handle_t msg, sk_handle_t, int reason) {
    std::printf("ERROR %d %d\n", index_of(msg), reason);
    std::fflush(stdout);
    resolved();
}

void print_peer(sk_handle_t conn) {
    if (g_quiet) return;
    sk_nodeid_t peer{};
    sk_fw_connection_getPeerNodeId(conn, &peer);
    std::printf("PEER %s\n", id_text(peer).c_str());
    std::fflush(stdout);
}

void echo(sk_handle_t msg, sk_handle_t conn) {
    print_peer(conn);
    const sk_handle_t r = sk_fw_message_create("T2", sk_fw_message_getPayload(msg),
                                               sk_fw_message_getPayloadSize(msg), nullptr, nullptr);
    sk_fw_connection_sendMessage(conn, r);
}

void swallow(sk_handle_t, sk_handle_t conn) { print_peer(conn); }

void sized(sk_handle_t msg, sk_handle_t conn) {
    // Byte 0 is the client's request index.
    // One filled buffer serves every answer, as a plain TCP server would keep its data ready.
    static const std::vector<char> kFill(65536, 'z');
    const int size = std::atoi(reinterpret_cast<const char*>(sk_fw_message_getPayload(msg)) + 1);
    const int n = size < 0 ? 0 : std::min(size, static_cast<int>(kFill.size()));
    const sk_handle_t r = sk_fw_message_create("T4", kFill.data(), n, nullptr, nullptr);
    sk_fw_connection_sendMessage(conn, r);
}

// Client side: the requests carry their index in the first byte so answers can be matched.
void start_client() {
    sk_nodeid_t target{};
    if (sk_nodeid_a2b(g_target_text.c_str(), &target) != NODEID_SUCCESS) {
        std::printf("BADTARGET\n");
        sk_fw_fatalStop();
        return;
    }
    const sk_handle_t conn = sk_fw_connection_create(&target, nullptr);
    if (conn == kInvalidHandle) {
        std::printf("NOCONNECTION\n");
        sk_fw_fatalStop();
        return;
    }
    if (g_timeout_ms > 0) sk_fw_connection_setTimeout(conn, g_timeout_ms);
    for (size_t i = 0; i < g_requests.size(); ++i) {
        std::string payload(1, static_cast<char>(i + 1));
        payload += g_requests[i].payload;
        const sk_handle_t m =
            sk_fw_message_create(g_requests[i].type.c_str(), payload.data(),
                                 static_cast<int>(payload.size()), on_response, on_error);
        sk_fw_connection_sendMessage(conn, m);
    }
}

void on_term(int) { sk_runFlag = 0; }

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-c" && i + 1 < argc) {
            config = argv[++i];
        } else if (a == "-t" && i + 1 < argc) {
            g_target_text = argv[++i];
        } else if (a == "-q") {
            g_quiet = true;
        } else if (a == "-o" && i + 1 < argc) {
            g_timeout_ms = std::atoi(argv[++i]);
        } else {
            const size_t colon = a.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "usage: see the comment at the top of msg_node_main.cc\n");
                return 2;
            }
            g_requests.push_back({a.substr(0, colon), a.substr(colon + 1)});
        }
    }
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);

    skcTime_init();
    if (!config.empty()) configFile_setUserPath(config);
    if (configFile_init() != 0) return 3;
    S_log_init();
    bool changed = false;
    if (sk_nodeid_init(&changed) != NODEID_SUCCESS) return 4;
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    sk_nodeid_set_global_ip(&own, ntohl(sk_fw_inet_bindAddress()));
    sk_nodeid_set_nodeid(&own);

    sk_fw_timer_init_function();
    if (sk_fw_connection_init_function() != 0) return 5;
    sk_fw_message_init_function();
    sk_fw_bandwidth_init_function();
    sk_fw_setRequestHandler("T1", echo);
    sk_fw_setRequestHandler("T0", swallow);
    sk_fw_setRequestHandler("T3", sized);

    sk_nodeid_get_nodeid(&own);
    std::printf("NODEID %s\n", id_text(own).c_str());
    std::fflush(stdout);

    if (!g_target_text.empty()) sk_fw_interface_setStartupCheck(start_client);
    sk_runFlag = 1;
    const int result = workLoop();
    sk_fw_connection_stop_function();
    sk_fw_message_stop_function();
    sk_fw_bandwidth_stop_function();
    sk_fw_timer_stop_function();
    return result;
}
