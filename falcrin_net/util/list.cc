#include "falcrin_net/util/list.h"

#include <cstring>

namespace sk::list_detail {

// The failing operation is named as the function of the line, so these lines read as if logged
// by the operation itself.

void log_null(const char* op) {
    sk_log_info* li = sk_util_log();
    if (sk_log_wouldLog(li, kLogErr)) {
        sk_log(op, li, kLogErr, __FILE__, __LINE__, "NULL object parameter");
    }
}

void log_lock_failure(const char* op, int err) {
    sk_log_info* li = sk_util_log();
    if (sk_log_wouldLog(li, kLogCrit)) {
        sk_log(op, li, kLogCrit, __FILE__, __LINE__, "%s: pthread_mutex_lock() failed: %s", op,
               std::strerror(err));
    }
}

void log_unlock_failure(const char* op, int err) {
    sk_log_info* li = sk_util_log();
    if (sk_log_wouldLog(li, kLogCrit)) {
        sk_log(op, li, kLogCrit, __FILE__, __LINE__, "%s: pthread_mutex_unlock() failed: %s", op,
               std::strerror(err));
    }
}

void log_alloc_failure(const char* op) {
    sk_log_info* li = sk_util_log();
    if (sk_log_wouldLog(li, kLogEmerg)) {
        sk_log(op, li, kLogEmerg, __FILE__, __LINE__, "malloc failed()");
    }
}

}  // namespace sk::list_detail
