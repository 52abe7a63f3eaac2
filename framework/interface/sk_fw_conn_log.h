// The `sk_conn` log handle, shared by sockets, bandwidth accounting, messages and connections.
#pragma once

#include "falcrin_net/log/log_client.h"

namespace sk::fw {

// Registered by the message and connection inits (sk_log_initLog(conn_log(), "sk_conn")).
sk_log_info* conn_log();

}  // namespace sk::fw
