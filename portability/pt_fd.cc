/*
 * Implements the retry loops declared beside UniqueFd. Each loop keeps calling the system on the
 * rest of the span until it is handled, and resumes after a signal interruption.
 */
#include "portability/pt_fd.h"

#include <cerrno>

namespace sk::pt {

bool write_all(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

long read_full(int fd, std::span<uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero read means end of file, so a 64-byte span may come back with a count of 40.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

}  // namespace sk::pt
