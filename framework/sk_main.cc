// The node's main function and its module chain.
//
// The start order, the start-function list and the stop chain are data: a module that joins the
// node adds its entry to the tables below, in the place its order demands.
#include "framework/sk_main.h"

#include <cstdlib>
#include <string>

#include "falcrin_net/api/sk_api_interface.h"
#include "falcrin_net/api/sk_api_thread.h"
#include "falcrin_net/api/sk_serverlog.h"
#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/cc/sk_cc.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/interface/sk_fw_interface.h"
#include "framework/nat/discovery.h"
#include "framework/nat/upnp.h"
#include "framework/sk_watchdog.h"
#include "framework/timer/timer.h"
#include "media_service/media_service.h"
#include "portability/pt_file.h"

namespace {

using ModuleFunction = int (*)();

struct ModuleStep {
    const char* name;
    ModuleFunction function;
};

// Framework inits (step 8), in order.
const ModuleStep kFrameworkInits[] = {
    {"sk_fw_timer_init_function", sk_fw_timer_init_function},
    {"sk_fw_connection_init_function", sk_fw_connection_init_function},
    {"sk_fw_message_init_function", sk_fw_message_init_function},
    {"sk_fw_discovery_init_function", sk_fw_discovery_init_function},
};

// Module inits after the store (step 10); their results are not tested.
const ModuleStep kModuleInits[] = {
    {"sk_cc_init_function", sk_cc_init_function},
    {"sk_pull_init_function", sk_pull_init_function},
    {"sk_api_init_function", sk_api_init_function},
    {"sk_push_init_function", sk_push_init_function},
    {"sk_balance_init_function", sk_balance_init_function},
    // The uptime reporter stays last.
    {"sk_serverlog_init_function", sk_serverlog_init_function},
};

// Stop chain (step 13): each runs only if all before it returned 0.
int sk_fw_stop_function() {
    sk_fw_connection_stop_function();
    sk_fw_message_stop_function();
    sk_fw_timer_stop_function();
    sk_fw_bandwidth_stop_function();
    // Only a regular node maps ports on its router.
    if (sk_nodeid_get_nodetype(nullptr) == NODEID_NODE_TYPE_RN) upnp_port_forward(0);
    sk_fw_discovery_reset();
    return 0;
}

const ModuleStep kStopChain[] = {
    {"sk_cc_stop_function", sk_cc_stop_function},
    {"sk_pull_stop_function", sk_pull_stop_function},
    {"sk_push_stop_function", sk_push_stop_function},
    // The HTTP service's readers reach the store: they end before it stops.
    {"sk_api_stop_function", sk_api_stop_function},
    // After the API: closing a stream still balances it.
    {"sk_balance_stop_function", sk_balance_stop_function},
    {"sk_serverlog_stop_function", sk_serverlog_stop_function},
    {"sk_storage_stop_function", sk_storage_stop_function},
    {"sk_fw_stop_function", sk_fw_stop_function},
};

bool g_allow_server_types = false;

std::string storage_dir(const char* key) {
    std::string dir;
    configFile_getString("sk_storage", key, &dir);
    return dir;
}

[[noreturn]] void fail_init(const char* message, int status) {
    SK_LOG(sk_log_global(), kLogEmerg, "%s", message);
    std::exit(status);
}

// The handler of the loop's first timer: a super server knows its identity from configuration
// and starts at once; every other node first learns its public address.
void startup_check() {
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    if (sk_nodeid_get_nodetype(&own) != NODEID_NODE_TYPE_SS) {
        sk_setSkyrelStatus(SKYREL_STATUS_NODEID_KNOWN);
        sk_setSkyrelStatus(SKYREL_STATUS_DISCOVERY_STARTED);
        // Discovery runs the start functions from its answer.
        sk_fw_doDiscovery();
        return;
    }
    sk_nodeid_set_global_ip(&own, 0);
    sk_nodeid_set_nodeid(&own);
    sk_nodeid_write();
    sk_fw_runStartFunctions();
}

}  // namespace

void sk_main_allowServerTypes(bool allow) { g_allow_server_types = allow; }

int sk_main() {
    sk_setSkyrelStatus(SKYREL_STATUS_INIT);
    skcTime_init();
    if (configFile_init() != 0) std::exit(kExitConfigFailed);
    sk::pt::make_dirs(storage_dir("dbroot"));
    S_log_init();
    sk::pt::make_dirs(storage_dir("root"));

    bool changed = false;
    if (sk_nodeid_init(&changed, g_allow_server_types) != NODEID_SUCCESS)
        fail_init("sk_nodeid_init() failed", kExitInitFailed);

    for (const ModuleStep& step : kFrameworkInits) step.function();
    sk_fw_bandwidth_init_function();
    sk_fw_registerStartFunction(sk_fw_bandwidth_start);
    if (sk_storage_init_function() != 0)
        fail_init("sk_storage_init_function() failed", kExitInitFailed);
    sk_fw_interface_setTurnHook(sk_fw_watchdogKick);
    sk_cc_setContactHook(sk_api_startStartupTimer);
    sk_api_thread_setService(sk_http_run);

    for (const ModuleStep& step : kModuleInits) step.function();
    SK_LOG(sk_log_global(), kLogNotice, "all module init functions called");

    sk_fw_interface_setStartupCheck(startup_check);
    sk_runFlag = 1;
    int result = workLoop();

    for (const ModuleStep& step : kStopChain) {
        const int rc = step.function();
        SK_LOG(sk_log_global(), kLogInfo, "%s returned %d", step.name, rc);
        if (rc != 0) {
            sk_runFlag = 0;
            break;
        }
    }
    // The list belongs to this run; a later run (tests) starts from an empty one.
    sk_fw_forgetStartFunctions();
    return result;
}
