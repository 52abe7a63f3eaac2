/*
 * Implements the fixed-width field codecs: CRID and node id fields, big-endian unsigned numbers,
 * decimal text and hex. Every writer and reader first checks that the field fits the span it is
 * given, using fits() for offset-based fields so a large offset cannot wrap the arithmetic, and
 * returns false or nullopt without touching bytes when it does not. The decimal writers build
 * their text in a local buffer before copying, so a value too wide leaves the output unchanged.
 * The decimal readers share parse_digits and the hex decoders share wireField_hexDigit.
 */
#include "falcrin_net/util/wire_field.h"

#include <algorithm>
#include <cstring>

namespace {

// Lower-case digit table: indexing it with a nibble 0..15 gives that nibble's character.
constexpr char kHexDigits[] = "0123456789abcdef";

bool fits(std::size_t size, std::size_t at, std::size_t width) {
    // Tests at <= size first, so size - at cannot underflow and at + width is never formed; size 8
    // with at = SIZE_MAX and width 2 fails on the first test.
    return at <= size && width <= size - at;
}

}  // namespace

// --- CRID field

bool wireField_putCrid(std::span<uint8_t> out, std::string_view crid, CridPadding padding) {
    // The length is checked before any write, so a short span is left untouched.
    if (out.size() < kWireCridSize) return false;
    // A CRID longer than the field is cut; one of exactly kWireCridSize characters makes the
    // memset below write no bytes, leaving no terminator.
    const std::size_t n = std::min(crid.size(), kWireCridSize);
    std::memcpy(out.data(), crid.data(), n);
    // The padding enum's byte value, 0 or a blank, fills the rest; a 25-character CRID gets
    // kWireCridSize - 25 padding bytes.
    std::memset(out.data() + n, static_cast<int>(padding), kWireCridSize - n);
    return true;
}

bool wireField_putCrid(std::span<char> out, std::string_view crid, CridPadding padding) {
    // Views the same bytes as uint8_t and reuses the byte version.
    return wireField_putCrid(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), crid,
                             padding);
}

void wireField_appendCrid(std::vector<uint8_t>* out, std::string_view crid, CridPadding padding) {
    // Grows the vector by one field and writes into those last bytes, so putCrid's size check
    // always passes here.
    out->resize(out->size() + kWireCridSize);
    wireField_putCrid(std::span(*out).last(kWireCridSize), crid, padding);
}

std::optional<std::string_view> wireField_getCrid(std::span<const uint8_t> bytes) {
    if (bytes.size() < kWireCridSize) return std::nullopt;
    const auto field = bytes.first(kWireCridSize);
    // Stops at the first NUL: blanks are not NUL, so a blank-padded field reads back with its
    // blanks, and a field with no NUL yields all kWireCridSize bytes.
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string_view(reinterpret_cast<const char*>(field.data()),
                            static_cast<std::size_t>(end - field.begin()));
}

bool wireField_cridMatches(std::span<const uint8_t> bytes, std::string_view crid) {
    // These checks also keep the subspan below in range.
    if (bytes.size() < kWireCridSize || crid.empty() || crid.size() > kWireCridSize) return false;
    if (std::memcmp(bytes.data(), crid.data(), crid.size()) != 0) return false;
    // Every byte after the text must be padding; NULs and blanks may mix, so "abc" matches a field
    // of abc followed by NULs and blanks but not one holding "abcd".
    const auto padding = bytes.subspan(crid.size(), kWireCridSize - crid.size());
    return std::all_of(padding.begin(), padding.end(), [](uint8_t b) {
        return b == static_cast<uint8_t>(CridPadding::kNul) ||
               b == static_cast<uint8_t>(CridPadding::kBlank);
    });
}

void wireField_copyCrid(std::span<char, kWireCridSize + 1> out, std::string_view crid) {
    const std::size_t n = std::min(crid.size(), kWireCridSize);
    std::memcpy(out.data(), crid.data(), n);
    // The span is kWireCridSize + 1 long, so even after a full-length copy the last byte is NUL.
    std::memset(out.data() + n, 0, out.size() - n);
}

// --- Node id field

bool wireField_putNodeId(std::span<uint8_t> out, std::span<const uint8_t, kWireNodeIdSize> id) {
    // Only the output is checked; the input's static extent already fixes it at kWireNodeIdSize
    // bytes.
    if (out.size() < kWireNodeIdSize) return false;
    std::memcpy(out.data(), id.data(), kWireNodeIdSize);
    return true;
}

void wireField_appendNodeId(std::vector<uint8_t>* out,
                            std::span<const uint8_t, kWireNodeIdSize> id) {
    out->insert(out->end(), id.begin(), id.end());
}

bool wireField_getNodeId(std::span<const uint8_t> bytes, std::span<uint8_t, kWireNodeIdSize> id) {
    if (bytes.size() < kWireNodeIdSize) return false;
    std::memcpy(id.data(), bytes.data(), kWireNodeIdSize);
    return true;
}

// --- Big-endian numbers

bool wireField_putUint(std::span<uint8_t> out, std::size_t at, std::size_t width, uint64_t value) {
    if (width < 1 || width > 8 || !fits(out.size(), at, width)) return false;
    // Writes from the last byte back, the low 8 bits each time, so the most significant byte lands
    // first: 0x1234 at width 2 gives 12 34, and bytes above the width are dropped.
    for (std::size_t i = width; i-- > 0;) {
        out[at + i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return true;
}

std::optional<uint64_t> wireField_getUint(std::span<const uint8_t> in, std::size_t at,
                                          std::size_t width) {
    if (width < 1 || width > 8 || !fits(in.size(), at, width)) return std::nullopt;
    uint64_t v = 0;
    // Shifts in one byte at a time with the first byte most significant; width 8 fills all 64 bits
    // without overflow.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[at + i];
    return v;
}

// --- Decimal text

namespace {

// The digits of the field from its first digit on; a field of no digit, a byte that is not a
// digit or a value over UINT64_MAX gives nothing.
std::optional<uint64_t> parse_digits(std::span<const uint8_t> digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const uint8_t c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10: for "18446744073709551616" the
        // last digit 6 fails, since v = 1844674407370955161 exceeds 1844674407370955160.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// This bound also sizes the local text buffers in the decimal writers.
bool decimal_width_ok(std::size_t width) { return width >= 1 && width <= kWireMaxDecimalWidth; }

}  // namespace

bool wireField_putDecimal(std::span<uint8_t> out, std::size_t at, std::size_t width, uint64_t value,
                          DecimalPadding padding) {
    if (!decimal_width_ok(width) || !fits(out.size(), at, width)) return false;
    // Digits go here first, so a value too wide returns false before `out` is touched.
    uint8_t text[kWireMaxDecimalWidth];
    std::size_t i = width;
    // A do-while, so a value of 0 still writes one '0' digit.
    do {
        // 100000 in width 5 reaches i == 0 with 1 still left to write.
        if (i == 0) return false;  // more digits than the field holds
        text[--i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (i > 0) text[--i] = static_cast<uint8_t>(padding);
    std::copy(text, text + width, out.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool wireField_appendDecimal(std::vector<uint8_t>* out, std::size_t width, uint64_t value,
                             DecimalPadding padding) {
    uint8_t field[kWireMaxDecimalWidth];
    // Writes into a local array first, so a refusal appends nothing.
    if (!wireField_putDecimal(field, 0, width, value, padding)) return false;
    out->insert(out->end(), field, field + width);
    return true;
}

std::optional<uint64_t> wireField_getDecimal(std::span<const uint8_t> in, std::size_t at,
                                             std::size_t width) {
    if (!decimal_width_ok(width) || !fits(in.size(), at, width)) return std::nullopt;
    // Every byte must be a digit, so a blank-padded field such as "  1500" is refused.
    return parse_digits(in.subspan(at, width));
}

std::optional<uint64_t> wireField_getDecimalBlankPadded(std::span<const uint8_t> in, std::size_t at,
                                                        std::size_t width) {
    if (!decimal_width_ok(width) || !fits(in.size(), at, width)) return std::nullopt;
    auto field = in.subspan(at, width);
    while (!field.empty() && field.front() == ' ') field = field.subspan(1);
    return parse_digits(field);
}

// --- Hex

int wireField_hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string wireField_hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        // High nibble first, then the low one, so 0xAB becomes "ab".
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    return out;
}

void wireField_putHexNumber(std::span<char> out, uint64_t value) {
    // Fills from the right, four bits per character: bits beyond 4 * out.size() are dropped, so
    // 0x12345 in 4 digits gives "2345", and an empty span writes nothing.
    for (std::size_t i = out.size(); i-- > 0;) {
        out[i] = kHexDigits[value & 15];
        value >>= 4;
    }
}

bool wireField_unhex(std::string_view text, std::span<uint8_t> out) {
    // The length must be exactly twice the output: "bee" or "beefbe" for two bytes fail before any
    // byte is decoded.
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = wireField_hexDigit(text[2 * i]);
        const int lo = wireField_hexDigit(text[2 * i + 1]);
        // Bytes decoded before a bad digit are already in `out`.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<std::vector<uint8_t>> wireField_unhex(std::string_view text) {
    // Odd lengths are refused here because the span version needs exactly two digits per byte.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    if (!wireField_unhex(text, out)) return std::nullopt;
    return out;
}
