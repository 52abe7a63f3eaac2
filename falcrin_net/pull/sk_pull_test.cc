#include "falcrin_net/pull/sk_pull.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"

namespace {

TEST(PullRank, LayoutOfTheRankBits) {
    struct Case {
        int status;
        bool server;
        int local, node, order;
        uint32_t rank;
    } cases[] = {
        {kNodeAlive, false, 12, 12, 0, 0x00400000},
        {kNodeUnknown, false, 12, 12, 7, 0x00800007},
        {kNodeAlive, true, 12, 12, 3, 0x00600003},
        {kNodeAlive, false, 12, 14, 1, 0x00450001},  // higher trust: distance 2, bit 16
        {kNodeAlive, false, 12, 9, 1, 0x00460001},   // lower trust: distance 3
        {kNodeError, false, 1, 1, -1, 0x0140FFFF},   // not listed: order 65535
        {kNodeAlive, false, 1, 1, 70000, 0x0040FFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull_computeRank(c.status, c.server, c.local, c.node, c.order), c.rank)
            << c.status << " " << c.order;
    EXPECT_LT(pull_computeRank(kNodeAlive, true, 12, 12, 0),
              pull_computeRank(kNodeUnknown, false, 12, 12, 0));
}

TEST(PullRank, BackoffAndClosenessLimits) {
    std::vector<int> seen;
    int b = kInitialBackoff;
    for (int i = 0; i < 12; ++i) {
        seen.push_back(b);
        b = pull_nextBackoff(b);
    }
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 5),
              (std::vector<int>{40, 60, 90, 135, 202}));
    EXPECT_EQ(seen.back(), kMaxBackoff);
    EXPECT_EQ(pull_closenessLimit(1), 100);
    EXPECT_EQ(pull_closenessLimit(16), 250);
    EXPECT_EQ(pull_closenessLimit(12), 210);
    EXPECT_EQ(pull_closenessLimit(0), -1);
    EXPECT_EQ(pull_closenessLimit(17), -1);
}

TEST(PullChunks, GapsAreCutIntoChunks) {
    std::vector<Gap> gaps{{0, 120000}, {200000, 1000}};
    std::vector<Gap> chunks;
    Gap c{};
    while (pull_takeChunk(&gaps, &c)) chunks.push_back(c);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].offset, 0);
    EXPECT_EQ(chunks[0].length, 51200);
    EXPECT_EQ(chunks[1].offset, 51200);
    EXPECT_EQ(chunks[1].length, 51200);
    EXPECT_EQ(chunks[2].offset, 102400);
    EXPECT_EQ(chunks[2].length, 17600);
    EXPECT_EQ(chunks[3].length, 1000);

    // Given back: sorted in by offset.
    pull_putBackGap(&gaps, {51200, 51200});
    pull_putBackGap(&gaps, {0, 100});
    pull_putBackGap(&gaps, {200000, 10});
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_EQ(gaps[0].offset, 0);
    EXPECT_EQ(gaps[1].offset, 51200);
    EXPECT_EQ(gaps[2].offset, 200000);
}

// The window a holder settles at on a model path: a holder `rttUs` away that sends `bytesPerUs`.
// Requests go out while the window has room; each answer arrives a round trip after its request
// or, when the path is busy, once the answer before it has passed at the path's rate.
int settled_window(int64_t rttUs, double bytesPerUs, int answers) {
    FeedWindow w;
    std::deque<std::pair<int64_t, FeedWindow::Sent>> inflight;
    int64_t now = 0, lastArrival = 0;
    const auto perChunk = static_cast<int64_t>((kFeedEchoSize + kPullChunkSize) / bytesPerUs);
    for (int i = 0; i < answers; ++i) {
        while (static_cast<int>(inflight.size()) < w.window()) {
            lastArrival = std::max(now + rttUs, lastArrival + perChunk);
            inflight.emplace_back(lastArrival, w.onSend(now));
        }
        const auto [at, sent] = inflight.front();
        inflight.pop_front();
        now = at;
        w.onAnswer(now, sent, kFeedEchoSize + kPullChunkSize);
    }
    return w.window();
}

TEST(PullWindow, SettlesAtTwiceWhatFillsThePath) {
    EXPECT_EQ(FeedWindow().window(), kInitialWindow);
    struct Case {
        const char* name;
        int64_t rttUs;
        double bytesPerUs;
        int low, high;  // twice the chunks that fill the path, and one
    } cases[] = {
        // 10 MB/s for 100 ms (and 5 ms a chunk): 20.5 chunks fill it.
        {.name = "long fast path", .rttUs = 100000, .bytesPerUs = 10, .low = 38, .high = 46},
        // 300 MB/s for 0.2 ms: two chunks; the window is never below two.
        {.name = "loopback", .rttUs = 200, .bytesPerUs = 300, .low = 3, .high = 8},
        // 20 kB/s: not one chunk a second; the holder keeps the least.
        {.name = "slow holder",
         .rttUs = 100000,
         .bytesPerUs = 0.02,
         .low = kMinWindow,
         .high = kMinWindow},
        // 100 MB/s for 100 ms would want 400: bounded.
        {.name = "very long fat path",
         .rttUs = 100000,
         .bytesPerUs = 100,
         .low = kMaxWindow,
         .high = kMaxWindow},
    };
    for (const Case& c : cases) {
        const int w = settled_window(c.rttUs, c.bytesPerUs, 2000);
        EXPECT_GE(w, c.low) << c.name;
        EXPECT_LE(w, c.high) << c.name;
    }
}

TEST(PullAvailability, UnavailableSliceText) {
    auto counts = [](std::vector<int> missing, int n) {
        std::vector<int> c(static_cast<std::size_t>(n), 1);
        for (int m : missing) c[static_cast<std::size_t>(m)] = 0;
        return c;
    };
    EXPECT_EQ(pull_formatUnavailable(counts({1, 2, 3, 5, 7, 8}, 12)), "001-003,005,007,008");
    EXPECT_EQ(pull_formatUnavailable(counts({}, 12)), "none");
    EXPECT_EQ(pull_formatUnavailable(counts({0, 0x1ff}, 0x200)), "000,1ff");
    // Long texts stop within the 255-byte buffer.
    std::vector<int> alternate(2000, 1);
    for (int i = 0; i < 2000; i += 2) alternate[static_cast<std::size_t>(i)] = 0;
    EXPECT_LE(pull_formatUnavailable(alternate).size(), 254u);
}

TEST(PullReadAhead, BoundByBytesAndSpace) {
    // Ten slices of 100 data bytes in 1,124-byte files (rounded to 4096 in the store).
    std::vector<AheadSlice> s(10, AheadSlice{false, false, 1124, 100});
    EXPECT_EQ(pull_maxAhead(1, s, nullptr, 1000, 1 << 30, 4096, 0), 10);
    EXPECT_EQ(pull_maxAhead(1, s, nullptr, 450, 1 << 30, 4096, 0), 5);    // budget for 4 slices
    EXPECT_EQ(pull_maxAhead(1, s, nullptr, 1000, 3 * 4096, 4096, 0), 4);  // room for 3
    // Complete slices cost nothing; a partial one is given back unless it is wanted.
    s[1].complete = s[2].complete = true;
    EXPECT_EQ(pull_maxAhead(1, s, nullptr, 450, 1 << 30, 4096, 0), 7);
    // Reading from slice 4 with slice 3 partly stored.
    s[3].partial = true;
    EXPECT_EQ(pull_maxAhead(4, s, nullptr, 350, 1 << 30, 4096, 0), 8);
    const std::string wanted = "0001000000";
    EXPECT_EQ(pull_maxAhead(4, s, wanted.c_str(), 350, 1 << 30, 4096, 0), 7);
}

TEST(PullConfigTest, UploadInterval) {
    EXPECT_EQ(sk_pull_uploadInterval(2.0), 411040000000LL / (2 * 1048576));
    EXPECT_EQ(sk_pull_uploadInterval(0.2), 9998000);
    EXPECT_EQ(sk_pull_uploadInterval(1000.0), 0);  // below 20 ms: no limit
}

TEST(PullWire, FeedRequestAndEcho) {
    const std::string crid = "c-000004711-b000042-movie";
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i + 1);
    auto r = pullWire_makeFeedRequest(crid, 17, 102400, 51200, digest);
    const std::string text(reinterpret_cast<const char*>(r.data()) + 136, 20);
    EXPECT_EQ(text, "00017000010240051200");
    EXPECT_TRUE(pullWire_cridMatches(r, crid));
    EXPECT_EQ(r[156], 1);
    auto back = pullWire_parseFeedRequest(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->slice, 17);
    EXPECT_EQ(back->offset, 102400);
    EXPECT_EQ(back->length, 51200);
    EXPECT_FALSE(pullWire_parseFeedRequest(std::span(r.data(), 155)));
    r[150] = 'x';
    EXPECT_FALSE(pullWire_parseFeedRequest(r));
}

TEST(PullWire, CridFieldNamesOneContent) {
    const std::string crid = "c-000004711-b000042-movie";
    auto field = [&](std::string text, char pad) {
        text.resize(kPullCridField, pad);
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> field;
        bool matches;
    } cases[] = {
        {"NUL padding", field(crid, '\0'), true},
        {"blank padding (index and tracking texts)", field(crid, ' '), true},
        {"another content", field("c-000004712-b000043-other", ' '), false},
        {"a longer CRID", field(crid + "2", '\0'), false},
        {"a shorter CRID", field("c-000004711-b000042-movi", '\0'), false},
        {"text after the padding", field(crid + " x", '\0'), false},
        {"short field", std::vector<uint8_t>(crid.begin(), crid.end()), false},
    };
    for (const Case& c : cases) EXPECT_EQ(pullWire_cridMatches(c.field, crid), c.matches) << c.name;
}

TEST(PullWire, FileCheckResponse) {
    const std::string crid = "c-000004711-b000042-movie";
    const FileCheckEntry in[] = {{0, 5000}, {1, 70000}, {0x1002, 3}};
    auto bytes = pullWire_makeFileCheckResponse(crid, in);
    EXPECT_EQ(bytes.size(), 136u + 5 * 3 + 1);
    EXPECT_EQ(bytes.back(), '*');
    auto out = pullWire_parseFileCheckResponse(bytes);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[1].slice, 1);
    EXPECT_EQ((*out)[1].size, 70000u);
    EXPECT_EQ((*out)[2].slice, 0x1002);
    for (std::size_t bad : {0u, 135u, 136u, 141u, 138u})
        EXPECT_FALSE(
            pullWire_parseFileCheckResponse(std::span(bytes.data(), std::min(bad, bytes.size()))))
            << bad;
    EXPECT_TRUE(pullWire_parseFileCheckResponse(std::span(bytes.data(), 137)));
}

}  // namespace
