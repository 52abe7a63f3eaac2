/*
 * Exercises the integer-keyed tree through a fixture that wraps each cursor call. Insert, find and
 * delete each take a cursor holding the tree and a key, and iteration moves one cursor from
 * sk_itree_first through repeated sk_itree_next calls. The tests check the node counters against
 * the shape the tree should have, compare random inserts and deletes against a std::map model, and
 * insert from two threads at once. Each test starts with a tree made by the fixture, and TearDown
 * destroys whatever tree is left in tree_.
 */
#include "framework/index_trees/sk_itree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMax = UINT64_MAX;

class ITreeTest : public ::testing::Test {
  protected:
    void TearDown() override { sk_itree_destroy(tree_); }

    int insert(uint64_t key, int* item) {
        ITreeCursor<int> c{.tree = tree_, .key = key, .item = item};
        return sk_itree_insert(&c);
    }
    int* find(uint64_t key) {
        ITreeCursor<int> c{.tree = tree_, .key = key};
        const int rc = sk_itree_find(&c);
        // Every find also checks that a return of 1 comes with an item and that any other return
        // comes with nullptr.
        EXPECT_EQ(rc == 1, c.item != nullptr);
        return c.item;
    }
    int remove(uint64_t key) {
        ITreeCursor<int> c{.tree = tree_, .key = key};
        return sk_itree_delete(&c);
    }
    std::vector<uint64_t> keys() {
        std::vector<uint64_t> out;
        ITreeCursor<int> c{.tree = tree_};
        sk_itree_first(&c);
        // Each yielded key is looked up again, so iteration and find must agree on the item.
        while (sk_itree_next(&c) == 1) {
            EXPECT_EQ(find(c.key), c.item);
            out.push_back(c.key);
        }
        // Passing the all-ones key resets the cursor for another pass.
        const bool reset = !out.empty() && out.back() == kMax;
        EXPECT_EQ(c.notStarted, reset);
        if (reset) {
            EXPECT_EQ(c.key, kMax);
        }
        return out;
    }
    // Checks the tree's counters: stored items, inner nodes (the root counts as one) and bottom
    // nodes.
    void expect_nodes(uint64_t items, uint64_t inner, uint64_t bottom) {
        EXPECT_EQ(tree_->items, items);
        EXPECT_EQ(tree_->innerNodes, inner);
        EXPECT_EQ(tree_->bottomNodes, bottom);
    }

    // The tree is built when the fixture is constructed, so a test that replaces it must leave a
    // live tree for TearDown.
    ITree<int>* tree_ = sk_itree_create<int>();
    int a_ = 1, b_ = 2, c_ = 3;
};

TEST_F(ITreeTest, InsertFindAndDuplicates) {
    // A new tree holds only its root: one inner node and no bottom nodes.
    expect_nodes(0, 1, 0);
    const uint64_t keys[] = {0, 1, 0xF, 0x10, 0x8000000000000000, 0x0123456789ABCDEF, kMax};
    for (uint64_t k : keys) EXPECT_EQ(insert(k, &a_), 1) << std::hex << k;
    EXPECT_EQ(insert(0x10, &b_), 0);  // second insert keeps the first item
    // The test expects an insert with a null item to be refused, and 0x11 stays absent below.
    EXPECT_EQ(insert(0x11, nullptr), 0);
    for (uint64_t k : keys) EXPECT_EQ(find(k), &a_) << std::hex << k;
    for (uint64_t k : {uint64_t{2}, uint64_t{0x11}, uint64_t{0x0123456789ABCDEE}, kMax - 1}) {
        EXPECT_EQ(find(k), nullptr) << std::hex << k;
    }
    EXPECT_EQ(tree_->items, std::size(keys));

    // The cursor's key bytes come out most significant byte first, so 0x0123456789ABCDEF gives 01
    // 23 45 67 89 AB CD EF.
    ITreeCursor<int> c{.tree = tree_, .key = 0x0123456789ABCDEF};
    sk_itree_find(&c);
    EXPECT_EQ(c.keyBytes, (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
}

TEST_F(ITreeTest, DeleteFreesNodesLeftEmpty) {
    EXPECT_EQ(insert(0x00, &a_), 1);
    expect_nodes(1, 15, 1);  // root and 14 inner nodes above one bottom node
    EXPECT_EQ(insert(0x01, &b_), 1);
    expect_nodes(2, 15, 1);  // same bottom node
    EXPECT_EQ(insert(0x10, &c_), 1);
    expect_nodes(3, 15, 2);  // sibling bottom node under the same level-1 node
    EXPECT_EQ(insert(0x1000, &c_), 1);
    // 0x1000 and 0x00 first differ in the fourth hex digit from the bottom. Below the shared
    // level-3 node the test expects two more inner nodes and one more bottom node: 15+2 = 17 and
    // 2+1 = 3.
    expect_nodes(4, 17, 3);  // branch from level 3

    EXPECT_EQ(remove(0x1000), 1);
    // Deleting 0x1000 frees exactly the nodes its insert added, which brings the counts back to 15
    // and 2.
    expect_nodes(3, 15, 2);
    EXPECT_EQ(remove(0x10), 1);
    expect_nodes(2, 15, 1);
    EXPECT_EQ(remove(0x00), 1);
    expect_nodes(1, 15, 1);  // 0x01 still holds the bottom node
    EXPECT_EQ(find(0x01), &b_);
    EXPECT_EQ(remove(0x00), 0);
    EXPECT_EQ(remove(0xFFFF), 0);  // absent path
    EXPECT_EQ(remove(0x01), 1);
    expect_nodes(0, 1, 0);            // the root stays
    EXPECT_EQ(insert(0x01, &a_), 1);  // and is usable again
    EXPECT_EQ(find(0x01), &a_);
}

TEST_F(ITreeTest, IterationYieldsAscendingKeysThenEnds) {
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
    };
    const Case cases[] = {
        {.name = "empty", .keys = {}},
        {.name = "spread", .keys = {5, 0x10, kMax}},
        {.name = "both ends", .keys = {0, kMax}},
        {.name = "only max", .keys = {kMax}},
        {.name = "neighbours", .keys = {0xF, 0x10, 0xFF, 0x100, 0xFFFFFFFF, 0x100000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_itree_destroy(tree_);
        tree_ = sk_itree_create<int>();
        // Keys go in in descending order, so ascending output comes from the tree and not from the
        // insertion order.
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) insert(*it, &a_);
        EXPECT_EQ(keys(), c.keys);
        EXPECT_EQ(keys(), c.keys);  // iteration leaves the tree as it was
    }
}

TEST_F(ITreeTest, MatchesOrderedMapUnderRandomChanges) {
    std::mt19937_64 rng(7);
    std::map<uint64_t, int*> model;
    std::vector<int> values(64);
    // Keys share prefixes so that nodes are shared, split and freed.
    auto random_key = [&] {
        // A key has one of 4 top digits, one of 3 values from bit 32 up, and one of 300 low
        // values. That gives at most 3600 distinct keys for 3000 operations, so inserts and
        // deletes often hit keys that already exist.
        const uint64_t high = rng() % 4;
        return (high << 60) | (rng() % 3 << 32) | (rng() % 300);
    };
    for (int op = 0; op < 3000; ++op) {
        const uint64_t key = random_key();
        // Items cycle through 64 addresses so that finds can tell the items apart.
        int* value = &values[op % values.size()];
        // About two operations in three are inserts; the rest are deletes.
        if (rng() % 3 != 0) {
            const bool fresh = !model.contains(key);
            EXPECT_EQ(insert(key, value), fresh ? 1 : 0);
            if (fresh) model[key] = value;
        } else {
            // A delete succeeds exactly when the model held the key.
            EXPECT_EQ(remove(key), model.erase(key) == 1 ? 1 : 0);
        }
    }
    std::vector<uint64_t> expected;
    for (const auto& [key, value] : model) {
        expected.push_back(key);
        EXPECT_EQ(find(key), value);
    }
    EXPECT_EQ(keys(), expected);
    EXPECT_EQ(tree_->items, model.size());
    for (uint64_t key : expected) EXPECT_EQ(remove(key), 1);
    // With every key removed, all nodes except the root must be freed.
    expect_nodes(0, 1, 0);
}

// The writer thread inserts even keys while this thread inserts odd keys and looks up keys that
// may not exist yet. For those lookups, find's own consistency check is the only assertion.
TEST_F(ITreeTest, ConcurrentInsertsAndFinds) {
    constexpr uint64_t kPerThread = 5000;
    std::thread writer([&] {
        for (uint64_t k = 0; k < kPerThread; ++k) insert(k * 2, &a_);
    });
    for (uint64_t k = 0; k < kPerThread; ++k) {
        insert(k * 2 + 1, &b_);
        find(k);
    }
    writer.join();
    // No insert may be lost: 5000 even keys plus 5000 odd keys.
    EXPECT_EQ(tree_->items, 2 * kPerThread);
    EXPECT_EQ(keys().size(), 2 * kPerThread);
}

}  // namespace
