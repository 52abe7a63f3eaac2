// The log handle of the utility modules (configuration, lists, hash tables, CRID helpers).
#pragma once

#include "falcrin_net/log/log_client.h"

// Registered by S_log_init; until then only level-0 lines pass it.
sk_log_info* sk_util_log();
