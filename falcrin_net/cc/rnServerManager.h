// The server manager of a regular node: which servers may serve content (the buddy servers of
// the alive list) and which buddy server to turn to.
#pragma once

#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/list.h"

// --- Results
inline constexpr int kServerManagerOk = 0;
inline constexpr int kServerManagerNotRegular = -1;
inline constexpr int kServerManagerNoContentServer = -2;
inline constexpr int kServerManagerNoBuddyServer = -3;
inline constexpr int kServerManagerFatal = -666;

// A new list of copies of the node ids of all buddy servers of the alive list, in table order;
// the caller owns the list and its node ids (list_destroy frees both). 0 when at least one was
// found; -1 when the own node is not a regular node, -2 when there is none (no list in both).
int sk_cc_rn_getCS(List<sk_nodeid_t>** out);

// A copy of the node id of the first buddy server; the caller deletes it. 0, -1 when the own node
// is not a regular node, -3 when there is none, -666 when the own id cannot be had (fatal stop).
int sk_cc_getBS(sk_nodeid_t** out);
