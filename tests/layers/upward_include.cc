// Compiled with the storage layer's include tree: the pull sits above the store, so its header
// is not there and this file must not compile.
#include "falcrin_net/pull/sk_pull.h"
