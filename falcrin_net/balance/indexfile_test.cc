/*
 * Tests the index file API against a fake closeness source: header and entry-line parsing, the
 * text round trip with relative stamps, the cap on written entries chosen by closeness, the stamp
 * rules of add, remove and merge, iteration, null handling, and save and load through the store.
 * The fixture installs fake_closeness in SetUp and restores the alive list in TearDown, so each
 * test sees only the closeness values it puts into g_closeness. Files are held in IndexFilePtr so
 * they are destroyed even when an assertion ends a test early.
 */
#include "falcrin_net/balance/indexfile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/time/skc_time.h"

namespace {

using sk::balance_test::kCrid;
using sk::balance_test::nid_text;
using sk::balance_test::node;

// Closeness per node number as fake_closeness derives it; a node missing from the map is unknown
// (-1), so clearing the map makes every node tie.
std::map<int, int> g_closeness;  // keyed by box id number

int fake_closeness(const sk_nodeid_t* nid) {
    // The node number is bytes 1 and 2 of the binary node id read big-endian; for example bytes
    // 0x00 and 0x2A give 42.
    const int n = (nid->bytes[1] << 8) | nid->bytes[2];
    auto it = g_closeness.find(n);
    return it == g_closeness.end() ? -1 : it->second;
}

// 136 'x' and a colon make exactly kIndexHeaderLength (137) characters; parse ignores the header's
// CRID, so the file's CRID comes from the argument.
std::string header() { return std::string(CRIDSIZE, 'x') + ":"; }

class IndexFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_closeness.clear();
        balance_setClosenessSource(fake_closeness);
    }
    void TearDown() override { balance_setClosenessSource(nullptr); }
};

// These cases expect a header of at least 137 characters that contains a ':', and expect nothing
// after a NUL byte to count toward that length.
TEST_F(IndexFileTest, ParseHeaderLengthAndColon) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {header(), true},                             // exactly 137 characters
        {std::string(CRIDSIZE, 'x'), false},          // 136: too short
        {std::string(CRIDSIZE + 1, 'x'), false},      // no colon
        {"abc:" + std::string(CRIDSIZE, ' '), true},  // colon early
        {std::string(5, 'x') + '\0' + ":" + std::string(200, 'y'), false},  // stops at NUL
    };
    for (const auto& c : cases) {
        IndexFilePtr f(indexfile_parse(c.text.data(), static_cast<int>(c.text.size()), kCrid, 0));
        EXPECT_EQ(f != nullptr, c.ok) << c.text.size();
        if (f) {
            // A header-only text yields a file with no present entries.
            EXPECT_EQ(indexfile_countPresent(f.get()), 0);
        }
    }
}

// Node 1 has an absolute stamp (hex 1234), node 2 a relative one ('-' then hex 10, i.e. 16 seconds
// before ref), node 3 none, which parses as 0; its line ends without '\n'.
TEST_F(IndexFileTest, ParseEntriesStampsAndBadLines) {
    const int64_t ref = 0x10000000;
    const std::string text = header() + "\n" + nid_text(node(1)) + " 0000001234\n" +
                             nid_text(node(2)) + " -000000010\n" + nid_text(node(3));
    IndexFilePtr f(indexfile_parse(text.data(), static_cast<int>(text.size()), kCrid, ref));
    ASSERT_TRUE(f);
    EXPECT_EQ(indexfile_countPresent(f.get()), 3);
    const sk_nodeid_t n1 = node(1), n2 = node(2), n3 = node(3);
    EXPECT_EQ(indexfile_getEntry(f.get(), &n1)->timestamp, 0x1234);
    EXPECT_EQ(indexfile_getEntry(f.get(), &n2)->timestamp, ref - 16);
    EXPECT_EQ(indexfile_getEntry(f.get(), &n3)->timestamp, 0);
    // The CRID comes from the argument, not from the 'x' header.
    EXPECT_STREQ(f->crid, kCrid);

    // A node id that does not convert discards the whole file.
    std::string broken = header() + "\n" + nid_text(node(1)) + "\n" + std::string(193, 'z');
    // The 193 'z' characters stand where a node id should be; failing to convert it rejects the
    // whole text, not just that line.
    EXPECT_EQ(indexfile_parse(broken.data(), static_cast<int>(broken.size()), kCrid, ref), nullptr);

    // A node id with an invalid box id is skipped.
    sk_nodeid_t bad{};
    sk_nodeid_create(&bad, 0, 7);
    std::string skipped = header() + "\n" + nid_text(bad) + "\n" + nid_text(node(4));
    IndexFilePtr g(indexfile_parse(skipped.data(), static_cast<int>(skipped.size()), kCrid, ref));
    ASSERT_TRUE(g);
    // Only node 4 counts; the line with the invalid box id is skipped rather than failing the
    // parse.
    EXPECT_EQ(indexfile_countPresent(g.get()), 1);
}

TEST_F(IndexFileTest, TextRoundTripsWithRelativeStamps) {
    IndexFilePtr f(indexfile_create(kCrid));
    const int64_t now = skcTime_nowSec();
    for (int i = 1; i <= 3; ++i) {
        const sk_nodeid_t n = node(i);
        // Node 3 gets stamp 0, so its line is written without a stamp.
        indexfile_add(&n, f.get(), i == 3 ? 0 : now - 100 * i);
    }
    int len = 0;
    const char* text = indexfile_getAscii(f.get(), &len);
    ASSERT_NE(text, nullptr);
    // Two stamped lines and one without; no line feed after the last.
    EXPECT_EQ(len, kIndexHeaderLength + 2 * (1 + ASCII_NODEID_SIZE + 11) + 1 + ASCII_NODEID_SIZE);
    EXPECT_NE(text[len - 1], '\n');
    // The character after the first entry's node id and space is '-', showing getAscii writes
    // relative stamps.
    EXPECT_EQ(text[kIndexHeaderLength + 1 + ASCII_NODEID_SIZE + 1], '-');
    // Parsing against the same `now` turns the relative stamps back into the absolute ones added
    // above.
    IndexFilePtr back(indexfile_parse(text, len, kCrid, now));
    ASSERT_TRUE(back);
    for (int i = 1; i <= 3; ++i) {
        const sk_nodeid_t n = node(i);
        ASSERT_TRUE(indexfile_containsNode(back.get(), &n));
        EXPECT_EQ(indexfile_getEntry(back.get(), &n)->timestamp, i == 3 ? 0 : now - 100 * i);
    }
    // With no entries the text ends with the colon.
    IndexFilePtr empty(indexfile_create(kCrid));
    EXPECT_EQ(std::string(indexfile_getAscii(empty.get(), &len)).back(), ':');
    EXPECT_EQ(len, kIndexHeaderLength);
}

TEST_F(IndexFileTest, WritesTheFortyTwoClosest) {
    IndexFilePtr f(indexfile_create(kCrid));
    for (int i = 1; i <= 50; ++i) {
        // Node i has closeness 100 - i, so node 50 (closeness 50) is closest and node 1 (99)
        // farthest.
        g_closeness[i] = 100 - i;  // node 50 is the closest
        const sk_nodeid_t n = node(i);
        indexfile_add(&n, f.get(), 1000 + i);
    }
    int len = 0;
    const char* text = indexfile_getAsciiAbsolute(f.get(), &len);
    IndexFilePtr back(indexfile_parse(text, len, kCrid, 0));
    ASSERT_TRUE(back);
    EXPECT_EQ(indexfile_countPresent(back.get()), 42);
    for (int i = 1; i <= 50; ++i) {
        const sk_nodeid_t n = node(i);
        // 50 entries minus the 42 written leaves out the 8 farthest, nodes 1 to 8.
        EXPECT_EQ(indexfile_containsNode(back.get(), &n), i > 8) << i;
    }
    // Ties in closeness: newer first.
    g_closeness.clear();
    indexfile_sort(f.get());
    // With every closeness unknown they all tie, so the newest stamp (node 50, 1050) comes first.
    EXPECT_EQ(f->entries.front()->timestamp, 1050);
}

TEST_F(IndexFileTest, AddRemoveAndMerge) {
    const sk_nodeid_t a = node(1), b = node(2), c = node(3);
    IndexFilePtr mine(indexfile_create(kCrid));
    EXPECT_EQ(indexfile_add(nullptr, mine.get(), 1), -1);
    EXPECT_EQ(indexfile_add(&a, nullptr, 1), -1);
    indexfile_add(&a, mine.get(), 100);
    indexfile_add(&b, mine.get(), 100);
    // The removal at 200 keeps b's entry, not present, so later merges can compare stamps against
    // it.
    indexfile_remove(&b, mine.get(), 200);
    EXPECT_FALSE(indexfile_containsNode(mine.get(), &b));
    EXPECT_EQ(indexfile_countPresent(mine.get()), 1);
    // Reset so the test can see that the merge sets changed.
    mine->changed = 0;

    indexfile* theirs = indexfile_create(kCrid);
    // theirs removes a at the same stamp (100) as mine's add; the expected result is that theirs
    // wins on a tie.
    indexfile_remove(&a, theirs, 100);  // equal stamp: theirs wins
    // 150 is older than mine's removal of b at 200, so b stays absent.
    indexfile_add(&b, theirs, 150);     // older than the removal: loses
    indexfile_add(&c, theirs, 50);      // new node
    // merge frees theirs whatever it returns, so it is not wrapped in IndexFilePtr.
    EXPECT_EQ(indexfile_merge(mine.get(), theirs), 0);
    EXPECT_FALSE(indexfile_containsNode(mine.get(), &a));
    EXPECT_FALSE(indexfile_containsNode(mine.get(), &b));
    EXPECT_TRUE(indexfile_containsNode(mine.get(), &c));
    EXPECT_EQ(mine->changed, 1);

    // Different content: refused, the other file still consumed (checked by ASan).
    indexfile* other = indexfile_create("c-000004712-b000042-movie");
    EXPECT_EQ(indexfile_merge(mine.get(), other), -1);

    indexfile_iterator* it = indexfile_iteratorCreate(mine.get());
    int count = 0;
    while (indexfile_iteratorHasNext(it)) {
        ASSERT_NE(indexfile_iteratorNext(it), nullptr);
        ++count;
    }
    indexfile_iteratorDestroy(it);
    // The iterator walks every entry, present or not: a, b and c give 3 although only c is
    // present.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(indexfile_iteratorCreate(nullptr), nullptr);
    EXPECT_EQ(indexfile_countPresent(nullptr), -1);
}

class IndexFileStoreTest : public sk::balance_test::StoreFixture {};

// Loading a CRID with nothing stored yields a new empty file rather than nullptr.
TEST_F(IndexFileStoreTest, SaveAndLoadAsSliceMinusTwo) {
    IndexFilePtr missing(indexfile_load(kCrid));
    ASSERT_TRUE(missing);
    EXPECT_EQ(indexfile_countPresent(missing.get()), 0);

    const sk_nodeid_t a = node(1);
    indexfile_add(&a, missing.get(), 0x5f000000);
    ASSERT_EQ(indexfile_save(missing.get()), 0);
    ASSERT_EQ(indexfile_save(missing.get()), 0);  // replaces the stored copy
    IndexFilePtr loaded(indexfile_load(kCrid));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(indexfile_containsNode(loaded.get(), &a));
    // The stamp comes back unchanged because saved text uses absolute stamps.
    EXPECT_EQ(indexfile_getEntry(loaded.get(), &a)->timestamp, 0x5f000000);
}

}  // namespace
