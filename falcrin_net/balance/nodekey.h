// Node identity inside index and tracking files, and the seams those files use to reach the
// alive list.
//
// A node is identified by its box id (bytes 1-8 and 51-58 of the binary node id): addresses in a
// node id change when a node moves, its box id does not. Entries of index and tracking files and
// the pull's node records are therefore keyed by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "falcrin_net/nodeid/nodeid.h"

struct NodeKey {
    uint8_t bytes[BOXID_SIZE];
    friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

inline NodeKey nodekey_of(const sk_nodeid_t& nid) {
    NodeKey k;
    std::memcpy(k.bytes, nid.bytes + sk_nodeid_layout::kBoxIdFirst, sk_nodeid_layout::kBoxIdHalf);
    std::memcpy(k.bytes + sk_nodeid_layout::kBoxIdHalf, nid.bytes + sk_nodeid_layout::kBoxIdLast,
                sk_nodeid_layout::kBoxIdHalf);
    return k;
}

struct NodeKeyHash {
    std::size_t operator()(const NodeKey& k) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(k.bytes), sizeof k.bytes));
    }
};

// A node id whose box id is not a valid box id names no real node, and one that has no text
// form could not be passed on; lines naming either are skipped.
inline bool nodekey_isValidNodeId(const sk_nodeid_t& nid) {
    sk_boxid_t box;
    std::memcpy(box.bytes, nodekey_of(nid).bytes, BOXID_SIZE);
    char text[ASCII_NODEID_SIZE + 1];
    return sk_boxid_isValid(box) && sk_nodeid_b2a(&nid, text) == NODEID_SUCCESS;
}

// --- Seams to the alive list (tests replace them)
// Closeness of a node (lower is closer), or -1 when the alive list does not know it.
using balance_closeness_fn = int (*)(const sk_nodeid_t* nid);
// Replaces the closeness source; nullptr restores the alive list.
void balance_setClosenessSource(balance_closeness_fn fn);
int balance_getCloseness(const sk_nodeid_t* nid);
