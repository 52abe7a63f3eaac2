// The run flag: the work loop turns while it is non-zero. Any thread may clear it; the loop reads
// it once per turn. Clearing it is how a module that cannot go on stops the node (the fatal stop).
#pragma once

#include <atomic>

extern std::atomic<int> sk_runFlag;

// Clears the run flag and wakes the work loop so the stop is seen within one turn.
void sk_fw_fatalStop();
