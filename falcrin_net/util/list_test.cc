/*
 * Exercises the list of item pointers: front and back pushes, inserts, pops, removal by item or by
 * node, clearing, concatenation, null-list calls and concurrent use. Tests build lists through the
 * fixture's make(), which records each list so TearDown destroys every one still alive. Shape is
 * checked through contents(), which walks head to tail and verifies each previous link, the tail
 * pointer and list_size. Items point into the fixture's items_ array, whose slot i holds i, so a
 * list reads back as the indices pushed. record_destroy logs each destroyed item's value in a
 * shared log that SetUp empties, so tests can see which items a list destroyed and in what order.
 */
#include "falcrin_net/util/list.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace {

// Items whose destruction is recorded, in order.
std::vector<int>& destroyed() {
    // A function-local static, so the log exists on first use and every test shares it; SetUp
    // clears it before each test.
    static std::vector<int> log;
    return log;
}
// Only records the item's value: the items live in the fixture's array, so nothing is freed.
void record_destroy(int* item) { destroyed().push_back(*item); }
// A callback that differs from record_destroy, so list_cat is handed two lists whose destroy
// functions differ.
void other_destroy(int*) {}

// Walks the list both ways and checks that the links, ends and count agree.
std::vector<int> contents(const List<int>* list) {
    std::vector<int> forward;
    const ListNode<int>* last = nullptr;
    for (const ListNode<int>* n = list->head; n != nullptr; n = n->next) {
        // Each node's previous must be the node visited just before it, which for the head is
        // nullptr.
        EXPECT_EQ(n->previous, last);
        forward.push_back(*n->item);
        last = n;
    }
    // After the walk `last` is the final node, or nullptr for an empty list, so an empty list must
    // also have a null tail.
    EXPECT_EQ(list->tail, last);
    EXPECT_EQ(list_size(list), forward.size());
    return forward;
}

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        destroyed().clear();
        // Slot i holds i, so *item equals the item's index and contents() yields the indices that
        // were pushed.
        for (int i = 0; i < static_cast<int>(items_.size()); ++i) items_[i] = i;
    }
    void TearDown() override {
        // Destroys every list make() created, including ones a test has already emptied; lists
        // built with list_create directly are not in lists_ and are consumed or destroyed by their
        // test.
        for (List<int>* l : lists_) list_destroy(l);
    }
    List<int>* make(std::initializer_list<int> values, ListItemDestroy<int> destroy = nullptr) {
        List<int>* list = list_create(destroy);
        // Each value indexes items_, so it must lie in 0..9.
        for (int v : values) EXPECT_EQ(list_pushBack(list, &items_[v]), 0);
        lists_.push_back(list);
        return list;
    }
    // First node whose item holds `value`, or nullptr when none does.
    ListNode<int>* node_of(List<int>* list, int value) {
        for (ListNode<int>* n = list->head; n != nullptr; n = n->next) {
            if (*n->item == value) return n;
        }
        return nullptr;
    }

    std::array<int, 10> items_{};
    std::vector<List<int>*> lists_;
};

TEST_F(ListTest, PushAndInsertKeepOrderAndLinks) {
    List<int>* list = make({1, 2});
    EXPECT_EQ(list_pushFront(list, &items_[0]), 0);
    EXPECT_EQ(list_insert(list, &items_[5], node_of(list, 2)), 0);  // middle
    EXPECT_EQ(list_insert(list, &items_[6], node_of(list, 0)), 0);  // before the head
    EXPECT_EQ(list_insert(list, &items_[9], nullptr), 0);           // tail
    // Trace: {1, 2}, push 0 at the front gives 0 1 2; 5 before node 2 gives 0 1 5 2; 6 before the
    // head gives 6 0 1 5 2; 9 with a null node goes to the tail, giving 6 0 1 5 2 9.
    EXPECT_EQ(contents(list), (std::vector<int>{6, 0, 1, 5, 2, 9}));
    // Inserting before the head must move the head pointer as well, so peek now sees 6.
    EXPECT_EQ(list_peekFront(list), &items_[6]);
}

TEST_F(ListTest, PopFrontHandsOverItemsAndEmptyListStaysUsable) {
    List<int>* list = make({3, 4}, &record_destroy);
    EXPECT_EQ(list_popFront(list), &items_[3]);
    EXPECT_EQ(list_popFront(list), &items_[4]);
    // A third pop on the emptied list returns nullptr rather than failing.
    EXPECT_EQ(list_popFront(list), nullptr);
    EXPECT_EQ(list_peekFront(list), nullptr);
    EXPECT_TRUE(destroyed().empty());  // popped items belong to the caller
    EXPECT_EQ(contents(list), std::vector<int>{});

    // Pushing after emptying checks that head and tail were reset, so the new node becomes both.
    EXPECT_EQ(list_pushBack(list, &items_[7]), 0);
    EXPECT_EQ(contents(list), std::vector<int>{7});
}

TEST_F(ListTest, RemoveMatchesIdentityNotContent) {
    int twin = 2;  // same value as items_[2], another object
    List<int>* list = make({1, 2, 3});
    // list_remove compares item pointers: &twin is not in the list even though *twin is 2, so it
    // returns -1 and nothing changes.
    EXPECT_EQ(list_remove(list, &twin), -1);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list_pushFront(list, &twin), 0);
    // With both present, removing &items_[2] takes the node at index 2 of 2 1 2 3, leaving twin at
    // the head.
    EXPECT_EQ(list_remove(list, &items_[2]), 0);
    EXPECT_EQ(contents(list), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(list->head->item, &twin);
}

TEST_F(ListTest, RemoveNodeAtEachPosition) {
    struct Case {
        int remove;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {.remove = 1, .expected = {2, 3}},
        {.remove = 2, .expected = {1, 3}},
        {.remove = 3, .expected = {1, 2}},
    };
    // Each case gets a fresh list, so removing the head, the middle and the tail are checked
    // separately.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remove);
        List<int>* list = make({1, 2, 3}, &record_destroy);
        EXPECT_EQ(list_removeNode(list, node_of(list, c.remove)), 0);
        EXPECT_EQ(contents(list), c.expected);
    }
    // list_removeNode unlinks without running the destroy callback, so the log is still empty
    // after all three cases.
    EXPECT_TRUE(destroyed().empty());
    List<int>* single = make({4});
    // Removing the only node must clear both head and tail.
    EXPECT_EQ(list_removeNode(single, single->head), 0);
    EXPECT_EQ(contents(single), std::vector<int>{});
}

TEST_F(ListTest, ClearDestroysItemsHeadToTail) {
    List<int>* list = make({4, 1, 3}, &record_destroy);
    EXPECT_EQ(list_clear(list), 0);
    // list_clear runs the callback from head to tail, so the log follows push order 4 1 3 rather
    // than value order.
    EXPECT_EQ(destroyed(), (std::vector<int>{4, 1, 3}));
    EXPECT_EQ(contents(list), std::vector<int>{});

    // Empties the log so that only list_destroy's callback is counted next.
    destroyed().clear();
    List<int>* own = list_create(&record_destroy);
    list_pushBack(own, &items_[8]);
    // list_destroy runs the callback on the remaining item too; `own` is not in lists_, so
    // TearDown does not touch it again.
    EXPECT_EQ(list_destroy(own), 0);
    EXPECT_EQ(destroyed(), std::vector<int>{8});
}

TEST_F(ListTest, CatAppendsAndConsumesSource) {
    struct Case {
        const char* name;
        std::vector<int> destination;
        std::vector<int> source;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {.name = "both", .destination = {1, 2}, .source = {3, 4}, .expected = {1, 2, 3, 4}},
        {.name = "empty source", .destination = {1, 2}, .source = {}, .expected = {1, 2}},
        {.name = "empty destination", .destination = {}, .source = {3}, .expected = {3}},
        {.name = "both empty", .destination = {}, .source = {}, .expected = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination is registered through make() for TearDown; the source is not, because
        // list_cat frees it.
        List<int>* destination = make({}, &record_destroy);
        for (int v : c.destination) list_pushBack(destination, &items_[v]);
        List<int>* source = list_create(&record_destroy);  // consumed by list_cat
        for (int v : c.source) list_pushBack(source, &items_[v]);
        // On success list_cat returns the destination pointer itself.
        EXPECT_EQ(list_cat(destination, source), destination);
        EXPECT_EQ(contents(destination), c.expected);
        // Pushing after the join checks that the tail moved to the source's last node, or stayed
        // put when the source was empty.
        EXPECT_EQ(list_pushBack(destination, &items_[9]), 0);  // the tail link is sound
        EXPECT_EQ(destination->tail->item, &items_[9]);
    }
    // Items moved from source to destination instead of being destroyed; TearDown's destruction of
    // the destinations comes after this check.
    EXPECT_TRUE(destroyed().empty());
}

TEST_F(ListTest, CatRefusalsChangeNothing) {
    // a, b and c differ only in their destroy callbacks, so that difference is what the first two
    // refusals below turn on.
    List<int>* a = make({1, 2}, &record_destroy);
    List<int>* b = make({3}, &other_destroy);
    List<int>* c = make({4}, nullptr);
    // Asserted: a concatenation that went through has freed its source, which the checks below
    // read.
    ASSERT_EQ(list_cat(a, b), nullptr);
    ASSERT_EQ(list_cat(a, c), nullptr);
    ASSERT_EQ(list_cat(a, a), nullptr);  // would free the destination itself
    ASSERT_EQ(list_cat(a, nullptr), nullptr);
    // The cast gives the template a List<int> to deduce from, which a bare nullptr could not.
    ASSERT_EQ(list_cat(static_cast<List<int>*>(nullptr), a), nullptr);
    // a still holds its two items after all five refusals.
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2}));
    // The analyzer takes gtest's comparison for opaque and follows a refused concatenation of b
    // that went through anyway; the assertion above ends the test on that path.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete)
    EXPECT_EQ(contents(b), std::vector<int>{3});
    EXPECT_EQ(contents(c), std::vector<int>{4});
}

TEST_F(ListTest, NullListFails) {
    // A typed null, so each templated call can deduce List<int>.
    List<int>* none = nullptr;
    EXPECT_EQ(list_pushBack(none, &items_[0]), -1);
    EXPECT_EQ(list_pushFront(none, &items_[0]), -1);
    EXPECT_EQ(list_insert(none, &items_[0], nullptr), -1);
    EXPECT_EQ(list_popFront(none), nullptr);
    EXPECT_EQ(list_peekFront(none), nullptr);
    // A null list reports size 0 rather than an error value.
    EXPECT_EQ(list_size(none), 0u);
    EXPECT_EQ(list_remove(none, &items_[0]), -1);
    EXPECT_EQ(list_removeNode(none, nullptr), -1);
    EXPECT_EQ(list_clear(none), -1);
    EXPECT_EQ(list_destroy(none), -1);
    // A real list paired with a null node is refused as well.
    EXPECT_EQ(list_removeNode(make({1}), nullptr), -1);
}

TEST_F(ListTest, ConcurrentPushAndPopLoseNothing) {
    // Each thread touches only its own half of `values`, so item pointers never repeat.
    constexpr int kPerThread = 20000;
    List<int>* list = make({});
    std::vector<int> values(2 * static_cast<std::size_t>(kPerThread));
    // The producer appends the first half at the back while the main thread prepends the second
    // half at the front, so both ends change at once.
    std::thread producer([&] {
        for (int i = 0; i < kPerThread; ++i) list_pushBack(list, &values[i]);
    });
    for (int i = kPerThread; i < 2 * kPerThread; ++i) list_pushFront(list, &values[i]);
    producer.join();
    // Every push from both threads must land: 40000 nodes.
    EXPECT_EQ(list_size(list), 2u * kPerThread);

    int popped = 0;
    // Two threads each pop kPerThread times; popped and own are each written by one thread only
    // and read after the join.
    std::thread consumer([&] {
        for (int i = 0; i < kPerThread; ++i) popped += list_popFront(list) != nullptr;
    });
    int own = 0;
    for (int i = 0; i < kPerThread; ++i) own += list_popFront(list) != nullptr;
    consumer.join();
    // Every one of the 40000 pops must have returned an item.
    EXPECT_EQ(popped + own, 2 * kPerThread);
    // contents() also rechecks that links, tail and size agree after the concurrent pops.
    EXPECT_EQ(contents(list), std::vector<int>{});
}

}  // namespace
