// The fields messages, index and tracking texts, table files and key files are built from,
// written and read in one place:
//
//   CRID field     kWireCridSize (136) bytes: the CRID text, then padding to the end of the field
//                  (NULs in messages and table columns, blanks in index and tracking texts). A CRID
//                  of 136 characters fills the field and has no terminator.
//   node id field  kWireNodeIdSize (60) bytes: the binary node id as it stands (its numbers are
//                  already in network order).
//   numbers        1 to 8 bytes, big-endian (most significant byte first); 16, 32 and 64 bits
//                  have their own names.
//   decimal        1 to 20 bytes of text: the value's digits right-aligned, padded on the left
//                  with '0' (most fields) or blanks; no sign.
//   hex            two digits per byte, most significant nibble first, written in lower case;
//                  readers accept either case and nothing else (no sign, blank or prefix).
//
// Every writer is given the bytes it may fill and every reader the bytes as received: both check
// the length before touching a byte and do nothing (false, nothing) when the field does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "falcrin_net/util/crid_util.h"

// --- Sizes
inline constexpr std::size_t kWireCridSize = CRIDSIZE;
inline constexpr std::size_t kWireNodeIdSize = 60;
// Packed content is encrypted in units of this many bytes, counted from content offset 0.
inline constexpr std::size_t kContentCipherUnit = 1600;

// --- CRID field
enum class CridPadding : uint8_t { kNul = 0, kBlank = ' ' };

// Writes the field of `crid` (cut to kWireCridSize characters) into the first kWireCridSize bytes
// of `out`. False, writing nothing, when `out` is shorter.
bool wireField_putCrid(std::span<uint8_t> out, std::string_view crid,
                       CridPadding padding = CridPadding::kNul);
bool wireField_putCrid(std::span<char> out, std::string_view crid,
                       CridPadding padding = CridPadding::kNul);
// Appends the field of `crid` to `out`.
void wireField_appendCrid(std::vector<uint8_t>* out, std::string_view crid,
                          CridPadding padding = CridPadding::kNul);

// The CRID of a NUL-padded field: the text up to the first NUL, or the whole field. Nothing when
// `bytes` is shorter than the field. The view points into `bytes`.
std::optional<std::string_view> wireField_getCrid(std::span<const uint8_t> bytes);
// True when the field names `crid` (1 to kWireCridSize characters): its text, then only padding,
// NULs or blanks.
bool wireField_cridMatches(std::span<const uint8_t> bytes, std::string_view crid);

// Keeps `crid` as a C string: its first kWireCridSize characters, then NULs to the end of `out`,
// so the text is always terminated.
void wireField_copyCrid(std::span<char, kWireCridSize + 1> out, std::string_view crid);

// --- Node id field
bool wireField_putNodeId(std::span<uint8_t> out, std::span<const uint8_t, kWireNodeIdSize> id);
void wireField_appendNodeId(std::vector<uint8_t>* out,
                            std::span<const uint8_t, kWireNodeIdSize> id);
// Copies the field at the start of `bytes` into `id`; false, leaving `id` as it was, when `bytes`
// is shorter.
bool wireField_getNodeId(std::span<const uint8_t> bytes, std::span<uint8_t, kWireNodeIdSize> id);

// --- Big-endian numbers
// `width` bytes (1 to 8) of `value`, its low bytes, at `at`. False, writing nothing, when the
// field does not fit in `out` or the width is out of range.
bool wireField_putUint(std::span<uint8_t> out, std::size_t at, std::size_t width, uint64_t value);
// The `width`-byte number at `at`, or nothing when it does not fit in `in`.
std::optional<uint64_t> wireField_getUint(std::span<const uint8_t> in, std::size_t at,
                                          std::size_t width);

inline bool wireField_putU16(std::span<uint8_t> out, std::size_t at, uint16_t value) {
    return wireField_putUint(out, at, 2, value);
}
inline bool wireField_putU32(std::span<uint8_t> out, std::size_t at, uint32_t value) {
    return wireField_putUint(out, at, 4, value);
}
inline bool wireField_putU64(std::span<uint8_t> out, std::size_t at, uint64_t value) {
    return wireField_putUint(out, at, 8, value);
}
inline std::optional<uint16_t> wireField_getU16(std::span<const uint8_t> in, std::size_t at) {
    auto v = wireField_getUint(in, at, 2);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
}
inline std::optional<uint32_t> wireField_getU32(std::span<const uint8_t> in, std::size_t at) {
    auto v = wireField_getUint(in, at, 4);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}
inline std::optional<uint64_t> wireField_getU64(std::span<const uint8_t> in, std::size_t at) {
    return wireField_getUint(in, at, 8);
}

// --- Decimal text
enum class DecimalPadding : char { kZeros = '0', kBlanks = ' ' };
inline constexpr std::size_t kWireMaxDecimalWidth = 20;  // the digits of UINT64_MAX
// `value` in the `width` bytes (1 to kWireMaxDecimalWidth) at `at`: "00042" or "   42". False,
// writing nothing, when the field does not fit in `out`, the width is out of range or the value
// has more digits than `width`.
bool wireField_putDecimal(std::span<uint8_t> out, std::size_t at, std::size_t width, uint64_t value,
                          DecimalPadding padding = DecimalPadding::kZeros);
// Appends the field to `out`; false, appending nothing, when `value` does not fit.
bool wireField_appendDecimal(std::vector<uint8_t>* out, std::size_t width, uint64_t value,
                             DecimalPadding padding = DecimalPadding::kZeros);
// The `width` bytes at `at`, all digits. Nothing when the field does not fit in `in`, the width
// is out of range, a byte is not a digit (blanks and signs included) or the value overflows.
std::optional<uint64_t> wireField_getDecimal(std::span<const uint8_t> in, std::size_t at,
                                             std::size_t width);
// As wireField_getDecimal, but leading blanks are taken for padding: the field is blanks, then
// at least one digit, then only digits.
std::optional<uint64_t> wireField_getDecimalBlankPadded(std::span<const uint8_t> in, std::size_t at,
                                                        std::size_t width);

// --- Hex
// The value of one hex digit (either case), or -1.
int wireField_hexDigit(char c);
// Two lower-case digits per byte.
std::string wireField_hex(std::span<const uint8_t> bytes);
// Fills all of `out` with the lower-case digits of the low 4 * out.size() bits of `value`, most
// significant first.
void wireField_putHexNumber(std::span<char> out, uint64_t value);
// Exactly `out.size()` bytes from 2 * out.size() digits; false otherwise (wrong length, a
// character that is not a digit), with `out` then unspecified.
bool wireField_unhex(std::string_view text, std::span<uint8_t> out);
// The bytes of any even number of digits; nothing on an odd length or a character that is not a
// digit.
std::optional<std::vector<uint8_t>> wireField_unhex(std::string_view text);
