/*
 * Reads slice headers made of fixed-width fields, in either a binary big-endian form or a text
 * form recognised by a leading tag, which places the two length fields elsewhere. On top of these
 * readers, the info slice is decoded into its checksum list and info section (per-slice file and
 * payload sizes, a third array and a ratio). The info section is turned into per-slice geometry,
 * and slice headers and payloads are checked against MD5 digests computed with OpenSSL EVP.
 * infoSectionData wraps the same info section in heap lists for list-based callers, filled through
 * sliceLayout_readInfo.
 */
#include "falcrin_net/sliceLayout/sliceLayout.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/wire_field.h"

namespace {

sk_log_info log_handle;

// Field indexes run from 0 to kHeaderFieldCount - 1.
bool valid_field(int field) { return field >= 0 && field < kHeaderFieldCount; }

const uint8_t* field_ptr(const uint8_t* header, int field) {
    return header + static_cast<size_t>(field) * kHeaderFieldSize;
}

// A binary field's number: its first `bytes` bytes, big-endian.
uint64_t read_be(const uint8_t* field, std::size_t bytes) {
    return *wireField_getUint(std::span(field, kHeaderFieldSize), 0, bytes);
}

// Decimal text from the start of the field up to the first non-digit; the 16th byte never counts.
uint64_t read_text_number(const uint8_t* field) {
    // Example: a field starting "0001234" followed by a non-digit reads 1234. At most
    // kHeaderFieldSize - 1 digits are read.
    uint64_t v = 0;
    for (size_t i = 0; i < kHeaderFieldSize - 1 && field[i] >= '0' && field[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint64_t>(field[i] - '0');
    return v;
}

uint32_t read_u32(const uint8_t* header, int field) {
    // In text headers only the two length fields sit at different slots; every other field keeps
    // its index. Values are truncated to 32 bits.
    if (sliceLayout_isTextHeader(header)) {
        if (field == kFieldHeaderLength)
            field = kTextFieldHeaderLength;
        else if (field == kFieldPayloadLength)
            field = kTextFieldPayloadLength;
        return static_cast<uint32_t>(read_text_number(field_ptr(header, field)));
    }
    return static_cast<uint32_t>(read_be(field_ptr(header, field), 4));
}

uint64_t read_u64(const uint8_t* header, int field) {
    // A text header's layout number always reads 0.
    if (sliceLayout_isTextHeader(header))
        return field == kFieldLayoutNumber ? 0 : read_text_number(field_ptr(header, field));
    return read_be(field_ptr(header, field), 8);
}

// Reads `count` big-endian 32-bit numbers at `offset`; false when they lie outside `bytes`.
bool read_be_array(std::span<const uint8_t> bytes, uint64_t offset, uint32_t count,
                   std::vector<uint32_t>* out) {
    // The bounds test divides instead of computing offset + 4*count, so it cannot overflow.
    // Example: size 100 and offset 90 leave 10 bytes, so 2 numbers fit.
    if (offset > bytes.size() || (bytes.size() - offset) / 4 < count) return false;
    out->resize(count);
    for (uint32_t i = 0; i < count; ++i) (*out)[i] = *wireField_getU32(bytes, offset + 4ull * i);
    return true;
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

void sliceLayout_initLog() { sk_log_initLog(&log_handle, "sk_sliceLayout"); }

// An invalid field returns 0, which callers cannot tell apart from a stored 0.
uint32_t get_uint32_FromHeaderField(const uint8_t* header, int field) {
    if (!valid_field(field)) {
        SK_LOG(&log_handle, kLogErr,
               "Incorrect header field given as input to get_uint32_FromHeaderField");
        return 0;
    }
    uint32_t v = read_u32(header, field);
    SK_LOG(&log_handle, kLogDebug, "%i read from header field %i", static_cast<int>(v), field);
    return v;
}

uint64_t get_uint64_FromHeaderField(const uint8_t* header, int field) {
    if (!valid_field(field)) {
        SK_LOG(&log_handle, kLogErr,
               "Incorrect header field %i given as input to get_uint64_FromHeaderField", field);
        return 0;
    }
    uint64_t v = read_u64(header, field);
    SK_LOG(&log_handle, kLogDebug, "%lli read from header field %i", static_cast<long long>(v),
           field);
    return v;
}

void get_unformated_FromHeaderField(const uint8_t* header, int field, uint8_t* target) {
    if (!valid_field(field)) {
        SK_LOG(&log_handle, kLogErr,
               "Incorrect header field %i given as input to get_unformated_FromHeaderField", field);
        return;
    }
    // Copies the field raw; `target` must hold kHeaderFieldSize bytes.
    std::memcpy(target, field_ptr(header, field), kHeaderFieldSize);
    SK_LOG(&log_handle, kLogDebug, "%16s read from header field %i",
           std::string(reinterpret_cast<const char*>(target), kHeaderFieldSize).c_str(), field);
}

bool sliceLayout_isTextHeader(const uint8_t* header) {
    return std::memcmp(header, kTextHeaderTag.data(), kTextHeaderTag.size()) == 0;
}

std::optional<std::vector<Md5Digest>> sliceLayout_readChecksumList(
    std::span<const uint8_t> info_slice) {
    // Digests lie back to back at the header's checksum-list offset, one per slice count. A count
    // of 0 gives an empty list.
    if (info_slice.size() < kSliceHeaderSize) return std::nullopt;
    const uint8_t* h = info_slice.data();
    uint64_t count = read_u32(h, kFieldSliceCount);
    uint64_t offset = read_u32(h, kFieldChecksumListOffset);
    if (offset > info_slice.size() || (info_slice.size() - offset) / kMd5Size < count)
        return std::nullopt;
    std::vector<Md5Digest> list(count);
    for (uint64_t i = 0; i < count; ++i)
        std::memcpy(list[i].data(), h + offset + i * kMd5Size, kMd5Size);
    return list;
}

std::optional<InfoSection> sliceLayout_readInfo(std::span<const uint8_t> info_slice) {
    if (info_slice.size() < kSliceHeaderSize) return std::nullopt;
    const uint8_t* h = info_slice.data();
    uint32_t n = read_u32(h, kFieldSliceCount);
    InfoSection info;
    // Text form: after the header come n file-size fields and then n payload-size fields, each one
    // header field wide. Neither `third` nor the ratio is assigned.
    if (sliceLayout_isTextHeader(h)) {
        uint64_t fields_needed = 2ull * n;
        // The size check above guarantees this subtraction cannot wrap.
        if ((info_slice.size() - kSliceHeaderSize) / kHeaderFieldSize < fields_needed)
            return std::nullopt;
        info.file_sizes.resize(n);
        info.payload_sizes.resize(n);
        const uint8_t* p = h + kSliceHeaderSize;
        for (uint32_t i = 0; i < n; ++i) {
            info.file_sizes[i] = static_cast<uint32_t>(read_text_number(p + i * kHeaderFieldSize));
            info.payload_sizes[i] =
                static_cast<uint32_t>(read_text_number(p + (n + i) * kHeaderFieldSize));
        }
        return info;
    }
    // Binary form: three arrays of n big-endian numbers (file sizes, payload sizes, third) and
    // then one ratio. Example: n = 2 and off = 200 put them at 200, 208, 216 and 224.
    uint64_t off = read_u32(h, kFieldInfoSectionOffset);
    if (!read_be_array(info_slice, off, n, &info.file_sizes) ||
        !read_be_array(info_slice, off + 4ull * n, n, &info.payload_sizes) ||
        !read_be_array(info_slice, off + 8ull * n, n, &info.third))
        return std::nullopt;
    std::vector<uint32_t> ratio;
    if (!read_be_array(info_slice, off + 12ull * n, 1, &ratio)) return std::nullopt;
    info.ratio = ratio[0];
    return info;
}

std::optional<std::vector<SliceGeometry>> sliceLayout_geometry(const InfoSection& info,
                                                               uint64_t content_size) {
    // Slices 0 and 1 both start at content offset 0; each later slice starts where the previous
    // payload ends. Example: payloads [10, 100, 50] give offsets 0, 0, 100. The sum of all
    // payloads, slice 0 included, must equal `content_size`.
    if (info.file_sizes.size() != info.payload_sizes.size()) return std::nullopt;
    std::vector<SliceGeometry> out(info.file_sizes.size());
    uint64_t total = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t f = info.file_sizes[i], p = info.payload_sizes[i];
        if (f < p) return std::nullopt;
        uint64_t offset = i < 2 ? 0 : out[i - 1].content_offset + out[i - 1].payload_size;
        out[i] = {
            .file_size = f, .payload_size = p, .header_size = f - p, .content_offset = offset};
        total += p;
    }
    if (total != content_size) return std::nullopt;
    return out;
}

int64_t sliceLayout_contentAllowed(int64_t content_size, std::optional<uint32_t> ratio) {
    // A missing ratio, or one outside 20..100, counts as 100. Example: 1000 bytes at ratio 50
    // gives 500; at ratio 10 it gives 1000. Division truncates.
    uint32_t r = ratio.value_or(100);
    if (r < 20 || r > 100) r = 100;
    return content_size * r / 100;
}

Md5Digest sliceLayout_md5(std::span<const uint8_t> bytes) {
    // Any EVP failure yields an all-zero digest instead of an error.
    Md5Digest d{};
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    unsigned len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1)
        d.fill(0);
    return d;
}

bool sliceLayout_verifyHeader(std::span<const uint8_t> slice, const Md5Digest& expected) {
    if (slice.size() < kSliceHeaderSize) return false;
    // Only the first kSliceHeaderSize bytes are hashed.
    return sliceLayout_md5(slice.first(kSliceHeaderSize)) == expected;
}

bool sliceLayout_verifyPayload(std::span<const uint8_t> slice) {
    if (slice.size() < kSliceHeaderSize) return false;
    const uint8_t* h = slice.data();
    uint64_t hlen = read_u32(h, kFieldHeaderLength);
    uint64_t plen = read_u32(h, kFieldPayloadLength);
    // The payload is the `plen` bytes at offset `hlen`. The expected digest is the first kMd5Size
    // bytes of the new or the old MD5 field, chosen by layout number.
    if (hlen > slice.size() || slice.size() - hlen < plen) return false;
    int field = read_u64(h, kFieldLayoutNumber) >= kLayoutNewMd5Field ? kFieldPayloadMd5
                                                                      : kFieldPayloadMd5Old;
    Md5Digest want;
    std::memcpy(want.data(), field_ptr(h, field), kMd5Size);
    return sliceLayout_md5(slice.subspan(hlen, plen)) == want;
}

infoSectionData* allocateInfoSectionData() {
    // Three empty lists and ratio 100. If any list cannot be created, everything allocated so far
    // is freed and null is returned.
    auto* d = new (std::nothrow) infoSectionData{};
    if (d == nullptr) return nullptr;
    d->fileSizes = list_create<uint32_t>(&list_deleteItem<uint32_t>);
    d->payloadSizes = list_create<uint32_t>(&list_deleteItem<uint32_t>);
    d->third = list_create<uint32_t>(&list_deleteItem<uint32_t>);
    d->ratio = 100;
    if (d->fileSizes == nullptr || d->payloadSizes == nullptr || d->third == nullptr) {
        freeInfoSectionData(d);
        return nullptr;
    }
    SK_LOG(&log_handle, kLogDebug, "infoSectionData allocated");
    return d;
}

void freeInfoSectionData(infoSectionData* d) {
    if (d == nullptr) return;
    // Tolerates null lists, so it can clean up a partly built object.
    for (List<uint32_t>* l : {d->fileSizes, d->payloadSizes, d->third})
        if (l != nullptr) list_destroy(l);
    delete d;
    SK_LOG(&log_handle, kLogDebug, "infoSectionData freed");
}

// Entries are appended, not replaced, so filling the same object twice doubles the lists. On a
// failed fill, -1 is returned with the lists partly filled and the ratio unchanged. A text header
// supplies no ratio, so it reads as 100.
int readInfoSection(std::span<const uint8_t> info_slice, infoSectionData* d) {
    std::optional<InfoSection> info = sliceLayout_readInfo(info_slice);
    if (!info || d == nullptr) return -1;
    auto fill = [](List<uint32_t>* l, const std::vector<uint32_t>& v) {
        for (uint32_t x : v) {
            auto* item = new (std::nothrow) uint32_t(x);
            if (item == nullptr || list_pushBack(l, item) != kListOk) {
                delete item;
                return false;
            }
        }
        return true;
    };
    if (!fill(d->fileSizes, info->file_sizes) || !fill(d->payloadSizes, info->payload_sizes) ||
        !fill(d->third, info->third))
        return -1;
    d->ratio = info->ratio.value_or(100);
    return 0;
}
