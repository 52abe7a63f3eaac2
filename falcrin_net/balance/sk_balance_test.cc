/*
 * Exercises balancing at three depths. The pure arithmetic of reserves, push limits, node weights
 * and bit reversal is checked directly. Slice order, tracking lines and receiver plans are checked
 * against a fake directory. Content-store tests cover data creation, pushing and room making, and
 * message tests have the node talk to itself on loopback. The fake alive list lives in the global
 * g_dir, which Directory's plain function pointers read. Each fixture resets g_dir, installs the
 * fake functions through setDirectory, and restores the real ones with setDirectory({}) in
 * TearDown, so no test leaks its directory into the next.
 */
#include "falcrin_net/balance/sk_balance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_contents.h"
#include "falcrin_net/storage/sk_storage_internal.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/connection.h"
#include "framework/connection/fake_peer_testing.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/timer/timer.h"

namespace {

namespace bal = sk::balance;
using sk::balance_test::kCrid;
using sk::balance_test::node;

constexpr const char* kOtherCrid = "c-000004712-b000043-older";
constexpr const char* kThirdCrid = "c-000004713-b000044-newer";

// A node nobody connects to: behind NAT, so a send to it is dropped before any socket is made.
sk_nodeid_t unreachable(int n, int level = 12) {
    sk_nodeid_t id = node(n);
    // Flags 1 is what availability reads as natted, so such a node's tracking line weighs 0.
    sk_nodeid_set_global_ip_flags(&id, 1);
    sk_nodeid_set_trustlevel(&id, level);
    return id;
}

// The alive list as the tests want it.
struct FakeDirectory {
    // known and good back fake_known and fake_good. regular and buddies are returned exactly as
    // listed, which fixes the order the plan tests expect.
    std::vector<sk_nodeid_t> known, good, regular, buddies;
    // Matches by node key, the same comparison balancing uses for the own node.
    static bool contains(const std::vector<sk_nodeid_t>& v, const sk_nodeid_t* nid) {
        return std::any_of(v.begin(), v.end(),
                           [&](const sk_nodeid_t& x) { return nodekey_of(x) == nodekey_of(*nid); });
    }
};
// Global, because Directory holds plain function pointers that cannot capture state.
FakeDirectory g_dir;
bool fake_known(const sk_nodeid_t* nid) { return FakeDirectory::contains(g_dir.known, nid); }
bool fake_good(const sk_nodeid_t* nid) { return FakeDirectory::contains(g_dir.good, nid); }
std::vector<sk_nodeid_t> fake_regular() { return g_dir.regular; }
std::vector<sk_nodeid_t> fake_buddies() { return g_dir.buddies; }

// Builds the expected line when every slice is equally available. Slice 0 is set without counting
// any size, then slices 1..n−1 are taken in bit-reversed order while sum+size stays below max, the
// same strict bound as sk_balance_calculateData.
std::string bit_reversed_line(int n, int64_t max, int32_t size) {
    std::vector<uint16_t> slices;
    for (int i = 1; i < n; ++i) slices.push_back(static_cast<uint16_t>(i));
    std::sort(slices.begin(), slices.end(),
              [](uint16_t a, uint16_t b) { return bal::reverseBits(a) < bal::reverseBits(b); });
    std::string line(static_cast<std::size_t>(n), '0');
    line[0] = '1';
    int64_t sum = 0;
    for (uint16_t s : slices) {
        if (sum + size >= max) break;
        sum += size;
        line[s] = '1';
    }
    return line;
}

// Balance data of `n` slices (slice 0 without content) of `size` bytes each.
sk_balance_data make_data(const char* crid, int n, int32_t size, int64_t max, int64_t min) {
    sk_balance_data d;
    d.crid = crid;
    d.numSlices = n;
    d.sliceSizes.assign(static_cast<std::size_t>(n), size);
    // Slice 0 costs nothing in the sums, and the total covers slices 1..n−1 only.
    d.sliceSizes[0] = 0;
    d.totalContentSize = int64_t{size} * (n - 1);
    d.maxPushifyContentSize = max;
    d.minPushifyContentSize = min;
    return d;
}

// Builds an in-memory tracking file with one line per pair, each stamped 100.
TrackingFilePtr tracking_with(int n, const std::vector<std::pair<sk_nodeid_t, std::string>>& lines,
                              const char* crid = kCrid) {
    TrackingFilePtr t(trackingFile_create(crid, n, nullptr, nullptr));
    for (const auto& [nid, avail] : lines) trackingFile_setNode(t.get(), &nid, avail.c_str(), 100);
    return t;
}

// --- Arithmetic without a store

TEST(BalanceLimits, ReserveAndPushLimits) {
    // Ratios 2 and 4 give a maxShare of 0.5 before any cut and a minShare of 0.25 in every case.
    const bal::Settings s{.pushifyRatio = 2, .minPushifyRatio = 4};
    // 5×1000 is below the minimum reserve, so the minimum is the first term.
    EXPECT_EQ(bal::reserve(1000), 165360 + 5000 + 52224);
    // 5×100000 exceeds the minimum, so it appears in both terms.
    EXPECT_EQ(bal::reserve(100000), 500000 + 500000 + 52224);
    // reserve(100000) is 1,052,224. With a 4,000,000 push space, max is 4,000,000 − 1,052,224 =
    // 2,947,776. With 3,000,000 it is 1,947,776, below the min of 2,500,000, and pushLimits still
    // returns it. For the truncated case, 999×0.5 = 499.5 becomes 499 and 999×0.25 = 249.75
    // becomes 249.
    struct Case {
        const char* name;
        int64_t total, largest, push;
        int64_t max, min;
        double share;
    } cases[] = {
        {"room for half", 10000000, 100000, 104857600, 5000000, 2500000, 0.5},
        {"reserve cuts max", 10000000, 100000, 4000000, 2947776, 2500000, 0.2947776},
        {"max falls below min", 10000000, 100000, 3000000, 1947776, 2500000, 0.1947776},
        {"truncated", 999, 1, 104857600, 499, 249, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bal::PushLimits l = bal::pushLimits(c.total, c.largest, c.push, s);
        EXPECT_EQ(l.max, c.max);
        EXPECT_EQ(l.min, c.min);
        EXPECT_DOUBLE_EQ(l.maxShare, c.share);
        EXPECT_DOUBLE_EQ(l.minShare, 0.25);
    }
}

TEST(BalanceWeights, NodeWeightByReachabilityLevelAndCloseness) {
    struct Case {
        const char* name;
        bal::NodeView node;
        double weight;
    } cases[] = {
        {"behind NAT", {.natted = true, .known = true, .level = 12, .goodEnough = true}, 0.0},
        {"not in the alive list",
         {.natted = false, .known = false, .level = 12, .goodEnough = false},
         0.5},
        {"two levels away",
         {.natted = false, .known = true, .level = 10, .goodEnough = true},
         1.0 / 3},
        {"one level away", {.natted = false, .known = true, .level = 13, .goodEnough = false}, 0.5},
        {"own level, good enough",
         {.natted = false, .known = true, .level = 12, .goodEnough = true},
         1.0},
        {"own level, far",
         {.natted = false, .known = true, .level = 12, .goodEnough = false},
         0.75},
    };
    // Own level is 12. One level away gives 0.5 even without goodEnough, and two away gives 1/3
    // even with it.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(bal::nodeWeight(c.node, 12), c.weight) << c.name;
    // Bit 0 moves to bit 15, so 1 becomes 0x8000. 0x8001 reads the same both ways.
    EXPECT_EQ(bal::reverseBits(1), 32768);
    EXPECT_EQ(bal::reverseBits(2), 16384);
    EXPECT_EQ(bal::reverseBits(0x8001), 0x8001);
}

// --- Order and tracking line (the own node id is needed: the own line is not counted)

class BalanceOrderTest : public ::testing::Test {
  protected:
    // Installs an own node id at level 12, because availability skips the own line by that id and
    // measures level distance from it.
    void SetUp() override {
        own_ = node(999);
        sk_nodeid_set_trustlevel(&own_, 12);
        sk_nodeid_set_nodeid(&own_);
        g_dir = {};
        bal::setDirectory({fake_known, fake_good, fake_regular, fake_buddies});
    }
    void TearDown() override {
        // Null fields put back the alive-list functions for the tests that follow.
        bal::setDirectory({});
        sk_nodeid_forget();
    }
    sk_nodeid_t own_{};
};

TEST_F(BalanceOrderTest, EquallyAvailableSlicesKeepBitReversedOrderUpToHalf) {
    const int n = 1000;
    const int32_t size = 1000;
    // max is 999×1000/2 = 499500.
    sk_balance_data d = make_data(kCrid, n, size, (n - 1) * int64_t{size} / 2, 0);
    const std::string all(static_cast<std::size_t>(n), '1');
    // unreachable(1) weighs 0, and nodes 2 and 3 are not in g_dir.known, so each weighs 0.5. Every
    // slice then has availability 1.0, and only bit reversal decides the order.
    auto t = tracking_with(n, {{unreachable(1), all}, {node(2), all}, {node(3), all}});
    ASSERT_EQ(sk_balance_calculateData(t.get(), &d), 0);
    EXPECT_TRUE(d.calculated);
    ASSERT_EQ(d.sliceOrder.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(d.sliceOrder[0], 0);
    EXPECT_EQ(d.sliceOrder[1], 512);  // reversed 0x0040, the smallest of 1..999
    EXPECT_EQ(d.trackingLine, bit_reversed_line(n, d.maxPushifyContentSize, size));
    // 499 slices of 1000 make 499000, and one more would reach 500000 ≥ 499500.
    EXPECT_EQ(std::count(d.trackingLine.begin(), d.trackingLine.end(), '1'), 1 + 499);
}

TEST_F(BalanceOrderTest, RarestFirstWeightedAndOwnLineIgnored) {
    const sk_nodeid_t a = node(1), b = node(2), c = node(3), d = node(4);
    // All four are known and good at the own level, so each line weighs 1.
    g_dir.known = {a, b, c, d};
    g_dir.good = {a, b, c, d};
    // Slice:                       0123456
    auto t = tracking_with(7, {{a, "1111111"},
                               {b, "1110011"},
                               {c, "1100000"},
                               {d, "1100000"},
                               {unreachable(5), "1001100"},  // weight 0
                               {own_, "1001100"}});          // not counted
    // Slice 0 is held by a, b, c and d (4), slice 1 also by all four, slices 2, 5 and 6 by a and
    // b, and slices 3 and 4 by a alone. In the order, 4 precedes 3 (0x2000 < 0xC000), and 2, 6, 5
    // follow from 0x4000, 0x6000 and 0xA000.
    const auto avail = bal::availability(*t, 7);
    EXPECT_EQ(avail, (std::vector<double>{4, 4, 2, 1, 1, 2, 2}));
    // lo 1, hi 4: values min(v, 3) - 1; equal ones by reversed number; slice 1, held by all,
    // comes last.
    EXPECT_EQ(bal::sliceOrder(avail), (std::vector<uint16_t>{0, 4, 3, 2, 6, 5, 1}));

    // Weights: other level 1/3, unknown 0.5, own level far 0.75; a shorter file counts its
    // slices only.
    sk_nodeid_t other_level = node(6);
    sk_nodeid_set_trustlevel(&other_level, 10);
    g_dir.known = {other_level, a};
    g_dir.good = {};
    auto short_file = tracking_with(3, {{other_level, "111"}, {node(7), "011"}, {a, "001"}});
    // Slice 0 has only other_level's 1/3. Slice 1 adds node(7), which is unknown, at 0.5. Slice 2
    // adds a at 0.75, since a is at the own level but not good. Slices 3 and 4 lie beyond the
    // three-slice file and stay 0.
    EXPECT_EQ(bal::availability(*short_file, 5),
              (std::vector<double>{1.0 / 3, 1.0 / 3 + 0.5, 1.0 / 3 + 0.5 + 0.75, 0, 0}));
}

TEST_F(BalanceOrderTest, FaultyArguments) {
    sk_balance_data d = make_data(kCrid, 4, 10, 100, 0);
    auto t = tracking_with(4, {});
    EXPECT_EQ(sk_balance_calculateData(nullptr, &d), -1);
    EXPECT_EQ(sk_balance_calculateData(t.get(), nullptr), -1);
    // With sliceSizes now shorter than numSlices, check_args refuses.
    d.sliceSizes.pop_back();
    EXPECT_EQ(sk_balance_calculateData(t.get(), &d), -1);
    EXPECT_EQ(sk_balance_pushifyFromData(t.get(), nullptr), -1);
}

TEST(BalancePlans, IndexAndTrackingReceivers) {
    const sk_nodeid_t own = unreachable(999), a = unreachable(1), gone = unreachable(2),
                      c = unreachable(3), d = unreachable(4), e = unreachable(5),
                      s1 = unreachable(6, 2), s2 = unreachable(7, 2);
    g_dir = {};
    g_dir.regular = {c, a, d, e};
    g_dir.buddies = {s1, s2};
    bal::setDirectory({fake_known, fake_good, fake_regular, fake_buddies});
    IndexFilePtr index(indexfile_create(kCrid));
    indexfile_add(&own, index.get(), 10);
    indexfile_add(&a, index.get(), 10);
    indexfile_add(&gone, index.get(), 10);
    // gone is removed at a later time than it was added, so it is not planned. own is in the index
    // but is excluded as the own node.
    indexfile_remove(&gone, index.get(), 11);

    // Compares plans by node key and delay only.
    auto keys = [](const std::vector<bal::Send>& plan) {
        std::vector<std::pair<NodeKey, int>> out;
        for (const auto& s : plan) out.emplace_back(nodekey_of(s.nid), s.delayMs);
        return out;
    };
    // With limit 3, a comes from the index at 0 ms. The three regular nodes not in it, c, d and e,
    // follow 250 ms apart. The three regulars use up the limit, so no buddy is added.
    auto k = [](const sk_nodeid_t& n, int delay) { return std::make_pair(nodekey_of(n), delay); };
    // Index: the index's nodes, then regular nodes spaced on, then buddies at once.
    EXPECT_EQ(keys(bal::planIndexReceivers(index.get(), own, 3)),
              (std::vector{k(a, 0), k(c, 250), k(d, 500), k(e, 750)}));
    // Only three regular nodes are outside the index, so limit 4 leaves one place, and buddy s1
    // takes it at once.
    EXPECT_EQ(keys(bal::planIndexReceivers(index.get(), own, 4)),
              (std::vector{k(a, 0), k(c, 250), k(d, 500), k(e, 750), k(s1, 0)}));
    // Tracking: at most `limit` in all.
    EXPECT_EQ(keys(bal::planTrackingReceivers(index.get(), own, 3)),
              (std::vector{k(a, 0), k(c, 250), k(d, 500)}));
    // Without a stored index only regular nodes are planned, in directory order, and the first is
    // sent at once.
    EXPECT_EQ(keys(bal::planTrackingReceivers(nullptr, own, 2)), (std::vector{k(c, 0), k(a, 250)}));
    bal::setDirectory({});
}

// --- With a content store

// Slice files of `n` - 1 content slices of `payload` bytes.
class BalanceStoreTest : public sk::balance_test::StoreFixture {
  protected:
    // Timers are started because spaced sends are scheduled on them. The settings make the maximum
    // half the content and the minimum a quarter.
    void SetUp() override {
        StoreFixture::SetUp();
        sk_fw_timer_init_function();
        g_dir = {};
        bal::setDirectory({fake_known, fake_good, fake_regular, fake_buddies});
        bal::setSettings({.pushifyRatio = 2, .minPushifyRatio = 4});
    }
    void TearDown() override {
        // Pending sends are dropped before the timers stop, so none outlives the fixture.
        bal::dropPending();
        bal::setDirectory({});
        sk_fw_timer_stop_function();
        StoreFixture::TearDown();
    }

    // Stores the info slice and the complete content slices named in `complete` ('1'), all in
    // class `cls`; the other slices are not stored.
    void store_content(const char* crid, int n, uint32_t payload, const std::string& complete,
                       int cls = SK_STORAGE_CLASS_PULL) {
        InfoSliceInput in;
        for (int i = 1; i < n; ++i) {
            // One header digest and one payload size per content slice, giving an info slice for
            // n−1 slices.
            in.header_digests.push_back(Md5Digest{});
            in.payload_sizes.push_back(payload);
        }
        const std::vector<uint8_t> info = sliceWriter_makeInfoSlice(in);
        const int64_t total = int64_t{payload} * (n - 1);
        ASSERT_EQ(sk_storage_setContentAllowed(crid, total, total), 0);
        ASSERT_EQ(sk_storage_create(crid, 0, cls, static_cast<int>(info.size()), 0), 0);
        ASSERT_EQ(sk_storage_store(crid, 0, 0, static_cast<int>(info.size()), info.data()), 0);
        // Each stored slice file is 1024 bytes longer than its payload.
        const std::vector<uint8_t> bytes(1024 + payload, 0x5a);
        for (int i = 1; i < n; ++i) {
            if (complete[static_cast<std::size_t>(i)] != '1') continue;
            ASSERT_EQ(sk_storage_create(crid, i, cls, static_cast<int>(bytes.size()), 0), 0);
            ASSERT_EQ(sk_storage_store(crid, i, 0, static_cast<int>(bytes.size()), bytes.data()),
                      0);
        }
    }
    // '1' for the slices in push space, '0' for the others.
    std::string classes(const char* crid, int n) {
        // A slice that is not stored keeps '-'.
        std::string out(static_cast<std::size_t>(n), '-');
        for (int i = 0; i < n; ++i) {
            sFileStat st{};
            if (sk_storage_stat(crid, i, &st) == 0)
                out[static_cast<std::size_t>(i)] =
                    st.fileClass == SK_STORAGE_CLASS_PUSH ? '1' : '0';
        }
        return out;
    }
    // Sets a content's last use under the store lock, which decides the least-recently-used order
    // in the removal tests.
    void set_last_use(const char* crid, int64_t t) {
        sk::storage::locked_call([&]() REQUIRES(sk::storage::store().lock) {
            sk::storage::store().find(*sk::storage::crid_key(crid))->last_use = t;
            return 0;
        });
    }
};

TEST_F(BalanceStoreTest, CreateDataFromTheInfoSliceAndPushSpace) {
    // 4 slices of 1000 bytes, slice 2 already in push space.
    store_content(kCrid, 5, 1000, "01011");
    // Slice 2 is stored again, now in push space, which is why the data's tracking line starts as
    // "00100".
    ASSERT_EQ(sk_storage_create(kCrid, 2, SK_STORAGE_CLASS_PUSH, 2024, 0), 0);
    ASSERT_EQ(sk_storage_store(kCrid, 2, 0, 2024, std::vector<uint8_t>(2024).data()), 0);
    auto d = sk_balance_createData(kCrid, 5);
    ASSERT_TRUE(d);
    // 4000 content bytes give a max of 4000/2 and a min of 4000/4.
    EXPECT_EQ(d->maxPushifyContentSize, 2000);
    EXPECT_EQ(d->minPushifyContentSize, 1000);
    EXPECT_EQ(d->totalContentSize, 4000);
    EXPECT_EQ(d->sliceSizes, (std::vector<int32_t>{0, 1000, 1000, 1000, 1000}));
    EXPECT_EQ(d->trackingLine, "00100");
    EXPECT_EQ(d->crid, kCrid);

    // A slice count that does not match the info slice; an unknown content.
    EXPECT_FALSE(sk_balance_createData(kCrid, 6));
    EXPECT_FALSE(sk_balance_createData(kOtherCrid, 5));
}

TEST_F(BalanceStoreTest, ContentTooLargeForThePushSpaceGetsNoData) {
    // 400 slices of 1 MiB in 100 MiB of push space: max = push - reserve falls below a quarter.
    store_content(kCrid, 401, 1048576, std::string(401, '0'));
    // Half of 400 MiB does not fit, so max is the push space minus a reserve of more than 10 MiB,
    // which falls below the quarter of 100 MiB.
    EXPECT_FALSE(sk_balance_createData(kCrid, 401));
    // 100 slices fit.
    store_content(kOtherCrid, 101, 1048576, std::string(101, '0'));
    auto d = sk_balance_createData(kOtherCrid, 101);
    ASSERT_TRUE(d);
    // Half of 100 MiB plus the reserve fits, so max stays at half.
    EXPECT_EQ(d->maxPushifyContentSize, 100 * 1048576 / 2);
}

TEST_F(BalanceStoreTest, FromDiscKeepsOnlyCompleteSlicesAndNeedsTheMinimum) {
    store_content(kCrid, 5, 1000, "01100");
    auto d = sk_balance_createData(kCrid, 5);
    ASSERT_TRUE(d);
    auto t = tracking_with(5, {});
    // Order 0, 4, 2, 1, 3 (all equal); slice 4 is missing, 2 is kept, 1 would reach the max.
    ASSERT_EQ(sk_balance_calculateDataFromDisc(t.get(), d.get()), 0);
    EXPECT_EQ(d->trackingLine, "10100");

    // The walk still sums 1000, which is below 1001. The call fails before setting calculated.
    d->minPushifyContentSize = 1001;
    d->calculated = false;
    EXPECT_EQ(sk_balance_calculateDataFromDisc(t.get(), d.get()), -1);
    EXPECT_FALSE(d->calculated);
}

TEST_F(BalanceStoreTest, PushifyMovesSlicesAndWritesTheOwnLine) {
    store_content(kCrid, 5, 1000, "01111");
    auto d = sk_balance_createData(kCrid, 5);
    ASSERT_TRUE(d);
    TrackingFilePtr t(trackingFile_create(kCrid, 5, nullptr, nullptr));
    ASSERT_EQ(sk_balance_calculateDataFromDisc(t.get(), d.get()), 0);
    // Slices 1..4 are all complete with equal availability, so the order is 0,4,2,1,3. Slice 4
    // brings the sum to 1000, and slice 2 would reach the max of 2000.
    EXPECT_EQ(d->trackingLine, "10001");
    IndexFilePtr found(indexfile_create(kCrid));
    const sk_nodeid_t holder = unreachable(1);
    indexfile_add(&holder, found.get(), 500);
    // The found index lists holder, and the saved index keeps holder beside the own node.
    ASSERT_EQ(sk_balance_pushifyFromData(t.get(), d.get(), found.get()), 0);
    EXPECT_EQ(classes(kCrid, 5), "10001");

    TrackingFilePtr saved(trackingFile_load(kCrid, nullptr, nullptr));
    ASSERT_TRUE(saved);
    ASSERT_NE(trackingFile_getNode(saved.get(), &own_), nullptr);
    EXPECT_EQ(trackingFile_getNode(saved.get(), &own_)->availability, "10001");
    IndexFilePtr index(indexfile_load(kCrid));
    EXPECT_TRUE(indexfile_containsNode(index.get(), &own_));
    EXPECT_TRUE(indexfile_containsNode(index.get(), &holder));

    // A new line: slice 4 goes back to pull, 2 and 3 come into push.
    d->trackingLine = "10110";
    ASSERT_EQ(sk_balance_pushifyFromData(t.get(), d.get()), 0);
    EXPECT_EQ(classes(kCrid, 5), "10110");
    saved.reset(trackingFile_load(kCrid, nullptr, nullptr));
    EXPECT_EQ(trackingFile_getNode(saved.get(), &own_)->availability, "10110");

    // Below the minimum, or without the info slice, nothing moves.
    d->trackingLine = "10000";
    // Only slice 0 is set, so the sum of 0 is below the min of 1000.
    EXPECT_EQ(sk_balance_pushifyFromData(t.get(), d.get()), -1);
    d->trackingLine = "01111";
    // Slice 0 is not set.
    EXPECT_EQ(sk_balance_pushifyFromData(t.get(), d.get()), -1);
    // Neither failing call moved a slice.
    EXPECT_EQ(classes(kCrid, 5), "10110");
    // Receivers were all unreachable: nothing is left pending.
    EXPECT_EQ(bal::pendingSends(), 0);
}

TEST_F(BalanceStoreTest, RemovePushContentsTakesTheOldestFirst) {
    store_content(kOtherCrid, 3, 1000, "011", SK_STORAGE_CLASS_PUSH);
    store_content(kThirdCrid, 3, 1000, "011", SK_STORAGE_CLASS_PUSH);
    store_content(kCrid, 3, 1000, "011");  // pull only: never a candidate
    // Both pushed contents have a tracking file with the own line; the older one a second node.
    const sk_nodeid_t other = unreachable(1);
    for (const char* crid : {kOtherCrid, kThirdCrid}) {
        auto t = tracking_with(3, {{own_, "111"}}, crid);
        if (crid == kOtherCrid) trackingFile_setNode(t.get(), &other, "010", 100);
        ASSERT_EQ(trackingFile_save(t.get()), 0);
    }
    set_last_use(kOtherCrid, 1000);
    set_last_use(kThirdCrid, 2000);

    const int64_t available = sk_storage_getAvailablePushSpace();
    // One byte more than is free forces room making. The content used least recently (last use
    // 1000) goes first, and its push slices free enough.
    ASSERT_EQ(sk_balance_removePushContents(available + 1), 0);
    // The older content lost its push slices (its info slice, left alone, went with them).
    EXPECT_EQ(classes(kOtherCrid, 3).find('1'), std::string::npos);
    EXPECT_EQ(classes(kThirdCrid, 3), "111");
    TrackingFilePtr t(trackingFile_load(kOtherCrid, nullptr, nullptr));
    ASSERT_TRUE(t);
    // Only the own line is removed from its tracking file; the other node's line stays.
    EXPECT_EQ(trackingFile_getNode(t.get(), &own_), nullptr);
    EXPECT_NE(trackingFile_getNode(t.get(), &other), nullptr);

    // More than all push space: everything pushed goes, then it fails.
    EXPECT_EQ(sk_balance_removePushContents(int64_t{1} << 40), -1);
    EXPECT_EQ(classes(kThirdCrid, 3).find('1'), std::string::npos);
    EXPECT_EQ(classes(kCrid, 3), "000");
    auto listed = sk_storage_listContents();
    for (const auto& c : listed) EXPECT_EQ(c.pushFiles, c.specialFiles) << c.crid;
}

// --- Messages: the node talks to itself on loopback

struct Answers {
    // The response types in arrival order, so tests compare whole sequences.
    std::vector<std::string> types;
};
Answers g_answers;
void on_answer(sk_handle_t response, sk_handle_t) {
    g_answers.types.emplace_back(sk_fw_message_getType(response));
}
void on_error(sk_handle_t, sk_handle_t, int) {}

class BalanceMessageTest : public BalanceStoreTest {
  protected:
    // Binds the node's connections to loopback within a fixed port range for these tests.
    std::string extra_config() override {
        return "<sk_conn><default_timeout>10000</default_timeout><user_defined_ports>1"
               "</user_defined_ports><first_port_in_range>46520</first_port_in_range>"
               "<number_of_ports_in_range>40</number_of_ports_in_range><bind_address>127.0.0.1"
               "</bind_address><frame_mask>5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f"
               "</frame_mask></sk_conn>";
    }
    void SetUp() override {
        BalanceStoreTest::SetUp();
        // A loopback address makes a connection to own_ reach this same node.
        sk_nodeid_set_global_ip(&own_, INADDR_LOOPBACK);
        sk_nodeid_set_nodeid(&own_);
        ASSERT_EQ(sk_fw_connection_init_function(), 0);
        sk_fw_message_init_function();
        sk_fw_bandwidth_init_function();
        ASSERT_EQ(sk_balance_init_function(), 0);
        bal::setSettings({.pushifyRatio = 2, .minPushifyRatio = 4});
        // own_ is read back so it matches the id installed after the module init.
        sk_nodeid_get_nodeid(&own_);
        g_answers = {};
    }
    void TearDown() override {
        // Clears the contents asked about, so one test's list does not keep another's updates.
        bal::forgetAsked();
        sk_balance_stop_function();
        sk_fw_connection_stop_function();
        sk_fw_message_stop_function();
        sk_fw_bandwidth_stop_function();
        BalanceStoreTest::TearDown();
    }
    // Drives timers and connection polls until done holds or 10 s pass. Each poll waits at most
    // until the next timer expiry, capped at 10 ms.
    bool turn_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            sk_fw_timer_poll();
            sk_fw_connection_poll(sk_fw_timer_nextExpiryMs(10));
        }
        return true;
    }
    static std::vector<uint8_t> payload(const char* crid, const char* text, int length) {
        // A zero-padded CRIDSIZE field holding the crid, followed by the text.
        std::vector<uint8_t> p(CRIDSIZE + static_cast<std::size_t>(std::max(length, 0)), 0);
        std::memcpy(p.data(), crid, std::strlen(crid));
        if (length > 0) std::memcpy(p.data() + CRIDSIZE, text, static_cast<std::size_t>(length));
        return p;
    }
    void request(sk_handle_t conn, const char* type, const std::vector<uint8_t>& p) {
        const sk_handle_t m =
            sk_fw_message_create(type, p.data(), static_cast<int>(p.size()), on_answer, on_error);
        ASSERT_EQ(sk_fw_connection_sendMessage(conn, m), 0);
    }
    // Sends an index update naming `node` for `crid`; true once it is answered.
    bool send_index_update(sk_handle_t conn, const sk_nodeid_t& node, const char* crid) {
        IndexFilePtr u(indexfile_create(crid));
        indexfile_add(&node, u.get(), skcTime_nowSec());
        int length = 0;
        const char* text = indexfile_getAscii(u.get(), &length);
        const std::size_t answered = g_answers.types.size();
        request(conn, kMsgUpdateIndexRequest, payload(crid, text, length));
        return turn_until([&] { return g_answers.types.size() > answered; });
    }
    static bool has_index_file(const char* crid) {
        return sk_storage_exists(crid, kIndexFileSlice) == 1;
    }
};

TEST_F(BalanceMessageTest, HandlersMergeValidUpdatesAndIgnoreShortOnes) {
    const sk_nodeid_t a = unreachable(1), b = unreachable(2);
    IndexFilePtr update(indexfile_create(kCrid));
    indexfile_add(&a, update.get(), skcTime_nowSec() - 5);
    int index_length = 0;
    const char* index_text = indexfile_getAscii(update.get(), &index_length);
    const auto index_payload = payload(kCrid, index_text, index_length);
    auto tracking = tracking_with(3, {{b, "110"}});
    // Stamped 5 s ago.
    tracking->nodes[0]->timestamp = skcTime_nowSec() - 5;
    int tracking_length = 0;
    const char* tracking_text = trackingFile_getAscii(tracking.get(), &tracking_length);

    // Marks kCrid as asked about, so its updates are kept.
    sk_balance_noteAsked(kCrid);
    const sk_handle_t conn = sk_fw_connection_create(&own_, nullptr);
    ASSERT_NE(conn, kInvalidHandle);
    // A 135-byte request, then a valid one of each kind, then a valid index request again.
    request(conn, kMsgUpdateIndexRequest,
            std::vector<uint8_t>(index_payload.begin(), index_payload.begin() + 135));
    request(conn, kMsgUpdateIndexRequest, index_payload);
    request(conn, kMsgUpdateTrackingRequest, payload(kCrid, tracking_text, tracking_length));
    request(conn, kMsgUpdateIndexRequest, index_payload);
    // Three answers are expected: the short request never adds one.
    ASSERT_TRUE(turn_until([] { return g_answers.types.size() >= 3; }));
    // Answers come in the order of the requests: none for the short one.
    EXPECT_EQ(g_answers.types, (std::vector<std::string>{"86", "84", "86"}));

    IndexFilePtr index(indexfile_load(kCrid));
    EXPECT_TRUE(indexfile_containsNode(index.get(), &a));
    TrackingFilePtr stored(trackingFile_load(kCrid, nullptr, nullptr));
    ASSERT_TRUE(stored);
    ASSERT_NE(trackingFile_getNode(stored.get(), &b), nullptr);
    EXPECT_EQ(trackingFile_getNode(stored.get(), &b)->availability, "110");
    // The content is held now: the own node went into the index file.
    EXPECT_TRUE(indexfile_containsNode(index.get(), &own_));
}

// Other nodes' updates make this node keep files only of contents it stores, pulls or was asked
// about, and of at most max_index_only_contents contents with nothing else.
TEST_F(BalanceMessageTest, UpdatesAreKeptOnlyForContentsStoredOrAskedAbout) {
    bal::Settings limited = bal::settings();
    // Only two index-only contents may be kept, so a third must make room.
    limited.maxIndexOnlyContents = 2;
    bal::setSettings(limited);
    const sk_nodeid_t a = unreachable(1);
    const sk_handle_t conn = sk_fw_connection_create(&own_, nullptr);
    ASSERT_NE(conn, kInvalidHandle);
    auto update = [&](const char* crid) { return send_index_update(conn, a, crid); };
    auto kept = [](const char* crid) { return has_index_file(crid); };
    const char* asked[] = {"c-000000001-b000001-asked1", "c-000000002-b000002-asked2",
                           "c-000000003-b000003-asked3"};
    const char* stranger = "c-000000009-b000009-neverasked";
    const char* stored = "c-000000004-b000004-stored";
    // A slice of this content is stored here, so its updates are kept without asking.
    ASSERT_EQ(sk_storage_create(stored, 1, SK_STORAGE_CLASS_PULL, 100, 0), 0);

    // Answered all the same, so the sender does not retry, but nothing is kept.
    ASSERT_TRUE(update(stranger));
    EXPECT_EQ(g_answers.types.back(), kMsgUpdateIndexResponse);
    // Not even a directory is made for a content not asked about.
    EXPECT_EQ(sk_storage_getDir(stranger), nullptr);
    // A content with a slice here is kept without being asked about, and does not count.
    ASSERT_TRUE(update(stored));
    EXPECT_TRUE(kept(stored));
    // Contents asked about: the third makes room by dropping the least recently used.
    for (const char* crid : asked) sk_balance_noteAsked(crid);
    ASSERT_TRUE(update(asked[0]));
    ASSERT_TRUE(update(asked[1]));
    EXPECT_TRUE(kept(asked[0]) && kept(asked[1]));
    // asked[0] is older than asked[1], so it is the one dropped next.
    set_last_use(asked[0], 100);
    set_last_use(asked[1], 200);
    ASSERT_TRUE(update(asked[2]));
    EXPECT_FALSE(kept(asked[0]));
    EXPECT_TRUE(kept(asked[1]));
    EXPECT_TRUE(kept(asked[2]));
    EXPECT_TRUE(kept(stored));
    // One already held as index-only is updated in place: nothing is dropped for it.
    ASSERT_TRUE(update(asked[1]));
    EXPECT_TRUE(kept(asked[1]) && kept(asked[2]));
}

// The content being pulled is kept like a stored one: the pull, above balancing, says which it is
// through the installed query.
TEST_F(BalanceMessageTest, UpdatesOfTheContentBeingPulledAreKept) {
    const sk_nodeid_t a = unreachable(1);
    const sk_handle_t conn = sk_fw_connection_create(&own_, nullptr);
    ASSERT_NE(conn, kInvalidHandle);
    auto update = [&](const char* crid) { return send_index_update(conn, a, crid); };
    auto kept = [](const char* crid) { return has_index_file(crid); };
    static const char* const kPulled = "c-000000005-b000005-pulled";
    const char* other = "c-000000006-b000006-notpulled";

    // The query answers true only for kPulled.
    sk_balance_setPullingQuery([](const std::string& crid) { return crid == kPulled; });
    ASSERT_TRUE(update(kPulled));
    ASSERT_TRUE(update(other));
    // Once removed, no content counts as pulled.
    sk_balance_setPullingQuery(nullptr);
    EXPECT_TRUE(kept(kPulled));
    EXPECT_FALSE(kept(other));
    // Without a query no content counts as pulled.
    const char* later = "c-000000007-b000007-pulledlater";
    ASSERT_TRUE(update(later));
    EXPECT_FALSE(kept(later));
}

TEST_F(BalanceMessageTest, SendsReachPeersAndErrorsAreRetried) {
    using sk::fw::testing::FakePeer;
    using sk::fw::testing::PeerSession;
    struct Case {
        const char* name;
        bool answer;
        int pending_after;  // an unanswered request waits for its resend
    } cases[] = {{"answered", true, 0}, {"connection dropped", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer("127.0.0.1");
        std::atomic<int> got{0};
        std::string got_type;
        std::vector<uint8_t> got_payload;
        // The fake peer completes the handshake and login and reads one frame. It answers only in
        // the answered case and then reads until the node closes; otherwise it returns and drops
        // the connection.
        peer.run([&](PeerSession& s) {
            if (!s.handshake() || !s.answer_login(peer.node_id())) return;
            auto f = s.read_frame();
            if (!f) return;
            got_type = f->type;
            got_payload = f->payload;
            if (c.answer) s.write_frame(kMsgUpdateTrackingResponse, {});
            got = 1;
            if (c.answer) s.read_byte();  // until the node closes
        });
        IndexFilePtr index(indexfile_create(kCrid));
        const sk_nodeid_t target = peer.node_id();
        // The saved index names the peer, so the tracking request is planned to it.
        indexfile_add(&target, index.get(), skcTime_nowSec());
        ASSERT_EQ(indexfile_save(index.get()), 0);
        auto t = tracking_with(3, {{own_, "101"}});
        // The connection count before sending, which is waited for again once the send's
        // connection closes.
        const int connections = sk_fw_connection_count();
        ASSERT_EQ(sk_balance_sendUpdateTrackingRequest(t.get()), 0);
        ASSERT_TRUE(turn_until([&] { return got.load() == 1; }));
        // The connection goes either way: closed by the node on the answer, or by the peer.
        ASSERT_TRUE(turn_until([&] { return sk_fw_connection_count() == connections; }));
        // An unanswered request leaves one pending resend.
        EXPECT_EQ(bal::pendingSends(), c.pending_after);
        EXPECT_EQ(got_type, kMsgUpdateTrackingRequest);
        ASSERT_GT(got_payload.size(), static_cast<std::size_t>(CRIDSIZE));
        EXPECT_STREQ(reinterpret_cast<const char*>(got_payload.data()), kCrid);
        EXPECT_EQ(got_payload[CRIDSIZE], '3');  // the tracking text's slice count
        // Clears the waiting resend before the next case.
        bal::dropPending();
    }
}

}  // namespace
