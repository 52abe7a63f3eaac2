// The push module's entries: the publish manager, the participant and the blacklist, set up,
// started and stopped together.
#include "falcrin_net/push/sk_push.h"

#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"

namespace {
// Log handle shared by the module entries; sk_push_init_function sets it up.
sk_log_info log_handle;
}  // namespace

// All three parts are initialised even when an earlier one fails. The result is -1 if any failed.
// The start function is registered either way.
int sk_push_init_function() {
    sk_log_initLog(&log_handle, "sk_push");
    int rc = 0;
    if (sk_push_initPublishManager() != 0) {
        SK_LOG(&log_handle, kLogErr, "Error initialising the publish manager");
        rc = -1;
    }
    if (sk_push_initParticipant() != 0) {
        SK_LOG(&log_handle, kLogErr, "Error initialising the push participant");
        rc = -1;
    }
    if (sk_push_initBlacklist() != 0) {
        SK_LOG(&log_handle, kLogErr, "Error initialising the blacklist");
        rc = -1;
    }
    sk_fw_registerStartFunction(sk_push_start_function);
    return rc;
}

// All three parts are started regardless of earlier failures; any failure makes the result -1.
int sk_push_start_function() {
    int rc = 0;
    if (sk_push_startPublishManager() != 0) rc = -1;
    if (sk_push_startParticipant() != 0) rc = -1;
    if (sk_push_startBlacklist() != 0) rc = -1;
    return rc;
}

int sk_push_stop_function() {
    // Only an RN-type node stops the publish manager. The participant and blacklist are always
    // stopped, and the result is always 0.
    if (sk_nodeid_get_nodetype(nullptr) == NODEID_NODE_TYPE_RN)
        sk_push_stopPublishManager();
    else
        SK_LOG(&log_handle, kLogInfo, "does not run publicist!");
    sk_push_stopParticipant();
    sk_push_stopBlacklist();
    return 0;
}
