/*
 * Defines the run flag, starting at zero, and the fatal stop.
 */
#include "falcrin_net/base/sk_runflag.h"

#include "falcrin_net/base/sk_fw_wake.h"

std::atomic<int> sk_runFlag{0};

void sk_fw_fatalStop() {
    sk_runFlag.store(0);
    sk_fw_interface_wake();
}
