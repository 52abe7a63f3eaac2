// skyrel-server: the node modules in the buddy-server (BS) or super-server (SS) role.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/push/publishManager_control.h"
#include "falcrin_net/util/configfile.h"
#include "framework/sk_main.h"
#include "portability/pt_file.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitBadRole = 3;

constexpr const char kHelp[] = R"(usage: skyrel-server [-c FILE] [-D FILE] [--help] [--version]
       skyrel-server --control DBROOT publish CRID NODES_TO_USE
       skyrel-server --control DBROOT withdraw CRID

Runs the node modules in the server role that the deployment document names in
sk_nodeid/nodeType: 1 buddy server (BS), 2 super server (SS). A regular node (0) is
refused: that is falcrin's role.

  -c FILE   the user configuration (default: config.xml beside the executable)
  -D FILE   the deployment document that replaces the built-in one (network, roles,
            super server's node id, cluster sizes)
  --help    this text
  --version the version

Super server (SS)
  - Its identity is the super server's node id of the deployment document
    (sk_cc/superServer): that id's box id is taken as its own (its net id must match
    sk_nodeid/netId). It listens on sk_conn/bind_address, on the first free port of
    sk_conn/first_port_in_range..+number_of_ports_in_range; the configured node id must
    name that address and port so that the other nodes reach it.
  - It does no discovery and no init exchange: it is the authority the others introduce
    themselves to, and it reports status 4 once started.
  - It answers INIT_REQUEST "BD" with the requester's node id as it will be known: for a
    regular node the trust level becomes superServer/assignedTrustLevel (default 12, the
    level a regular node's id is created with); a server keeps its level and is entered
    in the alive list. Bytes 64-71 of the answer carry its clock (microseconds since
    1970, big-endian); bytes 60-63 and 72-75 are zero. A "BD" whose node id is not the
    node that logged in on the connection is refused and the connection closed.
  - Its alive list holds only servers: buddy servers that contact it ("BD", "18", "B1")
    and answer its pings. It answers "18" (empty payloads only, not from another SS)
    with its servers, buddy servers first.

Buddy server (BS)
  - Learns its public address by discovery against the super server, registers with
    "BD", then exchanges alive lists with the non-super rows of its list every cycle
    (period ramp of its trust level) and answers regular nodes' empty "18" requests with
    its whole list (pinging the requester); a payload from a regular node or any request
    from a super server is refused.

Proof of the role
  - Other nodes serve what only servers may send (withdrawals, pushes) only when the
    server proves its role on the connection: with its key DBROOT/server_key and a
    certificate of the network's operator DBROOT/server_cert over that key, its node
    type, net id and box id (made with skyrel-operator, see docs/operator.md). A renewed
    certificate is read at the next connection, without a restart. Without them the
    server runs, but to the others it is a regular node.

Operator entries (control socket)
  - A running server listens on DBROOT/control.sock (DBROOT: sk_storage/dbroot), an
    AF_UNIX socket of mode 0600 that only the server's own user (or root) may use.
  - "--control DBROOT publish CRID N" starts a publication of a content item the
    server holds completely: a local push of one copy to every buddy server of its
    alive list; each buddy server that has received every slice is then told to push
    the content into N percent (1-100) of the regular nodes of its own cluster.
  - "--control DBROOT withdraw CRID" sends DO_BLACKLIST_REQUEST for the CRID to every
    buddy server of the alive list; regular nodes delete the content within a minute.
  - The answer line is printed: "ok <n>" (exit status 0) or "error <reason>" (1).

Stops cleanly on SIGINT or SIGTERM.
)";

constexpr int kExitControlFailed = 1;

// The client side of the control socket: one line out, one line back.
int run_control(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "skyrel-server: --control DBROOT publish CRID N | withdraw CRID\n";
        return kExitUsage;
    }
    // With SIGPIPE ignored, a write to a server that closed the socket comes back as an error in
    // rc instead of ending this process.
    signal(SIGPIPE, SIG_IGN);  // a server that went away is reported, not fatal
    std::string line;
    // The words after DBROOT are joined by single spaces into one request line; for example
    // "skyrel-server --control /db publish ABC 50" gives argc 6 and the line "publish ABC 50".
    for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
    std::string answer;
    // The socket path is derived from DBROOT by the same call the server uses when it opens its
    // socket, so both sides use the same path.
    const int rc = pushControl_request(pushControl_socketPath(argv[2]), line, &answer);
    // The answer is printed even when the request failed, so the operator sees the server's "error
    // <reason>".
    std::cout << answer << "\n";
    // Exit status is 0 only if the exchange succeeded and the answer starts with "ok" (rfind at
    // position 0 is a prefix test); for example "error busy" gives 1.
    return rc == 0 && answer.rfind("ok", 0) == 0 ? 0 : kExitControlFailed;
}

// This handler only asks the framework to stop; sk_main then returns, and main closes the control
// socket.
void on_signal(int) { sk_fw_fatalStop(); }

// The super server takes the configured super server's identity: its node id file is seeded
// with that id, whose box id the node id start-up then keeps.
bool seed_super_server_identity() {
    std::string text, dbroot;
    // Both keys are required: the id to take over and the directory its node id file goes into.
    if (configFile_getString("sk_cc", "superServer", &text) != 0 ||
        configFile_getString("sk_storage", "dbroot", &dbroot) != 0) {
        std::cerr << "skyrel-server: sk_cc/superServer and sk_storage/dbroot must be set\n";
        return false;
    }
    sk_nodeid_t ss{};
    // The text must parse as a node id and carry the super server type; a buddy server's or
    // regular node's id is refused.
    if (sk_nodeid_a2b(text.c_str(), &ss) != NODEID_SUCCESS ||
        sk_nodeid_get_nodetype(&ss) != NODEID_NODE_TYPE_SS) {
        std::cerr << "skyrel-server: sk_cc/superServer is not a super server's node id\n";
        return false;
    }
    std::error_code ec;
    // This overload of create_directories does not throw, whether the directory already exists or
    // cannot be made.
    std::filesystem::create_directories(dbroot, ec);
    // The buffer holds ASCII_NODEID_SIZE characters plus one, zero-filled so the text b2a writes
    // is terminated.
    char out[ASCII_NODEID_SIZE + 1] = {};
    sk_nodeid_b2a(&ss, out);
    // The file is written atomically, so the node id start-up reads either the old file or the
    // whole new one; the write's result is the function's result.
    return sk::pt::write_file_atomic(dbroot + "/sk_nodeId", out);
}

}  // namespace

int main(int argc, char** argv) {
    // The --control check comes before the option loop, so the control operands are not rejected
    // as unknown arguments.
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0) return run_control(argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (a == "--version") {
            std::cout << "skyrel-server (Skyrel)\n";
            return 0;
        }
        // A -c or -D given as the last argument has no value and falls through to the
        // unknown-argument error; if a flag is repeated, the last one wins.
        if ((a == "-c" || a == "-D") && i + 1 < argc) {
            if (a == "-c") {
                configFile_setUserPath(argv[++i]);
            } else {
                configFile_setDeploymentPath(argv[++i]);
            }
            continue;
        }
        std::cerr << "skyrel-server: unknown argument " << a << "\n" << kHelp;
        return kExitUsage;
    }
    // Both -c and -D must already be applied when the configuration is loaded here.
    if (configFile_init() != 0) return kExitConfigFailed;
    // -1 matches neither role, so it is refused unless the lookup stores 1 or 2.
    int32_t type = -1;
    configFile_getInt("sk_nodeid", "nodeType", &type);
    if (type != NODEID_NODE_TYPE_BS && type != NODEID_NODE_TYPE_SS) {
        std::cerr << "skyrel-server: sk_nodeid/nodeType must be 1 (BS) or 2 (SS), not " << type
                  << "\n";
        return kExitBadRole;
    }
    // The seed file must be written before sk_main, which runs the node id start-up that reads it.
    if (type == NODEID_NODE_TYPE_SS && !seed_super_server_identity()) return kExitBadRole;

    // sa_flags stays zero, so SIGINT and SIGTERM both go to on_signal with no extra options.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The operator's entries; without them the server still runs.
    std::string dbroot;
    // The socket lives under sk_storage/dbroot, so the directory is created first.
    configFile_getString("sk_storage", "dbroot", &dbroot);
    std::error_code ec;
    std::filesystem::create_directories(dbroot, ec);
    std::string control_error;
    // A failed control socket is only reported; the server still runs, just without operator
    // entries.
    if (pushControl_startServer(pushControl_socketPath(dbroot), &control_error) != 0)
        std::cerr << "skyrel-server: no control socket: " << control_error << "\n";
    // The start function is registered before sk_main, which runs the framework.
    sk_fw_registerStartFunction(pushControl_loopReady);

    // This is set before sk_main because this program runs only the buddy and super server roles.
    sk_main_allowServerTypes(true);
    const int result = sk_main();
    // The control socket is closed only after sk_main has returned.
    pushControl_stopServer();
    return result;
}
