// Index tree: maps unsigned 64-bit keys to item pointers.
//
// A 16-ary trie over the key's 16 nibbles, most significant first: the root is indexed by the top
// nibble (level 15), each further node by the next one, and the 16 slots of a bottom node
// (level 0) hold the items. Nodes left without any item below them are freed on delete; the
// root stays. The tree never destroys items, and an item can never be null.
//
// Every operation goes through a cursor naming the tree and the key, and holds the tree's lock
// for its walk. A cursor belongs to one thread at a time.
//
//     ITreeCursor<Timer> c{.tree = timers, .key = handle};
//     if (sk_itree_find(&c) == 1) use(c.item);
//
//     sk_itree_first(&c);
//     while (sk_itree_next(&c) == 1) visit(c.key, c.item);   // ascending keys, each once
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "falcrin_net/log/log_client.h"
#include "portability/pt_thread.h"

namespace sk::itree_detail {

inline constexpr int kFanout = 16;
inline constexpr int kTopLevel = 15;

// Occupied slots of a node: children of an inner node, items of a bottom node.
struct NodeBase {
    uint8_t used = 0;
};

struct Inner : NodeBase {
    std::array<NodeBase*, kFanout> child{};
};

template <class T>
struct Bottom : NodeBase {
    std::array<T*, kFanout> item{};
};

constexpr unsigned nibble(uint64_t key, int level) {
    return static_cast<unsigned>(key >> (4 * level)) & 0xFu;
}

// Sets up the "sk_itreeh" log client; the first tree operation of the process calls it.
sk_log_info* set_up_log();
void log_lock_failure(int err);
void log_unlock_failure(int err);
void log_alloc_failure();

}  // namespace sk::itree_detail

// The "sk_itreeh" log handle, set up once per process.
inline sk_log_info* sk_itree_log() {
    static sk_log_info* const handle = sk::itree_detail::set_up_log();
    return handle;
}

// --- Types
template <class T>
struct ITree {
    ITree() = default;
    ITree(const ITree&) = delete;
    ITree& operator=(const ITree&) = delete;
    ~ITree() { free_children(&root, sk::itree_detail::kTopLevel); }

    sk::pt::Mutex lock;
    sk::itree_detail::Inner root;
    uint64_t items = 0;
    uint64_t innerNodes = 1;  // the root counts
    uint64_t bottomNodes = 0;

  private:
    static void free_children(sk::itree_detail::Inner* node, int level) {
        for (sk::itree_detail::NodeBase* child : node->child) {
            if (child == nullptr) continue;
            if (level == 1) {
                delete static_cast<sk::itree_detail::Bottom<T>*>(child);
            } else {
                auto* inner = static_cast<sk::itree_detail::Inner*>(child);
                free_children(inner, level - 1);
                delete inner;
            }
        }
    }
};

template <class T>
struct ITreeCursor {
    ITree<T>* tree = nullptr;
    uint64_t key = 0;
    T* item = nullptr;
    bool notStarted = false;  // set by sk_itree_first: the first wrap starts the pass at key 0
    std::array<uint8_t, 8> keyBytes{};  // `key`, most significant byte first
};

namespace sk::itree_detail {

template <class T>
void store_key(ITreeCursor<T>* c, uint64_t key) {
    c->key = key;
    for (int i = 7; i >= 0; --i) {
        c->keyBytes[i] = static_cast<uint8_t>(key);
        key >>= 8;
    }
}

template <class T>
uint64_t load_key(const ITreeCursor<T>* c) {
    uint64_t key = 0;
    for (uint8_t b : c->keyBytes) key = (key << 8) | b;
    return key;
}

// Every operation starts here: the log client, then the key as the bytes the walk reads.
template <class T>
uint64_t begin_walk(ITreeCursor<T>* c) {
    sk_itree_log();
    store_key(c, c->key);
    return load_key(c);
}

// Holds a tree's lock for one operation; `ok()` is false when it could not be taken. The lock
// analysis takes it as held from construction on: every caller checks ok() first.
class SCOPED_CAPABILITY TreeLock {
  public:
    explicit TreeLock(sk::pt::Mutex* m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m) {
        const int err = m_->lock_checked();
        if (err != 0) {
            log_lock_failure(err);
            m_ = nullptr;
        }
    }
    ~TreeLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (m_ == nullptr) return;
        const int err = m_->unlock_checked();
        if (err != 0) log_unlock_failure(err);
    }
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    bool ok() const { return m_ != nullptr; }

  private:
    sk::pt::Mutex* m_;
};

// The bottom node on `key`'s path, or null. REQUIRES: the tree's lock is held.
template <class T>
Bottom<T>* find_bottom(ITree<T>* tree, uint64_t key) {
    NodeBase* n = &tree->root;
    for (int level = kTopLevel; level > 0 && n != nullptr; --level) {
        n = static_cast<Inner*>(n)->child[nibble(key, level)];
    }
    return static_cast<Bottom<T>*>(n);
}

// Smallest present key not below `key` in the subtree of `n` at `level`, whose key bits above
// `level` are in `prefix`. `tight`: the subtree lies on `key`'s own path, so slots below `key`'s
// nibble are skipped. Every present child has an item below it, so only the tight path can fail
// and the search visits at most two nodes per level.
template <class T>
bool find_not_below(const NodeBase* n, int level, uint64_t key, bool tight, uint64_t prefix,
                    uint64_t* found_key, T** found_item) {
    const unsigned start = tight ? nibble(key, level) : 0;
    if (level == 0) {
        const auto* bottom = static_cast<const Bottom<T>*>(n);
        for (unsigned i = start; i < kFanout; ++i) {
            if (bottom->item[i] != nullptr) {
                *found_key = prefix | i;
                *found_item = bottom->item[i];
                return true;
            }
        }
        return false;
    }
    const auto* inner = static_cast<const Inner*>(n);
    for (unsigned i = start; i < kFanout; ++i) {
        const NodeBase* child = inner->child[i];
        if (child == nullptr) continue;
        const uint64_t child_prefix = prefix | (static_cast<uint64_t>(i) << (4 * level));
        if (find_not_below(child, level - 1, key, tight && i == start, child_prefix, found_key,
                           found_item)) {
            return true;
        }
    }
    return false;
}

}  // namespace sk::itree_detail

// --- Life cycle
// A tree with an empty root: 0 items, 1 inner node, 0 bottom nodes. Null when memory is short.
template <class T>
ITree<T>* sk_itree_create() {
    sk_itree_log();
    auto* tree = new (std::nothrow) ITree<T>;
    if (tree == nullptr) sk::itree_detail::log_alloc_failure();
    return tree;
}

// Frees every node and the tree; the items are left to their owners.
template <class T>
void sk_itree_destroy(ITree<T>* tree) {
    sk_itree_log();
    delete tree;
}

// --- Changes
// Stores `c->item` under `c->key`, creating the nodes on the key's path. 1, or 0 when the key
// already holds an item, the item is null, or memory is short (nothing changes).
template <class T>
int sk_itree_insert(ITreeCursor<T>* c) {
    using namespace sk::itree_detail;
    const uint64_t key = begin_walk(c);
    if (c->item == nullptr) return 0;
    ITree<T>* tree = c->tree;
    TreeLock locked(&tree->lock);
    if (!locked.ok()) return 0;

    Inner* n = &tree->root;
    int level = kTopLevel;
    for (; level > 1; --level) {
        NodeBase* child = n->child[nibble(key, level)];
        if (child == nullptr) break;
        n = static_cast<Inner*>(child);
    }
    NodeBase*& slot = n->child[nibble(key, level)];
    Bottom<T>* bottom = static_cast<Bottom<T>*>(slot);  // when the walk reached level 1
    if (slot == nullptr) {
        // Build the missing branch first, so a failed allocation leaves the tree untouched.
        std::unique_ptr<Bottom<T>> new_bottom(new (std::nothrow) Bottom<T>);
        std::array<std::unique_ptr<Inner>, kTopLevel> inners;
        if (new_bottom == nullptr) {
            log_alloc_failure();
            return 0;
        }
        for (int l = level - 1; l >= 1; --l) {
            inners[l].reset(new (std::nothrow) Inner);
            if (inners[l] == nullptr) {
                log_alloc_failure();
                return 0;
            }
        }
        bottom = new_bottom.release();
        ++tree->bottomNodes;
        NodeBase* below = bottom;
        for (int l = 1; l < level; ++l) {
            inners[l]->child[nibble(key, l)] = below;
            inners[l]->used = 1;
            below = inners[l].release();
            ++tree->innerNodes;
        }
        slot = below;
        ++n->used;
    }
    T*& item = bottom->item[nibble(key, 0)];
    if (item != nullptr) return 0;
    item = c->item;
    ++bottom->used;
    ++tree->items;
    return 1;
}

// Removes the item under `c->key`: 1 when one was there, else 0. Nodes left empty are freed on
// the way up, except the root. `c->item` is left null: find the item first when it is needed.
template <class T>
int sk_itree_delete(ITreeCursor<T>* c) {
    using namespace sk::itree_detail;
    const uint64_t key = begin_walk(c);
    c->item = nullptr;
    ITree<T>* tree = c->tree;
    TreeLock locked(&tree->lock);
    if (!locked.ok()) return 0;

    std::array<Inner*, kTopLevel + 1> path{};
    Inner* n = &tree->root;
    for (int level = kTopLevel; level > 1; --level) {
        path[level] = n;
        n = static_cast<Inner*>(n->child[nibble(key, level)]);
        if (n == nullptr) return 0;
    }
    path[1] = n;
    auto* bottom = static_cast<Bottom<T>*>(n->child[nibble(key, 1)]);
    if (bottom == nullptr || bottom->item[nibble(key, 0)] == nullptr) return 0;
    bottom->item[nibble(key, 0)] = nullptr;
    --bottom->used;
    --tree->items;
    if (bottom->used != 0) return 1;

    delete bottom;
    --tree->bottomNodes;
    for (int level = 1; level <= kTopLevel; ++level) {
        Inner* parent = path[level];
        parent->child[nibble(key, level)] = nullptr;
        if (--parent->used != 0 || parent == &tree->root) break;
        delete parent;
        --tree->innerNodes;
    }
    return 1;
}

// --- Queries
// 1 with `c->item` set when `c->key` holds an item, else 0 with `c->item` null.
template <class T>
int sk_itree_find(ITreeCursor<T>* c) {
    using namespace sk::itree_detail;
    const uint64_t key = begin_walk(c);
    c->item = nullptr;
    TreeLock locked(&c->tree->lock);
    if (!locked.ok()) return 0;
    const Bottom<T>* bottom = find_bottom(c->tree, key);
    if (bottom == nullptr) return 0;
    c->item = bottom->item[nibble(key, 0)];
    return c->item != nullptr ? 1 : 0;
}

// Resets the cursor for iteration: key all ones, item null, not-yet-started set.
template <class T>
void sk_itree_first(ITreeCursor<T>* c) {
    sk_itree_log();
    sk::itree_detail::store_key(c, UINT64_MAX);
    c->item = nullptr;
    c->notStarted = true;
}

// Moves the cursor to the smallest present key above its key: 1 with key and item set, or 0.
// After the last key the cursor is reset as by sk_itree_first and the result is 0.
template <class T>
int sk_itree_next(ITreeCursor<T>* c) {
    using namespace sk::itree_detail;
    sk_itree_log();
    uint64_t key = c->key + 1;
    if (key == 0) {
        if (!c->notStarted) {
            sk_itree_first(c);
            return 0;
        }
        c->notStarted = false;
    }
    store_key(c, key);
    TreeLock locked(&c->tree->lock);
    if (!locked.ok()) return 0;
    uint64_t found_key = 0;
    T* found_item = nullptr;
    if (!find_not_below<T>(&c->tree->root, kTopLevel, load_key(c), true, 0, &found_key,
                           &found_item)) {
        return 0;
    }
    store_key(c, found_key);
    c->item = found_item;
    return 1;
}
