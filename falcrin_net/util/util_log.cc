/*
 * Returns one log handle shared by the whole process.
 */
#include "falcrin_net/util/util_log.h"

sk_log_info* sk_util_log() {
    static sk_log_info handle;
    return &handle;
}
