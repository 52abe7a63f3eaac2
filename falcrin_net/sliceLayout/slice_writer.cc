/*
 * Builds binary slice files. `put_be` writes big-endian numbers, and `field` points at a header
 * field. `finish_header` fills the layout, length and payload-MD5 fields, so each maker writes its
 * payload bytes first and calls it last.
 */
#include "falcrin_net/sliceLayout/slice_writer.h"

#include <cstring>

namespace {

void put_be(uint8_t* p, uint64_t v, int bytes) {
    // The low byte goes last and higher bytes move forward; bits beyond `bytes` bytes are dropped.
    // For example, 0x0102 over 4 bytes becomes 00 00 01 02.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint8_t* field(std::vector<uint8_t>& file, int n) { return file.data() + n * kHeaderFieldSize; }

// Header fields 0, 12, 13 and 15 over an already filled payload.
void finish_header(std::vector<uint8_t>& file, uint64_t layout) {
    size_t payload = file.size() - kSliceHeaderSize;
    put_be(field(file, kFieldLayoutNumber), layout, 8);
    put_be(field(file, kFieldHeaderLength), kSliceHeaderSize, 4);
    put_be(field(file, kFieldPayloadLength), payload, 4);
    Md5Digest d = sliceLayout_md5(std::span(file).subspan(kSliceHeaderSize));
    // At layout 50 or more the digest goes to field 15, and below it to field 14.
    int md5_field = layout >= kLayoutNewMd5Field ? kFieldPayloadMd5 : kFieldPayloadMd5Old;
    std::memcpy(field(file, md5_field), d.data(), d.size());
}

}  // namespace

std::vector<uint8_t> sliceWriter_makeSlice(std::span<const uint8_t> payload, uint64_t layout) {
    std::vector<uint8_t> file(kSliceHeaderSize + payload.size(), 0);
    std::memcpy(file.data() + kSliceHeaderSize, payload.data(), payload.size());
    finish_header(file, layout);
    return file;
}

std::vector<uint8_t> sliceWriter_makeInfoSlice(const InfoSliceInput& in, uint64_t layout) {
    const size_t n = in.payload_sizes.size() + 1;
    const size_t list_off = kSliceHeaderSize;
    const size_t info_off = list_off + n * kMd5Size;
    // The three arrays of 4n bytes plus the 4-byte ratio come to 12n + 4. For 3 content slices, n
    // = 4, info_off = 1088 and end = 1140.
    const size_t end = info_off + 12 * n + 4;
    std::vector<uint8_t> file(end, 0);
    uint64_t content_size = 0;
    for (size_t i = 1; i < n; ++i) {
        uint32_t psize = in.payload_sizes[i - 1];
        content_size += psize;
        // Missing digests leave their entries zero.
        if (i - 1 < in.header_digests.size())
            std::memcpy(file.data() + list_off + i * kMd5Size, in.header_digests[i - 1].data(),
                        kMd5Size);
        // The file-size array starts at info_off and the payload-size array at info_off + 4n. The
        // third array is never written and stays zero.
        put_be(file.data() + info_off + 4 * i, psize + kSliceHeaderSize, 4);
        put_be(file.data() + info_off + 4 * (n + i), psize, 4);
    }
    put_be(file.data() + info_off, end, 4);  // slice 0's file size; its payload size stays 0
    put_be(file.data() + info_off + 12 * n, in.ratio, 4);
    put_be(field(file, kFieldSliceCount), n, 4);
    put_be(field(file, kFieldContentNumber), in.content_number, 4);
    put_be(field(file, kFieldContentSize), content_size, 8);
    put_be(field(file, kFieldChecksumListOffset), list_off, 4);
    put_be(field(file, kFieldInfoSectionOffset), info_off, 4);
    // This runs last so the payload MD5 covers the checksum list and info section as written.
    finish_header(file, layout);
    return file;
}
