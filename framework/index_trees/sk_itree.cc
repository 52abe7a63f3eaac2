/*
 * Out-of-line logging for the index tree: it sets up the tree's log client and writes the lock,
 * unlock and allocation failures that the header's templates report. Each logger gets the handle
 * through sk_itree_log, which runs set_up_log only once, and checks sk_log_wouldLog before
 * formatting.
 */
#include "framework/index_trees/sk_itree.h"

#include <cstring>

namespace sk::itree_detail {

sk_log_info* set_up_log() {
    static sk_log_info handle;
    sk_log_initLog(&handle, "sk_itreeh");
    return &handle;
}

void log_lock_failure(int err) {
    sk_log_info* li = sk_itree_log();
    if (sk_log_wouldLog(li, kLogCrit)) {
        sk_log("LOCK", li, kLogCrit, __FILE__, __LINE__, "pthread_mutex_lock() failed: %s",
               std::strerror(err));
    }
}

void log_unlock_failure(int err) {
    sk_log_info* li = sk_itree_log();
    if (sk_log_wouldLog(li, kLogCrit)) {
        sk_log("UNLOCK", li, kLogCrit, __FILE__, __LINE__, "pthread_mutex_unlock() failed: %s",
               std::strerror(err));
    }
}

void log_alloc_failure() {
    sk_log_info* li = sk_itree_log();
    if (sk_log_wouldLog(li, kLogEmerg)) {
        sk_log("sk_itree", li, kLogEmerg, __FILE__, __LINE__, "malloc failed()");
    }
}

}  // namespace sk::itree_detail
