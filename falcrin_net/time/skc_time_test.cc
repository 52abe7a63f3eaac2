/*
 * Tests the node clock and the time-stamp texts. Clock tests replace the millisecond tick with
 * fake_tick, which returns whatever fake_tick_ms holds, so readings are exact; the fixture
 * restores the system tick and a zero offset after each test. Text tests write the absolute and
 * relative forms into buffers one character longer than the text, which shows that no terminator
 * is written. They parse through both overloads and check that written stamps read back.
 */
#include "falcrin_net/time/skc_time.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_time.h"

namespace {

// Milliseconds: the clock multiplies by 1000 to get microseconds.
int64_t fake_tick_ms = 0;
int64_t fake_tick() { return fake_tick_ms; }

class SkcTimeTest : public ::testing::Test {
  protected:
    void SetUp() override { skcTime_setTickSource(fake_tick); }
    void TearDown() override {
        skcTime_setTickSource(nullptr);
        skcTime_setOffsetUsec(0);
    }
};

TEST_F(SkcTimeTest, WallClockIsTickPlusOffset) {
    fake_tick_ms = 5'000;
    skcTime_setOffsetUsec(1'700'000'000'000'000);
    // 5,000 ms of tick are 5,000,000 µs, and the wall clock adds the offset to that.
    EXPECT_EQ(skcTime_tickUsec(), 5'000'000);
    EXPECT_EQ(skcTime_nowUsec(), 1'700'000'005'000'000);
    EXPECT_EQ(skcTime_nowSec(), 1'700'000'005);

    fake_tick_ms = 5'999;  // whole seconds are truncated
    // nowUsec is 1,700,000,005,999,000 here; dividing by 1,000,000 drops the 999,000.
    EXPECT_EQ(skcTime_nowSec(), 1'700'000'005);
}

TEST_F(SkcTimeTest, InitAlignsWallClockWithSystemClock) {
    fake_tick_ms = 123'456;
    int64_t before = sk::pt::wall_clock_usec();
    // The tick is frozen, so init sets the offset such that nowUsec equals the system time read
    // inside init, which lies between before and after.
    skcTime_init();
    int64_t after = sk::pt::wall_clock_usec();
    EXPECT_GE(skcTime_nowUsec(), before);
    EXPECT_LE(skcTime_nowUsec(), after);

    // Later readings follow the tick, not the system clock.
    int64_t at_init = skcTime_nowUsec();
    fake_tick_ms += 2'500;
    EXPECT_EQ(skcTime_nowUsec(), at_init + 2'500'000);
}

TEST(SkcTimeText, AbsoluteForm) {
    struct Case {
        int64_t value;
        const char* text;
    };
    // A value wider than 40 bits keeps only its low 40 bits, so -1 writes ten f's.
    const Case cases[] = {
        {.value = 0, .text = "0000000000"},
        {.value = 0x624f3a1c, .text = "00624f3a1c"},
        {.value = 0xffffffffffLL, .text = "ffffffffff"},
        {.value = 0x10000000000LL + 0xab, .text = "00000000ab"},  // only the low 40 bits
        {.value = -1, .text = "ffffffffff"},
    };
    for (const Case& c : cases) {
        // Ten fillers, then an 'X' sentinel at index 10.
        char out[kSkcTimeAbsoluteChars + 2] = "##########X";
        skcTime_b2a(out, c.value);
        EXPECT_EQ(std::string(out, kSkcTimeAbsoluteChars), c.text) << c.value;
        EXPECT_EQ(out[kSkcTimeAbsoluteChars], 'X') << "no terminator is written";
    }
}

TEST(SkcTimeText, RelativeForm) {
    struct Case {
        int64_t value;
        int64_t base;
        const char* text;
    };
    // 1,000,000 - 255 is 255 before the base, written as ff. INT64_MIN against INT64_MAX differs
    // by 2^64-1 in unsigned arithmetic, and the low 36 bits of that are all ones.
    const Case cases[] = {
        {.value = 1'000'000 - 255, .base = 1'000'000, .text = "-0000000ff"},
        {.value = 42, .base = 42, .text = "-000000000"},
        {.value = 43, .base = 42, .text = "-000000000"},  // future: clamped to the base
        {.value = 0, .base = 0xfffffffffLL, .text = "-fffffffff"},
        {.value = 0, .base = 0x1000000001LL, .text = "-000000001"},  // only the low 36 bits
        {.value = INT64_MIN, .base = INT64_MAX, .text = "-fffffffff"},
    };
    for (const Case& c : cases) {
        char out[kSkcTimeRelativeChars + 2] = "##########X";
        skcTime_b2r(out, c.value, c.base);
        EXPECT_EQ(std::string(out, kSkcTimeRelativeChars), c.text) << c.value << " " << c.base;
        EXPECT_EQ(out[kSkcTimeRelativeChars], 'X');
    }
}

TEST(SkcTimeText, FutureStampIsReported) {
    // Logging to the console at DEBUG lets the warning reach stderr, where it is captured.
    ASSERT_EQ(configFile_initFromStrings(R"(<config>
          <log><globallevel final="0">DEBUG</globallevel>
               <consolelevel final="0">DEBUG</consolelevel></log>
          <sk_util><loglevel final="0">DEBUG</loglevel></sk_util></config>)",
                                         ""),
              0);
    sk_log_reset();
    S_log_init();
    char out[kSkcTimeRelativeChars];
    ::testing::internal::CaptureStderr();
    // 1001 is after the base 1000.
    skcTime_b2r(out, 1001, 1000);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    EXPECT_NE(log.find("Timestamp is in the future! Clamping to reference time"), std::string::npos)
        << log;
    // Resets the log and the configuration so later tests see neither.
    sk_log_reset();
    configFile_reset();
}

TEST(SkcTimeText, Parse) {
    struct Case {
        const char* text;
        int64_t base;
        int64_t value;
        std::size_t consumed;
    };
    // "-0000000ff" at base 1000 gives 1000 - 255 = 745. A lone '-' reads no digits and so yields
    // the base. Eleven digits stop after ten, leaving the final '1' unread.
    const Case cases[] = {
        {.text = "00624f3a1c", .base = 7, .value = 0x624f3a1c, .consumed = 10},
        {.text = "-0000000ff", .base = 1000, .value = 745, .consumed = 10},
        {.text = "ff,12", .base = 0, .value = 255, .consumed = 2},
        {.text = "-", .base = 99, .value = 99, .consumed = 1},
        {.text = "", .base = 99, .value = 0, .consumed = 0},
        {.text = "ABC", .base = 0, .value = 0, .consumed = 0},  // upper case is not a digit
        {.text = "1aB", .base = 0, .value = 0x1a, .consumed = 2},
        {.text = "12345678901", .base = 0, .value = 0x1234567890LL, .consumed = 10},
        {.text = "-12345678901",
         .base = 0x2000000000LL,
         .value = 0x2000000000LL - 0x1234567890LL,
         .consumed = 11},
    };
    for (const Case& c : cases) {
        // Preset to a value no case expects, to show that every call writes the result.
        int64_t value = -12345;
        EXPECT_EQ(skcTime_r2b(std::string_view(c.text), &value, c.base), c.consumed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;

        value = -12345;
        EXPECT_EQ(skcTime_r2b(c.text, &value, c.base), c.text + c.consumed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(SkcTimeText, ParseNeverReadsPastTheView) {
    const char buffer[] = "-0000000ff";
    int64_t value = 0;
    // Only "-000" is visible: the number is zero, so the value is the base 0x100.
    EXPECT_EQ(skcTime_r2b(std::string_view(buffer, 4), &value, 0x100), 4u);
    EXPECT_EQ(value, 0x100);
    EXPECT_EQ(skcTime_r2b(static_cast<const char*>(nullptr), &value, 0), nullptr);
}

TEST(SkcTimeText, WrittenStampsReadBack) {
    // A fixed seed gives the same stamps on every run.
    std::mt19937_64 rng(7);
    // now is below 2^36, so every distance from a stamp to now fits the 9 relative digits, and
    // every stamp fits the 10 absolute ones.
    const int64_t now = 0x0123456789LL;
    for (int i = 0; i < 1000; ++i) {
        int64_t stamp = static_cast<int64_t>(rng() % static_cast<uint64_t>(now));
        // Both forms are 10 characters, so one unterminated buffer serves both.
        char text[kSkcTimeAbsoluteChars];
        int64_t back = 0;

        skcTime_b2r(text, stamp, now);
        skcTime_r2b(std::string_view(text, sizeof text), &back, now);
        EXPECT_EQ(back, stamp);

        skcTime_b2a(text, stamp);
        skcTime_r2b(std::string_view(text, sizeof text), &back, now);
        EXPECT_EQ(back, stamp);
    }
}

}  // namespace
