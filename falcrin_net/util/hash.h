// Ordered hash table: entries in insertion order, with a bucket index built only when it pays.
//
// The caller computes every 32-bit hash value and compares keys itself. Up to 20 entries the
// table keeps no index and lookups follow the order list; the 21st entry builds an index of 61
// buckets, and an insertion that leaves more than 10 entries in its bucket moves the index one
// step up the bucket-count ladder (at most 1823231 buckets). The index never shrinks.
//
// Lookup follows the candidate protocol:
//
//     for (sHashTableNode<Row>* e = hashTable_find(t, nullptr, h); e != nullptr;
//          e = hashTable_find(t, e, h)) {
//         if (e->hash == h && same_key(e->item, key)) return e;
//     }
//
// Iteration in order follows `head` and `next`. The table has no lock: its owner holds its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/dlink_internal.h"

// --- Constants and types
inline constexpr int kHashOk = 0;
inline constexpr int kHashError = -1;

// Bucket counts by size index.
inline constexpr std::array<uint32_t, 16> kHashTableSizes = {
    61,    127,   251,   509,    1021,   2039,   4093,    8191,
    16381, 32749, 65521, 106721, 240101, 810343, 1215497, 1823231};
inline constexpr int kHashTableMaxSizeIndex = 15;
// Past this many entries an unindexed table builds its index.
inline constexpr int32_t kHashTableIndexThreshold = 20;
// A bucket holding more entries than this after an insertion grows the index.
inline constexpr int kHashTableBucketLimit = 10;

template <class T>
using HashItemDestroy = void (*)(T*);

template <class T>
struct sHashTableNode {
    T* item = nullptr;
    sHashTableNode* next = nullptr;      // order list
    sHashTableNode* previous = nullptr;  // order list
    uint32_t hash = 0;
    // Bucket chain; both null while the table has no index.
    sHashTableNode* bucketNext = nullptr;
    sHashTableNode** bucketLink = nullptr;  // the link that points at this entry
};

template <class T>
struct HashTable {
    explicit HashTable(HashItemDestroy<T> destroy) : destroy(destroy) {}
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    sHashTableNode<T>* head = nullptr;
    sHashTableNode<T>* tail = nullptr;
    std::unique_ptr<sHashTableNode<T>*[]> buckets;  // null until first indexed
    HashItemDestroy<T> destroy;
    int32_t count = 0;
    uint32_t bucketCount = 0;
    int sizeIndex = -1;
};

// --- String hash
// PJW hash with each byte taken as a signed 8-bit value; 0 for no bytes.
uint32_t hash_string(const char* bytes, size_t length);
inline uint32_t hash_string(std::string_view s) { return hash_string(s.data(), s.size()); }

namespace sk::hash_detail {

// DEBUG "Increasing hash table to %d buckets" on the "sk_util" handle.
void log_growth(uint32_t buckets);

template <class T>
void link_bucket(HashTable<T>* table, sHashTableNode<T>* entry) {
    sHashTableNode<T>** slot = &table->buckets[entry->hash % table->bucketCount];
    entry->bucketNext = *slot;
    entry->bucketLink = slot;
    if (*slot != nullptr) (*slot)->bucketLink = &entry->bucketNext;
    *slot = entry;
}

}  // namespace sk::hash_detail

// --- Life cycle
// An empty table without index, or null when memory cannot be had. `destroy` may be null: the
// table then never frees its items.
template <class T>
HashTable<T>* hashTable_create(HashItemDestroy<T> destroy) {
    return new (std::nothrow) HashTable<T>(destroy);
}

// Destroys every item in order (when there is a destroy callback) and frees the table.
template <class T>
void hashTable_destroy(HashTable<T>* table) {
    if (table == nullptr) return;
    for (sHashTableNode<T>* e = table->head; e != nullptr;) {
        std::unique_ptr<sHashTableNode<T>> entry(e);
        e = e->next;
        if (table->destroy != nullptr) table->destroy(entry->item);
    }
    delete table;
}

// Builds or grows the index to the ladder size of `sizeIndex` (taken as 15 when above). Nothing
// changes when the table already has an index at least that large, or when the new bucket array
// cannot be allocated.
template <class T>
void S_recreateHashTable(HashTable<T>* table, int sizeIndex) {
    if (sizeIndex > kHashTableMaxSizeIndex) sizeIndex = kHashTableMaxSizeIndex;
    if (table->buckets != nullptr && sizeIndex <= table->sizeIndex) return;
    const uint32_t count = kHashTableSizes[sizeIndex];
    std::unique_ptr<sHashTableNode<T>*[]> buckets(new (std::nothrow) sHashTableNode<T>*[count]());
    if (buckets == nullptr) return;
    sk::hash_detail::log_growth(count);
    table->buckets = std::move(buckets);
    table->bucketCount = count;
    table->sizeIndex = sizeIndex;
    for (sHashTableNode<T>* e = table->head; e != nullptr; e = e->next) {
        sk::hash_detail::link_bucket(table, e);
    }
}

// --- Changes
// Adds an entry for `item` just before `before` in the order list (at the tail when null).
// 0, or -1 when memory runs out. REQUIRES: `before` is null or an entry of `table`.
template <class T>
int hashTable_insert(HashTable<T>* table, std::type_identity_t<sHashTableNode<T>>* before,
                     std::type_identity_t<T>* item, uint32_t hash) {
    if (table == nullptr) return kHashError;
    auto* entry = new (std::nothrow) sHashTableNode<T>;
    if (entry == nullptr) return kHashError;
    entry->item = item;
    entry->hash = hash;
    sk::dlink::link_before(table, entry, before);
    ++table->count;

    if (table->buckets == nullptr) {
        if (table->count > kHashTableIndexThreshold) S_recreateHashTable(table, 0);
        return kHashOk;
    }
    sk::hash_detail::link_bucket(table, entry);
    if (table->sizeIndex >= kHashTableMaxSizeIndex) return kHashOk;
    // The new entry heads its bucket; count the chain only as far as the limit.
    int in_bucket = 0;
    for (const sHashTableNode<T>* e = entry; e != nullptr; e = e->bucketNext) {
        if (++in_bucket > kHashTableBucketLimit) {
            S_recreateHashTable(table, table->sizeIndex + 1);
            break;
        }
    }
    return kHashOk;
}

// Unlinks `entry` from the order list and its bucket and frees it; the item is not destroyed.
// REQUIRES: `entry` is an entry of `table`.
template <class T>
int hashTable_removeEntry(HashTable<T>* table, std::type_identity_t<sHashTableNode<T>>* entry) {
    if (table == nullptr || entry == nullptr) return kHashError;
    sk::dlink::unlink(table, entry);
    if (entry->bucketLink != nullptr) {
        *entry->bucketLink = entry->bucketNext;
        if (entry->bucketNext != nullptr) entry->bucketNext->bucketLink = entry->bucketLink;
    }
    delete entry;
    --table->count;
    return kHashOk;
}

// Moves `entry` in the order list to just before `before` (to the tail when null); the bucket
// links stay. REQUIRES: both are entries of `table` (or `before` is null).
template <class T>
void hashTable_moveBefore(HashTable<T>* table, std::type_identity_t<sHashTableNode<T>>* entry,
                          std::type_identity_t<sHashTableNode<T>>* before) {
    if (table == nullptr || entry == nullptr) return;
    if (entry == before || entry->next == before) return;
    sk::dlink::unlink(table, entry);
    sk::dlink::link_before(table, entry, before);
}

// --- Queries
// The next candidate for `hash` after `previous` (from the start when null), or null. With an
// index the candidates are the bucket's entries and may carry other hash values; without one
// they are the entries of the order list with that very hash value.
template <class T>
sHashTableNode<T>* hashTable_find(const HashTable<T>* table,
                                  std::type_identity_t<const sHashTableNode<T>>* previous,
                                  uint32_t hash) {
    if (table == nullptr) return nullptr;
    if (table->buckets != nullptr) {
        return previous != nullptr ? previous->bucketNext
                                   : table->buckets[hash % table->bucketCount];
    }
    sHashTableNode<T>* e = previous != nullptr ? previous->next : table->head;
    while (e != nullptr && e->hash != hash) e = e->next;
    return e;
}

template <class T>
int32_t hashTable_size(const HashTable<T>* table) {
    return table != nullptr ? table->count : 0;
}
