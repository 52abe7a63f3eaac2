/*
 * Hands out the one process-wide log handle, built on first call.
 */
#include "falcrin_net/log/util_log.h"

sk_log_info* sk_util_log() {
    static sk_log_info handle;
    return &handle;
}
