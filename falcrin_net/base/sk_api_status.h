// The node's overall network status: one integer that the local HTTP service reports and the
// manager's test reads. Changes are logged at FISH as "STATUS %d".
#pragma once

inline constexpr int SKYREL_STATUS_INIT = 0;
inline constexpr int SKYREL_STATUS_NODEID_KNOWN = 1;
inline constexpr int SKYREL_STATUS_DISCOVERY_STARTED = 2;
inline constexpr int SKYREL_STATUS_DISCOVERY_ANSWERED = 3;
inline constexpr int SKYREL_STATUS_SS_CONTACT = 4;
inline constexpr int SKYREL_STATUS_SWEET_SPOT = 5;
inline constexpr int SKYREL_STATUS_OK = 6;
inline constexpr int SKYREL_STATUS_ERROR_NETWORK = -1;
inline constexpr int SKYREL_STATUS_ERROR_DISCOVERY = -3;
inline constexpr int SKYREL_STATUS_ERROR_SS_DEAD = -4;
inline constexpr int SKYREL_STATUS_ERROR_FIREWALLED = -6;

// Any thread may set or read the status.
void sk_setSkyrelStatus(int value);
int sk_getSkyrelStatus();
