// The doubly linked order shared by lists and ordered hash tables: an owner with `head` and
// `tail`, nodes with `previous` and `next`.
#pragma once

namespace sk::dlink {

// Links `node` just before `before`, or at the tail when `before` is null.
// REQUIRES: `before` is null or linked in `owner`; `node` is not linked.
template <class Owner, class Node>
void link_before(Owner* owner, Node* node, Node* before) {
    node->next = before;
    node->previous = before != nullptr ? before->previous : owner->tail;
    if (node->previous != nullptr) {
        node->previous->next = node;
    } else {
        owner->head = node;
    }
    if (before != nullptr) {
        before->previous = node;
    } else {
        owner->tail = node;
    }
}

// REQUIRES: `node` is linked in `owner`. The node's own links are left as they were.
template <class Owner, class Node>
void unlink(Owner* owner, Node* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        owner->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        owner->tail = node->previous;
    }
}

}  // namespace sk::dlink
