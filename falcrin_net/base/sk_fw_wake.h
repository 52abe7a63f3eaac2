// Waking the work loop from other threads.
//
// The loop's turn ends with a wait of at most 10 ms on its sockets and this eventfd; any thread
// that queues work for the loop (a message, a connection, a timer start) calls
// sk_fw_interface_wake() so the loop turns at once instead of at the end of the wait.
#pragma once

// The eventfd the loop includes in its poll set; created on first use.
int sk_fw_interface_wakeFd();
void sk_fw_interface_wake();
// Reads the eventfd's counter back to zero; called by the loop after its wait.
void sk_fw_interface_drainWake();
