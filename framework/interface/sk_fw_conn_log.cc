/*
 * Returns one handle shared by every caller: a function-local static created on the first call.
 */
#include "framework/interface/sk_fw_conn_log.h"

namespace sk::fw {

sk_log_info* conn_log() {
    static sk_log_info handle;
    return &handle;
}

}  // namespace sk::fw
