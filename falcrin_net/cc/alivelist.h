// The alive list: the node's persistent view of the other nodes it knows to be alive.
//
// One row per known node in the table ALIVE_LIST_TBL of sk_db, keyed by the node's 16-byte key
// (bytes 1-8 and 51-58 of its node id), holding what its node id says about it, when it was last
// heard of, the smoothed round-trip time and the derived closeness (-1: unknown). The own node
// never stands in the list, and a super server's list holds only servers. Rows of regular nodes
// go when they fail to answer or are pruned; rows of servers stay and are only marked unreachable
// (closeness -1).
//
// The module also keeps the count of good-enough regular nodes (known closeness at most the
// closeness threshold of the own trust level) and sets the node status to 4, 5 or 6 as that count
// crosses the sweet spot and the cluster up limit of the own level.
//
// Every function runs on the work-loop thread; each table operation takes the table's own lock.
// Results: 0 success, -1 failure unless said otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/list.h"

// --- Constants and types
inline constexpr const char* ALIVE_LIST_TBL = "ALIVE_LIST_TBL";
inline constexpr int kAliveListKeySize = 16;
inline constexpr int kAliveListTimestampSize = 10;
// Wire item: the 60-byte node id, ',' and the 10-character timestamp; no terminator.
inline constexpr int ALIVE_LIST_ITEM_LENGTH = NODEID_SIZE + 1 + kAliveListTimestampSize;
// Text form of one entry: "%5d,%s,%s\n".
inline constexpr int kAliveListAsciiLineLength = 5 + 1 + ASCII_NODEID_SIZE + 1 + 10 + 1;
// Pruning runs on every 20th update.
inline constexpr int kAliveListPruneEvery = 20;
// Pruning leaves this many fewer regular nodes than `maxSize`.
inline constexpr int kAliveListPruneMargin = 20;

enum eAliveListOrder {
    ALIVE_LIST_ORDER_TRUST_BANDS = 0,
    ALIVE_LIST_ORDER_ALL = 1,
    ALIVE_LIST_ORDER_NOT_SUPER = 2,
    ALIVE_LIST_ORDER_REGULAR_OLDEST = 3,
    ALIVE_LIST_ORDER_REGULAR_EXTRA = 4,
    ALIVE_LIST_ORDER_PROXIMITY = 5,
    ALIVE_LIST_ORDER_REGULAR_PROXIMITY = 6,
    ALIVE_LIST_ORDER_REGULAR_CLOSENESS = 7,
    ALIVE_LIST_ORDER_SERVERS = 8,
    ALIVE_LIST_ORDER_SUPER = 9,
    ALIVE_LIST_ORDER_BUDDY = 10,
    ALIVE_LIST_ORDER_NONE = 11,
    ALIVE_LIST_ORDER_UNNATED = 12,
};

// One row handed out by a query. The list that holds it owns it.
struct aliveListEntry {
    sk_nodeid_t nodeId;
    char timestamp[kAliveListTimestampSize + 1];
    char extra[kAliveListTimestampSize + 1];
    uint8_t nodeKey[kAliveListKeySize];
    int pingTime;
    int closeness;
};
using AliveList = List<aliveListEntry>;

// Called when a newly inserted node has no measured closeness: ping it after `delay_ms`.
using aliveList_pingRequester_t = void (*)(const sk_nodeid_t* nid, int delay_ms);

// --- Set-up
// Opens (or creates) ALIVE_LIST_TBL, resets every row to unmeasured and enters the configured
// super server (`superServer` of section `sk_cc`). REQUIRES: the databases exist and the own id is
// set. Fails when the own id, the table or the super server setting cannot be had.
int aliveList_init();
// Cluster control's ping, used for new unmeasured nodes; nullptr: nobody is pinged.
void aliveList_setPingRequester(aliveList_pingRequester_t requester);
// Saves and closes the table and clears the module state (the counts, the flags, the caches).
void aliveList_close();

// --- Changes
// Inserts or refreshes a node just heard of. `pingTime` is a measured round trip in ms, or
// negative when nothing was measured. The table's result, or -1 (own node, address 0, a regular
// node offered to a super server, ...).
int aliveList_update(const sk_nodeid_t* nid, int pingTime);
// Forgets a regular node; marks a server unreachable (closeness -1).
void aliveList_removeNodeId(const sk_nodeid_t* nid);
// Sets the timestamp of the node (the own key when nullptr) to now. Negative on failure.
int aliveList_updateTimestamp(const sk_nodeid_t* nid);
int alivelist_setCloseness(const sk_nodeid_t* nid, int value);

// --- Queries
// Replaces *nid with the node id stored under its key and gives its closeness. -1 when unknown.
int aliveList_lookup(sk_nodeid_t* nid, int* closeness);
// 1 when a row with the node's key exists, else 0.
int aliveList_exists(const sk_nodeid_t* nid);
int alivelist_getCloseness(const sk_nodeid_t* nid, int* out);
int alivelist_getPingTime(const sk_nodeid_t* nid, int* out);
// A new list in one of the orders of eAliveListOrder (limit -1: none), or nullptr for order 11
// and unknown orders. The caller destroys it with list_destroy().
AliveList* aliveList_getWithOrder(int limit, int order);
// The node ids of aliveList_getWithOrder(-1, order), in its order; empty when the query fails.
std::vector<sk_nodeid_t> aliveList_idsWithOrder(int order);
// The regular nodes to exchange alive lists with; *below_up_limit (when given) tells whether the
// good-enough count is below the cluster up limit. nullptr when a query fails.
AliveList* aliveList_getExchangeNodes(int* below_up_limit);
// The next un-NATed node for address discovery, one per call; -1 and nothing copied when none.
int alivelist_getNextUnNatedNode(sk_nodeid_t* out);
// Count of good-enough regular nodes.
int aliveList_getGoodEnoughCount();
int aliveList_rowCount();

// --- Wire and text forms
// The own exchange payload: up to maxAlivelistSizeAtExchange entries in proximity order. The
// length (a multiple of 71), or -1.
int aliveList_serialize(std::vector<uint8_t>* out);
// 71-byte items of the given entries. The length, or -1 (an entry whose timestamp is not exactly
// 10 characters).
int aliveList_serializeAliveList(const AliveList* entries, std::vector<uint8_t>* out);
// The node ids of the whole items of an alive-list payload, in order; a trailing partial item is
// ignored. Nothing here trusts the bytes beyond their length.
std::vector<sk_nodeid_t> aliveList_parsePayload(std::span<const uint8_t> payload);
// The text form of all rows in proximity order.
int aliveList_serialize_ascii(std::string* out);
int aliveList_serializeAliveList_ascii(const AliveList* entries, std::string* out);

// The 16-byte key of a node id.
void aliveList_nodeKey(const sk_nodeid_t& nid, uint8_t key[kAliveListKeySize]);
