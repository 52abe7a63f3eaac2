/*
 * Tests the CRID helpers: string and number fields read at fixed offsets, slice identifiers, the
 * 64-bit content key built from the two numbers, validity, and copying into a fixed CRIDSIZE
 * field. Every test runs under a fixture that loads a DEBUG logging configuration and resets
 * logging afterwards. Warnings and conversion errors therefore reach standard error, where
 * logged_by captures them for matching. Fields are read from kCrid unless a case gives its own
 * string.
 */
#include "falcrin_net/util/crid_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"

namespace {

// Fields: 0 'C', 2-10 the 9-digit number, 11-12 "01", 13-18 the 6-digit number, 19-20 "XY",
// 21-23 "abc", 24-28 "12345".
constexpr const char* kCrid = "C:12345678901654321XYabc12345-rest-of-the-crid";

// Logging to standard error at DEBUG so the warnings can be read back.
class CridUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The configuration is loaded first, and logging is reset and initialised after it.
        // TearDown resets both, so no test's settings reach the next one.
        configFile_initFromStrings(R"(<config>
              <log><globallevel final="0">DEBUG</globallevel>
                   <consolelevel final="0">DEBUG</consolelevel></log>
              <sk_util><loglevel final="0">DEBUG</loglevel></sk_util>
            </config>)",
                                   "");
        sk_log_reset();
        S_log_init();
    }
    void TearDown() override {
        sk_log_reset();
        configFile_reset();
    }

    // Runs f with standard error captured through gtest and returns what it wrote. A test can then
    // look for a log line written by exactly that call.
    template <class F>
    static std::string logged_by(F&& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(CridUtilTest, StringFields) {
    struct Case {
        int offset;
        const char* field;
    };
    // Offsets 24 and 25 both start fields. 24 reads the five characters "12345" and 25 reads the
    // two characters "23" inside them, so fields may overlap.
    const Case cases[] = {
        {.offset = 0, .field = "C"},      {.offset = 2, .field = "123456789"},
        {.offset = 11, .field = "01"},    {.offset = 13, .field = "654321"},
        {.offset = 19, .field = "XY"},    {.offset = 21, .field = "a"},
        {.offset = 22, .field = "b"},     {.offset = 23, .field = "c"},
        {.offset = 24, .field = "12345"}, {.offset = 25, .field = "23"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> field = crid_getStrFieldFromCrid(kCrid, c.offset);
        ASSERT_TRUE(field.has_value()) << c.offset;
        EXPECT_EQ(*field, c.field) << c.offset;
    }
}

TEST_F(CridUtilTest, IllegalOffsetsGiveNothing) {
    // Negative offsets, offsets that start no field (1, 3, 12, 26) and offsets of 135 and above
    // give no string and -1 as a number. They also log a WARNING naming an illegal field.
    for (int offset : {-1, 1, 3, 12, 26, 135, 136, 1000}) {
        std::string log = logged_by([&] {
            EXPECT_FALSE(crid_getStrFieldFromCrid(kCrid, offset).has_value()) << offset;
            EXPECT_EQ(crid_getIntFieldFromCrid(kCrid, offset), -1) << offset;
        });
        EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
        EXPECT_NE(log.find("illegal field"), std::string::npos) << log;
    }
}

TEST_F(CridUtilTest, FieldsOfShortCridsStopAtItsEnd) {
    EXPECT_EQ(crid_getStrFieldFromCrid("C:1234", 2), "1234");
    // Offset 13 lies past the end of this six-character CRID, so the field comes back empty rather
    // than missing.
    EXPECT_EQ(crid_getStrFieldFromCrid("C:1234", 13), "");
    // A CRID column is read up to its terminator, whatever follows in the buffer.
    const char column[CRIDSIZE] =
        "C:12\0"
        "99999999";
    EXPECT_EQ(crid_getStrFieldFromCrid(std::string_view(column, CRIDSIZE), 2), "12");
    // ...and never past CRIDSIZE characters.
    std::string unterminated(CRIDSIZE + 10, '7');
    // Offset 2 starts the nine-digit field, so the 146 sevens are read as just nine of them:
    // 777777777.
    EXPECT_EQ(crid_getInt64FieldFromCrid(unterminated), 777777777);
}

TEST_F(CridUtilTest, NumberFields) {
    EXPECT_EQ(crid_getIntFieldFromCrid(kCrid, 2), 123456789);
    EXPECT_EQ(crid_getIntFieldFromCrid(kCrid, 13), 654321);
    // The two-digit field "01" converts to 1, so leading zeros are accepted.
    EXPECT_EQ(crid_getIntFieldFromCrid(kCrid, 11), 1);
    EXPECT_EQ(crid_getInt64FieldFromCrid(kCrid), 123456789);
    EXPECT_EQ(crid_getInt64FieldFromCrid("C:999999999"), 999999999);
    // A leading minus counts toward the nine characters, so "-00000042" gives -42.
    EXPECT_EQ(crid_getIntFieldFromCrid("C:-00000042", 2), -42);
}

TEST_F(CridUtilTest, NonNumbersAreConversionErrors) {
    struct Case {
        const char* crid;
        const char* field;
    };
    // Each field is rejected: a letter inside, an empty field, a leading blank, two signs, or a
    // sign alone. Both converters return -1, and the int message quotes the field text exactly.
    const Case cases[] = {
        {.crid = "C:12345x789", .field = "12345x789"},
        {.crid = "C:", .field = ""},
        {.crid = "C: 12345678", .field = " 12345678"},
        {.crid = "C:+-1234567", .field = "+-1234567"},
        {.crid = "C:-", .field = "-"},
    };
    for (const Case& c : cases) {
        std::string log = logged_by([&] { EXPECT_EQ(crid_getIntFieldFromCrid(c.crid, 2), -1); });
        EXPECT_NE(log.find(std::string("error converting field to int: \"") + c.field + "\""),
                  std::string::npos)
            << log;
        log = logged_by([&] { EXPECT_EQ(crid_getInt64FieldFromCrid(c.crid), -1); });
        EXPECT_NE(log.find("error converting field to int64"), std::string::npos) << log;
    }
}

TEST_F(CridUtilTest, SliceIdentifiers) {
    // The slice number is appended zero-padded to five characters. For -1 the sign takes one of
    // the five, giving "-0001".
    EXPECT_EQ(crid_makeSliceId(kCrid, 7), std::string(kCrid) + "00007");
    EXPECT_EQ(crid_makeSliceId(kCrid, 0), std::string(kCrid) + "00000");
    EXPECT_EQ(crid_makeSliceId(kCrid, 12345), std::string(kCrid) + "12345");
    EXPECT_EQ(crid_makeSliceId("x", -1), "x-0001");
}

TEST_F(CridUtilTest, ContentKey) {
    // 654321 ^ 0x2780FC6A = 0x2789079B, 123456789 ^ 0x7BA3E369 = 0x7CF82E7C.
    std::optional<ContentKey> key = crid_contentKey(kCrid);
    ASSERT_TRUE(key.has_value());
    // The high 32 bits come from the six-digit number and the low 32 from the nine-digit one, each
    // XORed with a mask as traced above. The hash is the XOR of the two halves.
    EXPECT_EQ(key->value, 0x2789079B7CF82E7CULL);
    EXPECT_EQ(crid_contentKeyHash(*key), 0x2789079Bu ^ 0x7CF82E7Cu);

    // Fields beyond the two numbers do not take part in the key.
    EXPECT_EQ(crid_contentKey("D-12345678999654321ZZzzz99999"), key);
    EXPECT_NE(crid_contentKey("C:12345678901654322XYabc12345"), key);
    // With both numbers zero the key is just the two masks, which shows each half is the number
    // XOR its mask.
    EXPECT_EQ(crid_contentKey("C:00000000000000000")->value,
              (uint64_t{kContentKeyHighMask} << 32) | kContentKeyLowMask);
}

TEST_F(CridUtilTest, MalformedCridsHaveNoContentKey) {
    // No key is made from an empty string, a CRID without the six-digit number, or a letter in
    // either number.
    for (const char* crid : {"", "C:12345678901", "C:1234567890165432x", "C:x2345678901654321"}) {
        EXPECT_FALSE(crid_contentKey(crid).has_value()) << crid;
    }
}

// A CRID may fill its whole field: 136 characters are one, 137 are not.
TEST_F(CridUtilTest, ValidCridsAndTheirFields) {
    // Pads kCrid with 'z' to exactly CRIDSIZE characters. The assertion below pins CRIDSIZE at
    // 136.
    const std::string full = std::string(kCrid) + std::string(CRIDSIZE - strlen(kCrid), 'z');
    ASSERT_EQ(full.size(), 136u);
    struct Case {
        const char* name;
        std::string crid;
        bool valid;
    };
    // Valid CRIDs are at most 136 characters, carry both numbers, and contain no blank, control
    // character, NUL or byte above 126. Every valid one also yields a content key.
    const Case cases[] = {
        {"short", kCrid, true},
        {"135 characters", full.substr(0, 135), true},
        {"136 characters", full, true},
        {"just the two numbers", "C:12345678901654321", true},
        {"137 characters", full + "z", false},
        {"empty", "", false},
        {"a blank", "C:12345678901654321 x", false},
        {"a control character", "C:12345678901654321\tx", false},
        {"a byte above 126", "C:12345678901654321\xe9", false},
        {"a NUL inside", std::string("C:12345678901654321\0x", 21), false},
        {"no short number", "C:12345678901", false},
        {"letters in the number", "C:1234x678901654321", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crid_isValid(c.crid), c.valid) << c.name;
        if (c.valid) {
            EXPECT_TRUE(crid_contentKey(c.crid).has_value()) << c.name;
        }
    }

    char field[CRIDSIZE];
    // A 136-character CRID fills the field with no terminator, yet crid_fromField still returns
    // all 136 characters.
    crid_toField(full, field);
    EXPECT_EQ(crid_fromField(field), full) << "no terminator in a full field";
    crid_toField(kCrid, field);
    EXPECT_EQ(crid_fromField(field), kCrid);
    EXPECT_EQ(field[CRIDSIZE - 1], '\0');
    // A longer CRID is cut to CRIDSIZE characters in the field.
    crid_toField(full + "tail", field);
    EXPECT_EQ(crid_fromField(field), full);
}

}  // namespace
