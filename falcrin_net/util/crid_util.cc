/*
 * Reads a CRID as text cut at CRIDSIZE and at its first NUL, finds fields by their starting offset
 * in kCridFields and parses numeric fields strictly with parse_decimal. The public getters wrap
 * the helpers and turn an empty result into -1. crid_contentKey combines the two numeric fields,
 * and crid_isValid checks those same fields with the same parser but logs nothing.
 */
#include "falcrin_net/util/crid_util.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "falcrin_net/log/util_log.h"
#include "falcrin_net/util/wire_field.h"

namespace {

std::string_view bounded(std::string_view crid) {
    crid = crid.substr(0, std::min<std::size_t>(crid.size(), CRIDSIZE));
    // Without a NUL, find returns npos and substr(0, npos) keeps the whole text; "ab\0cd" becomes
    // "ab".
    return crid.substr(0, crid.find('\0'));
}

std::optional<CridField> field_at(int offset) {
    // Only listed starting offsets count: 1 or 3 give nothing even though they fall inside fields.
    for (const CridField& f : kCridFields) {
        if (f.offset == offset) return f;
    }
    return std::nullopt;
}

// The whole text must be an optional sign and at least one digit.
std::optional<int64_t> parse_decimal(std::string_view text) {
    // from_chars accepts a leading '-' but not '+', so '+' is stepped over here; "+-5" is refused
    // because the rest would then parse as -5.
    std::size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
    if (start == 1 && text.size() > 1 && text[1] == '-') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    // All of the text must be consumed: "12a", " 12", "" and "+" fail, and so does a value beyond
    // int64_t.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> str_field(std::string_view crid, int offset) {
    std::optional<CridField> field = field_at(offset);
    if (!field) {
        SK_LOG(sk_util_log(), kLogWarning, "illegal field");
        return std::nullopt;
    }
    crid = bounded(crid);
    // A CRID that ends before the field gives an empty string rather than nothing, and the numeric
    // helpers then fail on it. A CRID that ends inside the field gives a shorter field: "a12345"
    // at offset 2 gives "2345".
    if (static_cast<std::size_t>(field->offset) >= crid.size()) return std::string();
    return std::string(crid.substr(field->offset, field->length));
}

std::optional<int32_t> int_field(std::string_view crid, int offset) {
    std::optional<std::string> text = str_field(crid, offset);
    if (!text) return std::nullopt;
    std::optional<int64_t> value = parse_decimal(*text);
    if (!value) {
        SK_LOG(sk_util_log(), kLogWarning, "error converting field to int: \"%s\"", text->c_str());
        return std::nullopt;
    }
    // Fields are at most 9 digits, so this only guards the type's range.
    return static_cast<int32_t>(std::clamp<int64_t>(*value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

std::optional<int64_t> int64_field(std::string_view crid) {
    std::optional<std::string> text = str_field(crid, kCridNumberOffset);
    if (!text) return std::nullopt;
    std::optional<int64_t> value = parse_decimal(*text);
    if (!value) SK_LOG(sk_util_log(), kLogWarning, "error converting field to int64");
    return value;
}

}  // namespace

bool crid_isValid(std::string_view crid) {
    // Works on the raw view rather than bounded(); a NUL is refused by the character test below.
    if (crid.empty() || crid.size() > static_cast<std::size_t>(CRIDSIZE)) return false;
    for (const char ch : crid)
        if (ch <= ' ' || ch > '~') return false;
    // The fields crid_contentKey() reads, read quietly: a refused CRID is its caller's to report.
    auto number = [&](int offset, int length) {
        // Uses the same parser on the same text as crid_contentKey, since NULs and over-long CRIDs
        // are already refused, so a CRID accepted here always yields a content key.
        return crid.size() > static_cast<std::size_t>(offset) &&
               parse_decimal(crid.substr(offset, length)).has_value();
    };
    return number(kCridNumberOffset, 9) && number(kCridShortNumberOffset, 6);
}

std::string_view crid_fromField(const char* field) { return {field, strnlen(field, CRIDSIZE)}; }

void crid_toField(std::string_view crid, char* field) {
    wireField_putCrid(std::span(field, kWireCridSize), crid);
}

std::optional<std::string> crid_getStrFieldFromCrid(std::string_view crid, int offset) {
    return str_field(crid, offset);
}

int crid_getIntFieldFromCrid(std::string_view crid, int offset) {
    return int_field(crid, offset).value_or(-1);
}

int64_t crid_getInt64FieldFromCrid(std::string_view crid) { return int64_field(crid).value_or(-1); }

std::string crid_makeSliceId(std::string_view crid, int slice) {
    char number[16];
    // "%05i" pads to five digits but does not cut: slice 123456 gives "123456" and -7 gives
    // "-0007".
    int n = std::snprintf(number, sizeof number, "%05i", slice);
    // bounded() drops a field's NUL padding, so the number directly follows the CRID text.
    std::string id(bounded(crid));
    id.append(number, static_cast<std::size_t>(n));
    return id;
}

std::optional<ContentKey> crid_contentKey(std::string_view crid) {
    std::optional<int32_t> short_number = int_field(crid, kCridShortNumberOffset);
    // The short field is read first, so when it is bad the 9-digit field is neither parsed nor
    // warned about.
    if (!short_number) return std::nullopt;
    std::optional<int64_t> number = int64_field(crid);
    if (!number) return std::nullopt;
    // Non-negative fields, at most 999999 and 999999999, are below 2^32, so the casts keep them
    // whole; a negative field wraps to its two's-complement bits.
    uint64_t high = static_cast<uint32_t>(*short_number) ^ kContentKeyHighMask;
    uint64_t low = static_cast<uint32_t>(*number) ^ kContentKeyLowMask;
    return ContentKey{(high << 32) | low};
}
