/*
 * Exercises the tracking-file functions through their public interface: parsing of the count line
 * and the node lines, stamps made absolute against a reference, the length of produced text and
 * the caps on its lines, the stamp rules of setNode and merge, and saving, loading and the local
 * line through the content store. The fixture makes every closeness unknown, and its TearDown puts
 * the max-nodes setting back, because that setting outlives a single file.
 */
#include "falcrin_net/balance/trackingfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/time/skc_time.h"

namespace {

using sk::balance_test::kCrid;
using sk::balance_test::nid_text;
using sk::balance_test::node;

// Collects the node ids handed to the node-added callback, so a test can count how many lines a
// parse, set or merge created.
struct Added {
    std::vector<sk_nodeid_t> ids;
};
// The context given at creation is the Added to fill; each call appends a copy of the id.
void on_added(const sk_nodeid_t* nid, void* ctx) { static_cast<Added*>(ctx)->ids.push_back(*nid); }

// A closeness source that knows no node, so every line's closeness stays -1 in these tests.
int no_closeness(const sk_nodeid_t*) { return -1; }

class TrackingFileTest : public ::testing::Test {
  protected:
    void SetUp() override { balance_setClosenessSource(no_closeness); }
    // Undoes both global settings; TextLengthsAndLineCaps leaves the max-nodes setting at 3, which
    // would cap the text of later tests.
    void TearDown() override {
        balance_setClosenessSource(nullptr);
        trackingFile_setMaxNodes(kTrackingDefaultMaxNodes);
    }
    // The callback is installed only when an Added is given, and `ref` is the reference that
    // relative stamps are measured from.
    TrackingFilePtr parse(const std::string& t, int64_t ref = 0, Added* added = nullptr) {
        return TrackingFilePtr(trackingFile_parse(t.data(), static_cast<int>(t.size()), kCrid,
                                                  added ? on_added : nullptr, added, ref));
    }
};

// The count line must be decimal digits in 1..4094 followed at once by a line feed: "3" and "12"
// lack it, "3 \n" has a space before it and "4095" is above the maximum.
TEST_F(TrackingFileTest, FirstLine) {
    const std::string line = nid_text(node(1)) + ",1\n";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"0\n", false},  {"4095\n", false}, {"4094\n", true}, {"1\n", true},        {"3", false},
        {"3 \n", false}, {"x\n", false},    {"", false},      {"1\n" + line, true}, {"12", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text) != nullptr, c.ok) << c.text;
}

TEST_F(TrackingFileTest, LinesStampsAndAvailability) {
    const sk_nodeid_t a = node(1), b = node(2), c = node(3);
    // The last line has no line feed; '2' and 'x' read as '0'.
    const std::string text = "3\n" + nid_text(a) + " 0000001000,1x1\n" + nid_text(b) +
                             " -000000010,021\n" + nid_text(c) + ",101";
    Added added;
    // The expectations read stamps as hexadecimal: "0000001000" is kept as 0x1000 whatever the
    // reference, while "-000000010" lies 0x10 = 16 seconds before the reference 0x5000.
    auto f = parse(text, 0x5000, &added);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->numSlices, 3);
    EXPECT_EQ(trackingFile_getNode(f.get(), &a)->availability, "101");
    EXPECT_EQ(trackingFile_getNode(f.get(), &a)->timestamp, 0x1000);
    EXPECT_EQ(trackingFile_getNode(f.get(), &b)->availability, "001");
    EXPECT_EQ(trackingFile_getNode(f.get(), &b)->timestamp, 0x5000 - 16);
    EXPECT_EQ(trackingFile_getNode(f.get(), &c)->availability, "101");
    // A line without a stamp gets 0, the unknown stamp.
    EXPECT_EQ(trackingFile_getNode(f.get(), &c)->timestamp, 0);
    EXPECT_EQ(added.ids.size(), 3u);
    EXPECT_EQ(trackingFile_countNodesWithSlices(f.get()), 3);
}

// An error inside a line's fixed fields splits two ways: a ',' missing at index 204 (193 id
// characters, a space, 10 stamp characters) keeps the lines before it, while a missing line feed,
// an id that does not convert or a bad stamp rejects the whole text.
TEST_F(TrackingFileTest, KeptAndDiscardedOnErrors) {
    const std::string la = nid_text(node(1)) + " 0000001000,11\n";
    const std::string lb = nid_text(node(2));
    struct Case {
        const char* what;
        std::string text;
        int lines;  // -1: rejected as a whole
    } cases[] = {
        {"no ',' at 204 keeps the earlier lines", "2\n" + la + lb + " 0000001000x11\n", 1},
        {"extra characters are dropped", "2\n" + la + "abc", 1},
        {"missing line feed discards", "2\n" + la + lb + ",11x" + la, -1},
        {"unconvertible node id discards", "2\n" + la + std::string(193, 'q') + ",11\n", -1},
        {"bad stamp discards", "2\n" + la + lb + " 00000zz000,11\n", -1},
    };
    for (const auto& c : cases) {
        auto f = parse(c.text);
        if (c.lines < 0) {
            EXPECT_EQ(f, nullptr) << c.what;
        } else {
            ASSERT_TRUE(f) << c.what;
            EXPECT_EQ(static_cast<int>(f->nodes.size()), c.lines) << c.what;
        }
    }
}

TEST_F(TrackingFileTest, TextLengthsAndLineCaps) {
    const int64_t now = skcTime_nowSec();
    TrackingFilePtr f(trackingFile_create(kCrid, 5, nullptr, nullptr));
    const sk_nodeid_t a = node(1), b = node(2);
    trackingFile_setNode(f.get(), &a, "11111", now - 5);
    trackingFile_setNode(f.get(), &b, "10000", 0);
    int len = 0;
    const char* text = trackingFile_getAscii(f.get(), &len);
    // The count line "5\n" is 2 characters; a's line has a stamp, 5 + 206 = 211, and b's stamp of
    // 0 is written without one, 5 + 195 = 200, for 413 in all.
    EXPECT_EQ(len, 2 + (5 + 206) + (5 + 195));
    // a's stamp is written relative to now, so parsing against the same now gives back now - 5.
    auto back = parse(std::string(text, static_cast<std::size_t>(len)), now);
    ASSERT_TRUE(back);
    EXPECT_EQ(trackingFile_getNode(back.get(), &a)->timestamp, now - 5);

    // n = 4094 writes at most 51193 / 4300 = 11 lines whatever the setting.
    trackingFile_setMaxNodes(100);
    TrackingFilePtr big(trackingFile_create(kCrid, 4094, nullptr, nullptr));
    for (int i = 1; i <= 20; ++i) {
        const sk_nodeid_t n = node(i);
        // Lines of all '0' are still written, so all 20 compete for the cap.
        trackingFile_setNode(big.get(), &n, nullptr, now);
    }
    const char* big_text = trackingFile_getAscii(big.get(), &len);
    // Each line is 4094 + 206 = 4300 characters; 11 lines take 47300 and the count line adds 5, so
    // a twelfth would pass the 51193 budget.
    EXPECT_EQ(len, 5 + 11 * (4094 + 206));
    EXPECT_EQ(std::string(big_text, 5), "4094\n");
    trackingFile_setMaxNodes(3);
    trackingFile_getAscii(big.get(), &len);
    // The setting of 3 is below the budget's 11, so it wins: 5 + 3 * 4300 = 12905.
    EXPECT_EQ(len, 5 + 3 * (4094 + 206));
}

TEST_F(TrackingFileTest, SetNodeAndMerge) {
    const sk_nodeid_t a = node(1), b = node(2), c = node(3);
    Added added;
    TrackingFilePtr mine(trackingFile_create(kCrid, 3, on_added, &added));
    // The returned line is the stored one; the test keeps its pointer across later sets and the
    // merge.
    trackingNode* la = trackingFile_setNode(mine.get(), &a, "111", 100);
    const char* buffer = la->availability.data();
    trackingFile_setNode(mine.get(), &a, "000", 50);  // older: ignored
    EXPECT_EQ(la->availability, "111");
    trackingFile_setNode(mine.get(), &b, "100", 100);
    trackingFile_getOrAddNode(mine.get(), &b);  // existing: unchanged
    // Only the creation of a and b calls back; the older set of a and getOrAddNode on b add no
    // line.
    EXPECT_EQ(added.ids.size(), 2u);

    // A raw pointer, because merge frees `theirs` whatever its result.
    trackingFile* theirs = trackingFile_create(kCrid, 3, nullptr, nullptr);
    trackingFile_setNode(theirs, &a, "010", 100);  // equal stamp replaces
    trackingFile_setNode(theirs, &b, "111", 99);   // older: kept mine
    trackingFile_setNode(theirs, &c, "001", 10);   // new
    ASSERT_EQ(trackingFile_merge(mine.get(), theirs), 0);
    EXPECT_EQ(la->availability, "010");
    EXPECT_EQ(la->availability.data(), buffer);  // readers keep pointing at the same text
    EXPECT_EQ(trackingFile_getNode(mine.get(), &b)->availability, "100");
    EXPECT_EQ(trackingFile_getNode(mine.get(), &c)->availability, "001");
    // The merge adds c's line to mine, so mine's callback fires a third time.
    EXPECT_EQ(added.ids.size(), 3u);

    // Other slice count or other content: refused (and consumed).
    EXPECT_EQ(trackingFile_merge(mine.get(), trackingFile_create(kCrid, 4, nullptr, nullptr)), -1);
    EXPECT_EQ(trackingFile_merge(mine.get(), trackingFile_create("c-000004799-b000042-movie", 3,
                                                                 nullptr, nullptr)),
              -1);
    // a holds "010", b "100" and c "001": one slice each, so all three are listed.
    EXPECT_EQ(trackingFile_nodesWithSlices(mine.get()).size(), 3u);
}

class TrackingFileStoreTest : public sk::balance_test::StoreFixture {};

TEST_F(TrackingFileStoreTest, SaveLoadAndLocalLine) {
    EXPECT_EQ(trackingFile_load(kCrid, nullptr, nullptr), nullptr);
    TrackingFilePtr f(trackingFile_create(kCrid, 3, nullptr, nullptr));
    // Empty on a regular node: not saved.
    EXPECT_EQ(trackingFile_save(f.get()), 0);
    EXPECT_EQ(trackingFile_load(kCrid, nullptr, nullptr), nullptr);

    // The local line from the store: slice 1 complete, slice 2 partial.
    ASSERT_EQ(sk_storage_create(kCrid, 1, SK_STORAGE_CLASS_PULL, 2000, 0), 0);
    // Slice 1 is created for 2000 bytes and gets all 2000; slice 2 gets 1000 of its 2000, so only
    // slice 1 is complete.
    std::vector<uint8_t> bytes(2000, 7);
    ASSERT_EQ(sk_storage_store(kCrid, 1, 0, 2000, bytes.data()), 0);
    ASSERT_EQ(sk_storage_create(kCrid, 2, SK_STORAGE_CLASS_PULL, 2000, 0), 0);
    ASSERT_EQ(sk_storage_store(kCrid, 2, 0, 1000, bytes.data()), 0);
    ASSERT_EQ(trackingFile_updateLocalNode(f.get(), kCrid), 0);
    // Slice 0, the info slice, was never stored, slice 1 is complete and slice 2 partial: "010".
    EXPECT_EQ(trackingFile_getNode(f.get(), &own_)->availability, "010");

    ASSERT_EQ(trackingFile_save(f.get()), 0);
    TrackingFilePtr loaded(trackingFile_load(kCrid, nullptr, nullptr));
    ASSERT_TRUE(loaded);
    // The saved text parses back to the same local line.
    EXPECT_EQ(trackingFile_getNode(loaded.get(), &own_)->availability, "010");

    // Emptied again: the stored copy goes.
    trackingFile_removeNode(f.get(), &own_);
    EXPECT_EQ(trackingFile_save(f.get()), 0);
    // save reports 0 also when it removes the stored copy instead of writing one.
    EXPECT_EQ(trackingFile_load(kCrid, nullptr, nullptr), nullptr);
}

}  // namespace
