/*
 * Tests the wire field codecs table by table, each case named for the situation it covers. Writers
 * run against buffers wider than the field and filled with a sentinel (0xEE, 0x5A or 'x'), so a
 * test checks both the bytes written and that nothing outside the field changed, refusals
 * included. Each accepted write is read back with the matching reader, and CRID and decimal fields
 * are also built with the append variants to show they produce the same bytes. The refusal tables
 * cover short buffers, offsets past or wrapping the end, widths out of range, and texts holding
 * signs, blanks or other non-digit bytes.
 */
#include "falcrin_net/util/wire_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// An ordinary CRID well short of kWireCridSize, so its fields carry padding.
constexpr std::string_view kCrid = "c-000000001-b000001-movie";

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A field of kWireCridSize bytes: `text`, then `pad` to the end.
std::vector<uint8_t> field(std::string_view text, char pad) {
    // Starts as all padding; at most kWireCridSize characters are then copied over the front, the
    // same cut the writer makes.
    std::vector<uint8_t> f(kWireCridSize, static_cast<uint8_t>(pad));
    std::copy_n(text.begin(), std::min(text.size(), kWireCridSize), f.begin());
    return f;
}

TEST(WireFieldCrid, WritesEachPaddingAndReadsItBack) {
    const std::string full(kWireCridSize, 'x');
    // Named so the blank-padded case's read_back can be built from its bytes.
    const std::vector<uint8_t> blank = field(kCrid, ' ');
    struct Case {
        const char* name;
        std::string crid;
        CridPadding padding;
        std::vector<uint8_t> want;
        std::string read_back;  // by the NUL reader
    };
    // The blank-padded field reads back whole, text and blanks, because the NUL reader stops only
    // at a NUL; the cut case shows a longer CRID is written as its first kWireCridSize characters.
    const Case cases[] = {
        {.name = "nul-padded",
         .crid = std::string(kCrid),
         .padding = CridPadding::kNul,
         .want = field(kCrid, '\0'),
         .read_back = std::string(kCrid)},
        {.name = "blank-padded",
         .crid = std::string(kCrid),
         .padding = CridPadding::kBlank,
         .want = field(kCrid, ' '),
         .read_back = std::string(blank.begin(), blank.end())},
        {.name = "full length, no terminator",
         .crid = full,
         .padding = CridPadding::kNul,
         .want = bytes_of(full),
         .read_back = full},
        {.name = "longer than the field is cut",
         .crid = full + "tail",
         .padding = CridPadding::kBlank,
         .want = bytes_of(full),
         .read_back = full},
        {.name = "empty",
         .crid = "",
         .padding = CridPadding::kNul,
         .want = field("", '\0'),
         .read_back = ""},
    };
    for (const Case& c : cases) {
        // Three spare 0xEE bytes past the field expose any write beyond it.
        std::vector<uint8_t> out(kWireCridSize + 3, 0xEE);
        ASSERT_TRUE(wireField_putCrid(std::span(out), c.crid, c.padding)) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kWireCridSize), c.want) << c.name;
        EXPECT_EQ(out[kWireCridSize], 0xEE) << c.name << ": wrote past the field";

        // A leading 'A' checks that append adds after the existing bytes rather than over them.
        std::vector<uint8_t> appended = {'A'};
        wireField_appendCrid(&appended, c.crid, c.padding);
        ASSERT_EQ(appended.size(), kWireCridSize + 1) << c.name;
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), appended.begin() + 1)) << c.name;

        // getCrid reads only the first kWireCridSize bytes, so the spare bytes play no part.
        auto back = wireField_getCrid(out);
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_EQ(*back, c.read_back) << c.name;
        // cridMatches refuses an empty CRID, so that case is skipped; a cut CRID is matched by the
        // part that was written.
        if (!c.crid.empty()) {
            EXPECT_TRUE(wireField_cridMatches(out, c.crid.substr(0, kWireCridSize))) << c.name;
        }
    }
}

TEST(WireFieldCrid, ShortBuffersAreRefusedUntouched) {
    // One byte short of a field.
    std::vector<uint8_t> out(kWireCridSize - 1, 0xEE);
    EXPECT_FALSE(wireField_putCrid(std::span(out), kCrid));
    // A refusal leaves every sentinel byte in place.
    EXPECT_EQ(out, std::vector<uint8_t>(kWireCridSize - 1, 0xEE));
    EXPECT_FALSE(wireField_getCrid(out).has_value());
    EXPECT_FALSE(wireField_getCrid({}).has_value());
    const std::vector<uint8_t> almost = field(kCrid, '\0');
    // The field's bytes are valid, but a span one byte short of it is refused.
    EXPECT_FALSE(wireField_cridMatches(std::span(almost).first(kWireCridSize - 1), kCrid));
}

TEST(WireFieldCrid, MatchesTextThenOnlyPadding) {
    std::vector<uint8_t> mixed = field(kCrid, '\0');
    // One blank among the NULs, since padding may mix both kinds.
    mixed[kCrid.size() + 2] = ' ';
    std::vector<uint8_t> trailing_byte = field(kCrid, '\0');
    const std::string too_long(kWireCridSize + 1, 'x');
    // A non-padding byte in the field's last position means the field names something else.
    trailing_byte[kWireCridSize - 1] = 'x';
    struct Case {
        const char* name;
        std::vector<uint8_t> field;
        std::string_view crid;
        bool matches;
    };
    // A longer field CRID leaves a non-padding byte just after the text; a shorter one differs
    // inside the compared text, where the field holds NULs; too_long has kWireCridSize + 1
    // characters and is refused before any comparison.
    const Case cases[] = {
        {"nul padding", field(kCrid, '\0'), kCrid, true},
        {"blank padding", field(kCrid, ' '), kCrid, true},
        {"mixed padding", mixed, kCrid, true},
        {"a byte after the padding", trailing_byte, kCrid, false},
        {"field names a longer crid", field(std::string(kCrid) + "2", '\0'), kCrid, false},
        {"field names a shorter crid", field(kCrid.substr(0, kCrid.size() - 2), '\0'), kCrid,
         false},
        {"other crid", field("c-000000002-b000001-movie", '\0'), kCrid, false},
        {"empty crid", field("", '\0'), "", false},
        {"crid longer than the field", field(std::string(kWireCridSize, 'x'), '\0'), too_long,
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wireField_cridMatches(c.field, c.crid), c.matches) << c.name;
}

TEST(WireFieldCrid, CopyIsAlwaysTerminated) {
    // One byte longer than the field for the terminator, and filled with 'z' so a byte the copy
    // skipped would show.
    std::array<char, kWireCridSize + 1> text;
    text.fill('z');
    // A CRID five characters longer than the field is cut; std::string(text.data()) stops at the
    // final NUL.
    wireField_copyCrid(text, std::string(kWireCridSize + 5, 'x'));
    EXPECT_EQ(std::string(text.data()), std::string(kWireCridSize, 'x'));
    wireField_copyCrid(text, kCrid);
    EXPECT_EQ(std::string(text.data()), kCrid);
    // The second, shorter copy must clear every byte left over from the first.
    for (std::size_t i = kCrid.size(); i < text.size(); ++i) EXPECT_EQ(text[i], '\0') << i;
}

TEST(WireFieldNodeId, RoundTripAndShortBuffers) {
    std::array<uint8_t, kWireNodeIdSize> id;
    // Values 1, 8, 15 and on, each i * 7 + 1 reduced to a byte, so a shifted or truncated copy
    // would not compare equal.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 7 + 1);

    // A leading 9 checks that append adds after existing bytes; the id is then read from offset 1.
    std::vector<uint8_t> payload = {9};
    wireField_appendNodeId(&payload, id);
    ASSERT_EQ(payload.size(), kWireNodeIdSize + 1);
    std::array<uint8_t, kWireNodeIdSize> back{};
    ASSERT_TRUE(wireField_getNodeId(std::span(payload).subspan(1), back));
    EXPECT_EQ(back, id);

    // An output one byte longer than the field is accepted, with the id at its front.
    std::array<uint8_t, kWireNodeIdSize + 1> out{};
    ASSERT_TRUE(wireField_putNodeId(out, id));
    EXPECT_TRUE(std::equal(id.begin(), id.end(), out.begin()));

    std::array<uint8_t, kWireNodeIdSize> untouched{};
    // From offset 2 only kWireNodeIdSize - 1 bytes remain, so the read fails and the zeroed id
    // stays zero.
    EXPECT_FALSE(wireField_getNodeId(std::span(payload).subspan(2), untouched));
    EXPECT_EQ(untouched, (std::array<uint8_t, kWireNodeIdSize>{}));
    std::array<uint8_t, kWireNodeIdSize - 1> small{};
    EXPECT_FALSE(wireField_putNodeId(small, id));
}

TEST(WireFieldNumbers, BigEndianLayouts) {
    struct Case {
        std::size_t width;
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {1, 0xAB, {0xAB}},
        {2, 0x1234, {0x12, 0x34}},
        {3, 0x0A0B0C, {0x0A, 0x0B, 0x0C}},
        {4, 0xDEADBEEF, {0xDE, 0xAD, 0xBE, 0xEF}},
        {8, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, std::numeric_limits<uint64_t>::max(), std::vector<uint8_t>(8, 0xFF)},
        // Only the low bytes of a value wider than its field are written.
        {2, 0xFFFF1234, {0x12, 0x34}},
    };
    for (const Case& c : cases) {
        // The field sits at offset 1 of a buffer two bytes wider, so the zero bytes on each side
        // reveal an overrun.
        std::vector<uint8_t> out(c.width + 2, 0);
        ASSERT_TRUE(wireField_putUint(out, 1, c.width, c.value)) << c.width;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end() - 1), c.bytes) << c.width;
        EXPECT_EQ(out.front(), 0);
        EXPECT_EQ(out.back(), 0);
        // Readers return only the field's bytes: width 2 gives mask 0xFFFF, so 0xFFFF1234 reads
        // back as 0x1234; width 8 has its own branch because shifting a 64-bit value by 64 is
        // undefined.
        const uint64_t mask = c.width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * c.width)) - 1;
        EXPECT_EQ(wireField_getUint(out, 1, c.width), c.value & mask) << c.width;
    }

    // 2 + 4 + 8 = 14 bytes: the three fields laid end to end.
    std::array<uint8_t, 14> b{};
    ASSERT_TRUE(wireField_putU16(b, 0, 0xBEEF));
    ASSERT_TRUE(wireField_putU32(b, 2, 0x01020304));
    ASSERT_TRUE(wireField_putU64(b, 6, 0x1122334455667788));
    EXPECT_EQ(wireField_getU16(b, 0), 0xBEEF);
    EXPECT_EQ(wireField_getU32(b, 2), 0x01020304u);
    EXPECT_EQ(wireField_getU64(b, 6), 0x1122334455667788u);
    // The U16's first byte and the U64's last byte confirm most-significant-first order.
    EXPECT_EQ(b[0], 0xBE);
    EXPECT_EQ(b[13], 0x88);
}

TEST(WireFieldNumbers, FieldsOutsideTheBufferAreRefused) {
    // As an offset this makes at + width wrap past zero, which the fit check must still refuse.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        std::size_t size, at, width;
    };
    const Case cases[] = {
        {"one byte short", 3, 0, 4}, {"offset past the end", 4, 5, 1},
        {"ends one past", 8, 5, 4},  {"offset wraps around", 8, huge, 2},
        {"width zero", 8, 0, 0},     {"width nine", 16, 0, 9},
        {"empty buffer", 0, 0, 1},
    };
    for (const Case& c : cases) {
        // "ends one past" needs bytes 5..8 of an 8-byte buffer; each refused write must leave the
        // sentinel bytes unchanged.
        std::vector<uint8_t> buf(c.size, 0x5A);
        EXPECT_FALSE(wireField_putUint(buf, c.at, c.width, 0)) << c.name;
        EXPECT_EQ(buf, std::vector<uint8_t>(c.size, 0x5A)) << c.name;
        EXPECT_FALSE(wireField_getUint(buf, c.at, c.width).has_value()) << c.name;
    }
    std::array<uint8_t, 3> three{};
    // A U32 needs four of the three bytes; a U16 at offset 2 would need byte 3, while at offset 1
    // it uses bytes 1 and 2.
    EXPECT_FALSE(wireField_getU32(three, 0).has_value());
    EXPECT_FALSE(wireField_getU16(three, 2).has_value());
    EXPECT_TRUE(wireField_getU16(three, 1).has_value());
}

TEST(WireFieldDecimal, FieldsAsTheMessagesCarryThem) {
    using P = DecimalPadding;
    struct Case {
        std::size_t width;
        uint64_t value;
        P padding;
        std::string_view text;
    };
    // Each text is exactly `width` bytes: zeros or blanks fill the left, and a value with as many
    // digits as the width gets no padding.
    const Case cases[] = {
        {.width = 5, .value = 42, .padding = P::kZeros, .text = "00042"},           // slice number
        {.width = 10, .value = 52224, .padding = P::kZeros, .text = "0000052224"},  // offset
        {.width = 5, .value = 0, .padding = P::kZeros, .text = "00000"},
        {.width = 1, .value = 7, .padding = P::kZeros, .text = "7"},
        {.width = 6, .value = 1500, .padding = P::kBlanks, .text = "  1500"},  // reserved MB
        {.width = 6, .value = 0, .padding = P::kBlanks, .text = "     0"},
        {.width = 5, .value = 99999, .padding = P::kBlanks, .text = "99999"},  // fills the field
        {.width = 20,
         .value = std::numeric_limits<uint64_t>::max(),
         .padding = P::kZeros,
         .text = "18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // An 'x' sentinel on both sides of the field.
        std::vector<uint8_t> out(c.width + 2, 'x');
        ASSERT_TRUE(wireField_putDecimal(out, 1, c.width, c.value, c.padding));
        EXPECT_EQ(std::string(out.begin() + 1, out.end() - 1), c.text);
        EXPECT_EQ(out.front(), 'x');
        EXPECT_EQ(out.back(), 'x');
        std::vector<uint8_t> appended = {'a'};
        ASSERT_TRUE(wireField_appendDecimal(&appended, c.width, c.value, c.padding));
        EXPECT_EQ(std::string(appended.begin() + 1, appended.end()), c.text);
        // The blank-padded reader takes both paddings, since leading zeros are digits.
        EXPECT_EQ(wireField_getDecimalBlankPadded(out, 1, c.width), c.value);
        // The strict reader takes zero-padded text and any field with no leading blank, such as
        // 99999 filling width 5, but refuses "  1500".
        EXPECT_EQ(wireField_getDecimal(out, 1, c.width),
                  c.padding == P::kZeros || c.text.front() != ' ' ? std::optional(c.value)
                                                                  : std::nullopt);
    }
}

TEST(WireFieldDecimal, RefusedFieldsAndTexts) {
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Write {
        const char* name;
        std::size_t size, at, width;
        uint64_t value;
    };
    // 100000 has six digits for a five-byte field; the other rows fail the width or fit checks.
    const Write writes[] = {
        {"more digits than the field", 8, 0, 5, 100000},
        {"one byte short", 4, 0, 5, 1},
        {"offset past the end", 4, 5, 1, 1},
        {"offset wraps around", 8, huge, 2, 1},
        {"width zero", 8, 0, 0, 0},
        {"width 21", 32, 0, 21, 1},
    };
    for (const Write& w : writes) {
        std::vector<uint8_t> buf(w.size, 0x5A);
        EXPECT_FALSE(wireField_putDecimal(buf, w.at, w.width, w.value)) << w.name;
        EXPECT_EQ(buf, std::vector<uint8_t>(w.size, 0x5A)) << w.name;
    }
    std::vector<uint8_t> appended = {'a'};
    // Two digits cannot hold 100, so append refuses and leaves the vector as it was.
    EXPECT_FALSE(wireField_appendDecimal(&appended, 2, 100));
    EXPECT_EQ(appended, std::vector<uint8_t>{'a'});

    // Read at offset 1 of "#" + text + "#" with the text's width (`width` when set).
    struct Read {
        const char* name;
        std::string_view text;
        bool blank_padded_reads;  // the blank-padded reader takes it
        // 0 means the text's own length; "short buffer" asks for 6 bytes at offset 1 of the 6-byte
        // "#0042#", one past the end.
        std::size_t width = 0;
    };
    // Only "leading blank" passes the blank-padded reader: "all blanks" leaves no digit, later
    // blanks, signs, letters and NUL are not digits, the two 20-digit texts overflow, and width 21
    // is out of range whatever the value.
    const Read reads[] = {
        {"leading blank", " 0042", true},
        {"all blanks", "     ", false},
        {"inner blank", "00 42", false},
        {"trailing blank", "0042 ", false},
        {"minus", "-0042", false},
        {"plus", "+0042", false},
        {"letter", "0x042", false},
        {"NUL",
         std::string_view("00\0"
                          "42",
                          5),
         false},
        {"UINT64_MAX + 1", "18446744073709551616", false},
        {"overflow in 20 nines", "99999999999999999999", false},
        {"short buffer", "0042", false, 6},
        {"width 21", "000000000000000000042", false},
    };
    for (const Read& r : reads) {
        // A '#' on each side, so a reader that strayed past the field would meet a non-digit.
        std::vector<uint8_t> buf = bytes_of("#");
        buf.insert(buf.end(), r.text.begin(), r.text.end());
        buf.push_back('#');
        const std::size_t width = r.width != 0 ? r.width : r.text.size();
        // The strict reader refuses every text here, the leading blank included.
        EXPECT_FALSE(wireField_getDecimal(buf, 1, width).has_value()) << r.name;
        EXPECT_EQ(wireField_getDecimalBlankPadded(buf, 1, width).has_value(), r.blank_padded_reads)
            << r.name;
    }
}

TEST(WireFieldHex, EncodesLowerCaseAndDecodesEitherCase) {
    const std::vector<uint8_t> bytes = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x7F, 0xFF};
    // Each byte becomes two lower-case digits, high nibble first.
    EXPECT_EQ(wireField_hex(bytes), "0001abcdef7fff");
    EXPECT_EQ(wireField_hex({}), "");

    struct Case {
        std::string_view text;
        std::vector<uint8_t> bytes;
    };
    // Upper, lower and mixed case decode to the same bytes, and re-encoding gives the lower-case
    // form.
    const Case accepted[] = {
        {"", {}},
        {"0001abcdef7fff", bytes},
        {"0001ABCDEF7FFF", bytes},
        {"aBcD", {0xAB, 0xCD}},
    };
    for (const Case& c : accepted) {
        auto got = wireField_unhex(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.bytes) << c.text;
        std::string lower(c.text);
        // Cast through unsigned char so std::tolower gets a value in its defined range.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(wireField_hex(*got), lower) << c.text;
    }

    // Odd lengths, blanks, signs, prefixes, punctuation, non-hex letters and an embedded NUL are
    // all refused.
    const std::string_view rejected[] = {
        "0",  "abc",  "0g",  "g0", " 01", "01 ",   "+1",
        "-1", "0x01", "1\n", "..", "zz",  "12:34", std::string_view("0\0", 2),
    };
    for (std::string_view text : rejected) {
        EXPECT_FALSE(wireField_unhex(text).has_value()) << text;
        // The span version needs exactly two digits per byte, so it is tried only on even lengths,
        // where the refusal must come from a bad character.
        std::vector<uint8_t> out(text.size() / 2);
        if (text.size() % 2 == 0) {
            EXPECT_FALSE(wireField_unhex(text, out)) << text;
        }
    }
}

TEST(WireFieldHex, FixedLengthDecodeAndNumbers) {
    std::array<uint8_t, 2> two{};
    // The fixed-length decode takes exactly four digits for two bytes; three, six or none are
    // refused.
    EXPECT_TRUE(wireField_unhex("beef", two));
    EXPECT_EQ(two, (std::array<uint8_t, 2>{0xBE, 0xEF}));
    EXPECT_FALSE(wireField_unhex("bee", two));
    EXPECT_FALSE(wireField_unhex("beefbe", two));
    EXPECT_FALSE(wireField_unhex("", two));

    struct Case {
        std::size_t digits;
        uint64_t value;
        std::string_view text;
    };
    // Zero-padded on the left to the given length; a value wider than the digits keeps only its
    // low nibbles, and zero digits writes nothing.
    const Case numbers[] = {
        {10, 0x5f3e2a10, "005f3e2a10"},         {4, 0x12345, "2345"},  // the low digits only
        {16, ~uint64_t{0}, "ffffffffffffffff"}, {18, 1, "000000000000000001"}, {0, 7, ""},
    };
    for (const Case& c : numbers) {
        // Filled with '?' so a position left unwritten would show.
        std::string out(c.digits, '?');
        wireField_putHexNumber(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
    EXPECT_EQ(wireField_hexDigit('a'), 10);
    EXPECT_EQ(wireField_hexDigit('F'), 15);
    EXPECT_EQ(wireField_hexDigit('9'), 9);
    EXPECT_EQ(wireField_hexDigit('G'), -1);
    // NUL is not a hex digit.
    EXPECT_EQ(wireField_hexDigit('\0'), -1);
}

}  // namespace
