/*
 * Tests the ordered hash table and hash_string. The fixture owns every Item through items_, while
 * the table's destroy callback only records the key in a shared log. Items are therefore never
 * freed twice, and tests can check the order in which they were destroyed. Lookups use the
 * candidate protocol and compare both hash and key. order() walks the order list checking back
 * links, tail and count, and expect_all_found looks up every item added so far. Hash values are
 * chosen to place entries in particular buckets.
 */
#include "falcrin_net/util/hash.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Item {
    int key;
    uint32_t hash;
};

// A function-local static shared by all tests; SetUp clears it before each one.
std::vector<int>& destroyed() {
    static std::vector<int> log;
    return log;
}
void record_destroy(Item* item) { destroyed().push_back(item->key); }

// Owns the items and the table; lookups follow the candidate protocol.
class HashTest : public ::testing::Test {
  protected:
    void SetUp() override { destroyed().clear(); }
    // hashTable_destroy ignores a null table, so a test that destroys the table itself sets table_
    // to null.
    void TearDown() override { hashTable_destroy(table_); }

    Item* add(int key, uint32_t hash, sHashTableNode<Item>* before = nullptr) {
        items_.push_back(std::make_unique<Item>(Item{key, hash}));
        EXPECT_EQ(hashTable_insert(table_, before, items_.back().get(), hash), 0);
        return items_.back().get();
    }
    sHashTableNode<Item>* lookup(int key, uint32_t hash) {
        for (sHashTableNode<Item>* e = hashTable_find(table_, nullptr, hash); e != nullptr;
             e = hashTable_find(table_, e, hash)) {
            // With an index a candidate may carry another hash, so the hash is compared as well as
            // the key.
            if (e->hash == hash && e->item->key == key) return e;
        }
        return nullptr;
    }
    // Keys in order, checking the back links and the count on the way.
    std::vector<int> order() {
        std::vector<int> keys;
        const sHashTableNode<Item>* last = nullptr;
        for (const sHashTableNode<Item>* e = table_->head; e != nullptr; e = e->next) {
            EXPECT_EQ(e->previous, last);
            keys.push_back(e->item->key);
            last = e;
        }
        EXPECT_EQ(table_->tail, last);
        EXPECT_EQ(hashTable_size(table_), static_cast<int32_t>(keys.size()));
        return keys;
    }
    void expect_all_found() {
        for (const auto& item : items_) {
            sHashTableNode<Item>* e = lookup(item->key, item->hash);
            if (e == nullptr || e->item != item.get()) {
                ADD_FAILURE() << "key " << item->key << " not found";
                return;
            }
        }
    }

    HashTable<Item>* table_ = hashTable_create(&record_destroy);
    std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(HashTest, IndexIsBuiltByThe21stEntry) {
    for (int i = 0; i < 20; ++i) add(i, 1000 + i);
    // Twenty entries stay unindexed, because the index is built only once the count exceeds 20.
    EXPECT_EQ(table_->sizeIndex, -1);
    EXPECT_EQ(table_->buckets, nullptr);
    expect_all_found();

    add(20, 1020);
    EXPECT_EQ(table_->sizeIndex, 0);
    EXPECT_EQ(table_->bucketCount, 61u);
    expect_all_found();
    // Hash 1020 yields candidates, but none of them has key 99.
    EXPECT_EQ(lookup(99, 1020), nullptr);
}

TEST_F(HashTest, FindWithoutIndexYieldsOnlyEqualHashes) {
    add(1, 7);
    add(2, 8);
    add(3, 7);
    std::vector<int> candidates;
    for (auto* e = hashTable_find(table_, nullptr, 7u); e != nullptr;
         e = hashTable_find(table_, e, 7u)) {
        candidates.push_back(e->item->key);
    }
    // Without an index, find skips entries with other hashes and returns the matching ones in
    // order: keys 1 and 3, but not 2.
    EXPECT_EQ(candidates, (std::vector<int>{1, 3}));
    EXPECT_EQ(hashTable_find(table_, nullptr, 9u), nullptr);
}

TEST_F(HashTest, OverfullBucketMovesUpTheLadder) {
    for (int i = 0; i < 21; ++i) add(i, i);  // indexed, one entry in each of buckets 0..20
    // Nine more entries in bucket 5 make ten: the index stays.
    for (int k = 1; k <= 9; ++k) add(100 + k, 5 + 61 * k);
    // Hashes 5 + 61k all fall in bucket 5 of 61. With entry 5 already there, that bucket holds
    // ten, which is not more than the limit.
    EXPECT_EQ(table_->sizeIndex, 0);
    // The eleventh entry of bucket 5 grows the index.
    add(110, 5 + 61 * 10);
    // The eleventh entry makes the chain longer than 10, so the index moves to ladder step 1 with
    // 127 buckets.
    EXPECT_EQ(table_->sizeIndex, 1);
    EXPECT_EQ(table_->bucketCount, 127u);
    expect_all_found();
}

TEST_F(HashTest, SizeIndexStopsAt15) {
    // Equal hashes share one bucket at every size, so each insertion past the 21st grows the
    // index by one step until the ladder ends.
    for (int i = 0; i < 21; ++i) add(i, 42);
    // The 21st insertion builds the index and returns without counting its bucket, so step 0 holds
    // all 21 entries in one bucket. The 22nd insertion then grows the index.
    EXPECT_EQ(table_->sizeIndex, 0);
    for (int step = 1; step <= 15; ++step) {
        add(100 + step, 42);
        ASSERT_EQ(table_->sizeIndex, step);
        ASSERT_EQ(table_->bucketCount, kHashTableSizes[step]);
    }
    // At step 15 insertion returns before counting the chain, so further equal hashes no longer
    // grow the index.
    add(200, 42);
    add(201, 42);
    EXPECT_EQ(table_->sizeIndex, 15);
    EXPECT_EQ(table_->bucketCount, 1823231u);
    expect_all_found();
}

TEST_F(HashTest, RemovalKeepsIndexAndOrder) {
    // With 30 entries the index is built on the 21st insertion, before any removal.
    for (int i = 0; i < 30; ++i) add(i, 3000 + 61 * (i % 3) + i);
    const int size_index = table_->sizeIndex;
    ASSERT_GE(size_index, 0);

    for (int i = 0; i < 30; i += 2) {
        sHashTableNode<Item>* e = lookup(i, items_[i]->hash);
        ASSERT_NE(e, nullptr);
        // Removal unlinks an entry from both the order list and its bucket chain. Even keys then
        // vanish from lookups while odd keys stay found.
        EXPECT_EQ(hashTable_removeEntry(table_, e), 0);
    }
    std::vector<int> odd;
    for (int i = 1; i < 30; i += 2) odd.push_back(i);
    EXPECT_EQ(order(), odd);
    EXPECT_EQ(table_->sizeIndex, size_index);
    for (int i = 1; i < 30; i += 2) EXPECT_NE(lookup(i, items_[i]->hash), nullptr) << i;
    EXPECT_EQ(lookup(0, items_[0]->hash), nullptr);

    while (table_->head != nullptr) hashTable_removeEntry(table_, table_->head);
    EXPECT_EQ(hashTable_size(table_), 0);
    // Emptying the table keeps the bucket array and its size, and find on the empty index returns
    // null.
    EXPECT_EQ(table_->sizeIndex, size_index);
    EXPECT_NE(table_->buckets, nullptr);
    EXPECT_EQ(hashTable_find(table_, nullptr, items_[1]->hash), nullptr);
    EXPECT_TRUE(destroyed().empty());  // removal leaves the items alone
}

TEST_F(HashTest, InsertBeforeAndMoveBeforeSetTheOrder) {
    struct Case {
        const char* name;
        int move;
        int before;  // -1: to the tail
        std::vector<int> expected;
    };
    const Case cases[] = {
        {.name = "to head", .move = 3, .before = 0, .expected = {3, 0, 1, 2, 4}},
        {.name = "to tail", .move = 1, .before = -1, .expected = {0, 2, 3, 4, 1}},
        {.name = "forward", .move = 0, .before = 3, .expected = {1, 2, 0, 3, 4}},
        {.name = "already before", .move = 1, .before = 2, .expected = {0, 1, 2, 3, 4}},
        {.name = "tail to tail", .move = 4, .before = -1, .expected = {0, 1, 2, 3, 4}},
        {.name = "onto itself", .move = 2, .before = 2, .expected = {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh table of keys 0..4, so the moves do not accumulate.
        hashTable_destroy(table_);
        table_ = hashTable_create(&record_destroy);
        items_.clear();
        std::vector<sHashTableNode<Item>*> entries;
        for (int k = 0; k < 5; ++k) {
            add(k, 500 + k);
            entries.push_back(table_->tail);
        }
        // Three cases hit moveBefore's early return: moving an entry onto itself, or before the
        // entry already next to it (for the tail, null).
        hashTable_moveBefore(table_, entries[c.move], c.before < 0 ? nullptr : entries[c.before]);
        EXPECT_EQ(order(), c.expected);
        expect_all_found();
    }

    // Inserting before an entry, across the building of the index.
    hashTable_destroy(table_);
    table_ = hashTable_create(&record_destroy);
    items_.clear();
    add(0, 1);
    // Each new key goes before the current head, so the order comes out reversed. Key 20, the 21st
    // entry, builds the index by walking the order list, and keys 21 and 22 are linked into
    // buckets directly.
    for (int k = 1; k <= 22; ++k) add(k, 1 + k, table_->head);
    std::vector<int> expected;
    for (int k = 22; k >= 0; --k) expected.push_back(k);
    EXPECT_EQ(order(), expected);
    // Hashes 1..23 are distinct and fall in separate buckets of 61, so no bucket passes the limit.
    EXPECT_EQ(table_->sizeIndex, 0);
    expect_all_found();
}

TEST_F(HashTest, DestroyDestroysItemsInOrder) {
    add(5, 1);
    add(3, 2);
    add(4, 3, table_->head);
    hashTable_destroy(table_);
    table_ = nullptr;
    // Key 4 was inserted before the head, so destruction follows list order 4, 5, 3 rather than
    // insertion order.
    EXPECT_EQ(destroyed(), (std::vector<int>{4, 5, 3}));
}

// Values of the hash as stored and sent: bytes 0x80..0xFF count as negative (sign-extended),
// so these differ from a hash of unsigned bytes (0x080, 0xff1, 0x082dcf7c, ...).
TEST(HashString, SignedBytePjwValues) {
    struct Case {
        std::string bytes;
        uint32_t hash;
    };
    // Traces: "a" gives 0x61. "\x80" is taken as 0xFFFFFF80; its top nibble is set, so XORing with
    // 0xF0 and then 0xF0000000 gives 0x0FFFFF70. "\xff" gives 0x0FFFFF0F the same way.
    const Case cases[] = {
        {.bytes = "", .hash = 0},
        {.bytes = "a", .hash = 0x61},
        {.bytes = "abcdefghij", .hash = 0x0abaa66a},
        {.bytes = "\x80", .hash = 0x0fffff70},
        {.bytes = "\xff\x01", .hash = 0x0ffff001},
        {.bytes = "caf\xc3\xa9-\xc3\xbc", .hash = 0x071dbe7c},
        {.bytes = "\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", .hash = 0x03456857},
        {.bytes = "\xff", .hash = 0x0fffff0f},
        {.bytes = "Crid\xe9\xe8\xf0\x9f\x8e\xac/Film-2026 \xff\xfe\x80\x7f", .hash = 0x084637af},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash_string(c.bytes), c.hash) << c.bytes;
        // The string_view overload passes data and size, so both overloads must give the same
        // value.
        EXPECT_EQ(hash_string(c.bytes.data(), c.bytes.size()), c.hash);
    }
}

}  // namespace
