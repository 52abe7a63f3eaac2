// The node's main function: brings the modules up in their fixed order, runs the work loop until
// the run flag is cleared, and takes the modules down again.
#pragma once

#include "falcrin_net/base/sk_runflag.h"

// Exit statuses of the node when an essential start step fails.
inline constexpr int kExitConfigFailed = 666;
inline constexpr int kExitInitFailed = 1;

// Returns the work loop's result (0). Ends the process (std::exit) when configuration, the node
// id or the store cannot be initialised.
int sk_main();

// The node program runs only as a regular node; the server program also allows the buddy- and
// super-server types of the configured node id. REQUIRES: called before sk_main().
void sk_main_allowServerTypes(bool allow);
