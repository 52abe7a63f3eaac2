// The service manager's watchdog, kept alive by the work loop.
//
// When the node runs as a systemd service with WatchdogSec=, the service host arms the watchdog
// before the worker starts; the work loop then calls sk_fw_watchdogKick() once per turn. A loop
// that hangs stops kicking, and systemd restarts the service. Outside a service (console mode,
// tests) the watchdog is never armed and a kick costs one atomic load.
#pragma once

#include <cstdint>

using sk_fw_watchdog_ping = void (*)();

// Arms the watchdog: `ping` runs at most once per `interval_ms` (half the service manager's
// timeout). An interval of 0 disarms it. REQUIRES: called before the work loop's thread starts,
// or from that thread.
void sk_fw_watchdogSetup(int64_t interval_ms, sk_fw_watchdog_ping ping);

// Called by the work loop once per turn; pings when the interval has passed since the last ping.
void sk_fw_watchdogKick();
