/*
 * Tests slice-file reading against headers built by hand and against slices made by the slice
 * writer. `text_header` and `put_text` build text headers field by field, and `pack` writes the
 * content slices and their info slice. Later tests read that info slice back through the checksum
 * list, info section, geometry and MD5 checks, and also cut or flip bytes to see the readers
 * refuse them.
 */
#include "falcrin_net/sliceLayout/sliceLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "falcrin_net/sliceLayout/slice_writer.h"

namespace {

using Header = std::vector<uint8_t>;

Header text_header() {
    Header h(kSliceHeaderSize, 0);
    std::memcpy(h.data(), kTextHeaderTag.data(), kTextHeaderTag.size());
    return h;
}

void put_text(Header& h, int field, const std::string& s) {
    std::memcpy(h.data() + field * kHeaderFieldSize, s.data(), s.size());
}

TEST(HeaderFields, TextAndBinaryReads) {
    Header text = text_header();
    put_text(text, 18, "1024");
    put_text(text, 19, "5000");
    put_text(text, 12, "77");  // ignored: a text header reads field 12 from field 18
    put_text(text, 3, "12x34");
    // The 15 digits exceed 32 bits, so want32 is their low 32 bits: 123456789012345 − 28744 × 2^32
    // = 2249056121.
    put_text(text, 5, "123456789012345");  // 15 digits, the 16th byte never counts
    // A digit in the 16th byte would change the value if it were read, so the expected
    // 123456789012345 shows the read stops at 15 bytes.
    text[5 * 16 + 15] = '9';
    Header binary(kSliceHeaderSize, 0);
    // Field 3 starts at byte 48, and byte 3 is the last byte of a big-endian 32-bit number. A
    // 64-bit read sees that byte as byte 3 of 8, which gives 7 << 32.
    binary[48 + 3] = 7;  // field 3, 32-bit 7
    binary[5 * 16 + 7] = 1;
    // A 32-bit read of field 5 takes only bytes 0..3, so it sees 1 << 24.
    binary[5 * 16] = 1;  // field 5 = 2^56 + 1
    // Field 0 holds the layout number in byte 7 of 8, so the 32-bit read sees only zero bytes.
    binary[0 * 16 + 7] = 50;

    struct Case {
        const char* name;
        const Header* h;
        int field;
        uint64_t want32;
        uint64_t want64;
    };
    // For field 12 the 32-bit read takes field 18's 1024 while the 64-bit read takes field 12's
    // own 77. The text layout number reads as 0 because field 0 begins with the tag's letters.
    const Case cases[] = {
        {.name = "text header length", .h = &text, .field = 12, .want32 = 1024, .want64 = 77},
        {.name = "text payload length", .h = &text, .field = 13, .want32 = 5000, .want64 = 0},
        {.name = "text stops at non-digit", .h = &text, .field = 3, .want32 = 12, .want64 = 12},
        {.name = "text 15 digits",
         .h = &text,
         .field = 5,
         .want32 = 2249056121,
         .want64 = 123456789012345ull},
        {.name = "text layout number", .h = &text, .field = 0, .want32 = 0, .want64 = 0},
        {.name = "binary slices", .h = &binary, .field = 3, .want32 = 7, .want64 = 7ull << 32},
        {.name = "binary 64-bit",
         .h = &binary,
         .field = 5,
         .want32 = 1u << 24,
         .want64 = (1ull << 56) + 1},
        {.name = "binary layout", .h = &binary, .field = 0, .want32 = 0, .want64 = 50},
        {.name = "field out of range", .h = &binary, .field = 64, .want32 = 0, .want64 = 0},
        {.name = "negative field", .h = &binary, .field = -1, .want32 = 0, .want64 = 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_uint32_FromHeaderField(c.h->data(), c.field), c.want32) << c.name;
        EXPECT_EQ(get_uint64_FromHeaderField(c.h->data(), c.field), c.want64) << c.name;
    }
}

TEST(HeaderFields, AnyDifferenceInTheTagMakesABinaryHeader) {
    Header h = text_header();
    EXPECT_TRUE(sliceLayout_isTextHeader(h.data()));
    for (size_t i = 0; i < kTextHeaderTag.size(); ++i) {
        Header other = h;
        // Flipping one bit at each tag position shows that every one of the 15 bytes is compared.
        other[i] ^= 0x01;
        EXPECT_FALSE(sliceLayout_isTextHeader(other.data())) << i;
    }
    uint8_t target[16] = {};
    put_text(h, 9, "abcdefghijklmnop");
    // Unlike a numeric text read, the raw copy includes the field's 16th byte.
    get_unformated_FromHeaderField(h.data(), 9, target);
    EXPECT_EQ(std::memcmp(target, "abcdefghijklmnop", 16), 0);
}

struct Packed {
    std::vector<std::vector<uint8_t>> slices;  // slice 0 is the info slice
};

// Payload byte b of slice i is b*7+i, so slices of equal size still differ. Slice 0 of the result
// is the info slice, and each header digest is the MD5 of the first 1024 bytes of the finished
// slice.
Packed pack(const std::vector<uint32_t>& payload_sizes, uint32_t ratio = 100) {
    Packed p;
    InfoSliceInput in;
    in.ratio = ratio;
    std::vector<std::vector<uint8_t>> content;
    for (size_t i = 0; i < payload_sizes.size(); ++i) {
        std::vector<uint8_t> payload(payload_sizes[i]);
        for (size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(b * 7 + i);
        content.push_back(sliceWriter_makeSlice(payload));
        in.header_digests.push_back(sliceLayout_md5(std::span(content.back()).first(1024)));
        in.payload_sizes.push_back(payload_sizes[i]);
    }
    p.slices.push_back(sliceWriter_makeInfoSlice(in));
    for (auto& s : content) p.slices.push_back(std::move(s));
    return p;
}

TEST(InfoSlice, WrittenSlicesReadBackAndVerify) {
    // Three content slices plus the info slice make a slice count of 4, and the content size is
    // 5000 + 5000 + 123 = 10123.
    Packed p = pack({5000, 5000, 123}, 60);
    const auto& info_slice = p.slices[0];
    const uint8_t* h = info_slice.data();
    EXPECT_EQ(get_uint32_FromHeaderField(h, kFieldSliceCount), 4u);
    EXPECT_EQ(get_uint64_FromHeaderField(h, kFieldContentSize), 10123u);

    auto list = sliceLayout_readChecksumList(info_slice);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 4u);
    for (size_t s = 1; s < 4; ++s) {
        EXPECT_TRUE(sliceLayout_verifyHeader(p.slices[s], (*list)[s])) << s;
        EXPECT_TRUE(sliceLayout_verifyPayload(p.slices[s])) << s;
    }
    // The info slice's payload is its checksum list and info section, so it carries its own
    // payload MD5 like any other slice.
    EXPECT_TRUE(sliceLayout_verifyPayload(info_slice));

    auto info = sliceLayout_readInfo(info_slice);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ratio, 60u);
    auto geo = sliceLayout_geometry(*info, 10123);
    ASSERT_TRUE(geo.has_value());
    // Slices 0 and 1 both start at 0. Slice 2 starts at 0 + 5000, and slice 3 starts at 5000 +
    // 5000.
    const uint64_t offsets[] = {0, 0, 5000, 10000};
    for (size_t s = 0; s < 4; ++s) {
        EXPECT_EQ((*geo)[s].content_offset, offsets[s]) << s;
        EXPECT_EQ((*geo)[s].file_size, p.slices[s].size()) << s;
    }
    EXPECT_EQ((*geo)[1].header_size, 1024u);
    EXPECT_FALSE(sliceLayout_geometry(*info, 10124).has_value()) << "sizes must sum to field 5";
    // 10123 × 60 / 100 = 6073.8, which integer division truncates to 6073.
    EXPECT_EQ(sliceLayout_contentAllowed(10123, info->ratio), 6073);

    infoSectionData* data = allocateInfoSectionData();
    ASSERT_EQ(readInfoSection(info_slice, data), 0);
    // The lists include slice 0 with payload size 0, so there are 4 entries and the tail is slice
    // 3's 123.
    EXPECT_EQ(list_size(data->payloadSizes), 4u);
    EXPECT_EQ(*data->payloadSizes->tail->item, 123u);
    EXPECT_EQ(data->ratio, 60u);
    freeInfoSectionData(data);
}

TEST(InfoSlice, CorruptionAndTruncationAreRefused) {
    Packed p = pack({3000, 17});
    auto list = *sliceLayout_readChecksumList(p.slices[0]);
    auto flipped = p.slices[1];
    // This flips a payload byte only, so the header digest still matches and the payload MD5 does
    // not.
    flipped[1024 + 5] ^= 1;
    EXPECT_FALSE(sliceLayout_verifyPayload(flipped));
    EXPECT_TRUE(sliceLayout_verifyHeader(flipped, list[1]));
    flipped = p.slices[1];
    // Byte 100 lies in header field 6, so the header digest fails.
    flipped[100] ^= 1;
    EXPECT_FALSE(sliceLayout_verifyHeader(flipped, list[1]));
    // Every cut of the info slice short of its end is refused, never read past.
    const auto& full = p.slices[0];
    // The loop includes length 0 and the cut just short of the full length.
    for (size_t len = 0; len < full.size(); ++len) {
        std::span<const uint8_t> cut(full.data(), len);
        EXPECT_FALSE(sliceLayout_readInfo(cut).has_value()) << len;
        EXPECT_FALSE(sliceLayout_verifyPayload(cut)) << len;
    }
}

TEST(InfoSlice, TextHeaderInfoSection) {
    Header h = text_header();
    put_text(h, 3, "2");
    h.resize(1024 + 4 * 16, 0);
    // Field 64 starts at byte 1024, where a text header's info section begins. Fields 64..65 hold
    // the n = 2 file sizes and fields 66..67 hold the payload sizes.
    put_text(h, 64, "1024");
    put_text(h, 65, "2024");
    put_text(h, 66, "0");
    put_text(h, 67, "1000");
    auto info = sliceLayout_readInfo(h);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->file_sizes, (std::vector<uint32_t>{1024, 2024}));
    EXPECT_EQ(info->payload_sizes, (std::vector<uint32_t>{0, 1000}));
    EXPECT_TRUE(info->third.empty());
    EXPECT_FALSE(info->ratio.has_value());
}

TEST(InfoSlice, ContentAllowedRatio) {
    struct Case {
        std::optional<uint32_t> ratio;
        int64_t want;
    };
    // A ratio of 19 or 101 falls outside 20..100 and counts as 100, as does no ratio at all.
    // Ratios 20 and 55 scale 1000 to 200 and 550.
    const Case cases[] = {{.ratio = std::nullopt, .want = 1000},
                          {.ratio = 19, .want = 1000},
                          {.ratio = 20, .want = 200},
                          {.ratio = 100, .want = 1000},
                          {.ratio = 101, .want = 1000},
                          {.ratio = 55, .want = 550}};
    for (const Case& c : cases) EXPECT_EQ(sliceLayout_contentAllowed(1000, c.ratio), c.want);
}

}  // namespace
