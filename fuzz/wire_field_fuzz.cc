// The wire fields are read from bytes as received and written back into messages. Whatever the
// bytes, a read stays within them, and what is read writes back to the same field: a CRID (either
// padding), a big-endian number at any offset and width, a decimal text field, a hex text.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "falcrin_net/util/wire_field.h"

namespace {

void check_crid(std::span<const uint8_t> bytes) {
    const auto crid = wireField_getCrid(bytes);
    if (!crid) {
        if (bytes.size() >= kWireCridSize) std::abort();
        return;
    }
    if (crid->size() > kWireCridSize || crid->find('\0') != std::string_view::npos) std::abort();
    const std::string text(*crid);
    // A field that is its text and then only padding matches it, and nothing else does.
    const auto rest = bytes.subspan(text.size(), kWireCridSize - text.size());
    const bool only_padding =
        std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0 || b == ' '; });
    if (wireField_cridMatches(bytes, text) != (!text.empty() && only_padding)) std::abort();

    for (CridPadding padding : {CridPadding::kNul, CridPadding::kBlank}) {
        std::vector<uint8_t> out;
        wireField_appendCrid(&out, text, padding);
        if (out.size() != kWireCridSize) std::abort();
        if (!text.empty() && !wireField_cridMatches(out, text)) std::abort();
        if (padding == CridPadding::kNul && wireField_getCrid(out) != *crid) std::abort();
    }
}

void check_number(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return;
    const std::size_t at = bytes[0] % 32;
    const std::size_t width = bytes[1] % 10;  // 0 and 9 are refused
    const auto body = bytes.subspan(2);
    const auto value = wireField_getUint(body, at, width);
    const bool fits = width >= 1 && width <= 8 && at + width <= body.size();
    if (value.has_value() != fits) std::abort();
    if (!value) return;
    std::vector<uint8_t> out(body.begin(), body.end());
    if (!wireField_putUint(out, at, width, *value)) std::abort();
    if (!std::equal(out.begin(), out.end(), body.begin())) std::abort();
}

// A decimal field is read only when it is all digits (or blanks and then digits, for the lax
// reader) and fits; what is read is written back as the same bytes, and a value written with
// either padding reads back.
void check_decimal(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return;
    const std::size_t at = bytes[0] % 32;
    const std::size_t width = bytes[1] % 24;  // 0 and 21..23 are refused
    const auto body = bytes.subspan(2);
    const bool fits = width >= 1 && width <= kWireMaxDecimalWidth && at + width <= body.size();
    const auto strict = wireField_getDecimal(body, at, width);
    const auto lax = wireField_getDecimalBlankPadded(body, at, width);
    if ((strict || lax) && !fits) std::abort();
    if (strict && lax != strict) std::abort();
    if (!fits) return;
    const auto field = body.subspan(at, width);
    const std::size_t blanks = static_cast<std::size_t>(
        std::find_if(field.begin(), field.end(), [](uint8_t c) { return c != ' '; }) -
        field.begin());
    const bool digits = std::all_of(field.begin() + static_cast<std::ptrdiff_t>(blanks),
                                    field.end(), [](uint8_t c) { return c >= '0' && c <= '9'; });
    // Only an overflow of UINT64_MAX refuses digits, and only a field of 20 holds one.
    if (!digits || blanks == width) {
        if (lax || strict) std::abort();
    } else if (!lax && width < kWireMaxDecimalWidth) {
        std::abort();
    }
    if (strict.has_value() && (blanks != 0 || !digits)) std::abort();
    for (const auto& [value, padding] :
         {std::pair{strict, DecimalPadding::kZeros}, std::pair{lax, DecimalPadding::kBlanks}}) {
        if (!value) continue;
        std::vector<uint8_t> out(body.begin(), body.end());
        if (!wireField_putDecimal(out, at, width, *value, padding)) std::abort();
        // A field written with the padding it was read with comes back as it was, unless it had
        // leading zeros the blank padding does not keep.
        if (padding == DecimalPadding::kZeros && !std::equal(out.begin(), out.end(), body.begin()))
            std::abort();
        if (wireField_getDecimalBlankPadded(out, at, width) != value) std::abort();
    }
}

void check_hex(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto decoded = wireField_unhex(text);
    const bool all_digits = std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (decoded.has_value() != (text.size() % 2 == 0 && all_digits)) std::abort();
    if (decoded) {
        std::string lower(text);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (wireField_hex(*decoded) != lower) std::abort();
    }
    const auto again = wireField_unhex(wireField_hex(bytes));
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input, so that a read past it is caught.
    const std::vector<uint8_t> copy(data, data + size);
    const std::span<const uint8_t> bytes(copy);
    check_crid(bytes);
    check_number(bytes);
    check_decimal(bytes);
    check_hex(bytes);
    return 0;
}
