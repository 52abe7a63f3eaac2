#include "falcrin_net/base/sk_fw_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

int wake_fd() {
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

}  // namespace

int sk_fw_interface_wakeFd() { return wake_fd(); }

void sk_fw_interface_wake() {
    uint64_t one = 1;
    // A full counter (EAGAIN) already means "wake up"; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(wake_fd(), &one, sizeof one);
}

void sk_fw_interface_drainWake() {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd(), &value, sizeof value);
}
