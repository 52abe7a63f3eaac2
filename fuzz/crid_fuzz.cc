// CRIDs arrive from peers (every pull and push message), from the backend and from operators.
// Whatever the text, its fields, slice identifiers, wire field and content key must stay within
// it and agree with one another, and a CRID the validity rule accepts must have a content key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/util/crid_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input, so that a read past it is caught; the first byte picks a slice number.
    if (size == 0) return 0;
    const int slice = data[0] * 397 - 1;
    const std::string copy(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view crid(copy);
    // What every function reads: up to the first NUL, at most CRIDSIZE characters.
    const std::string_view seen = crid.substr(0, std::min(crid.find('\0'), size_t{CRIDSIZE}));

    const bool valid = crid_isValid(crid);
    const auto key = crid_contentKey(crid);
    if (valid) {
        if (!key || seen != crid) std::abort();
        for (char ch : crid)
            if (ch <= ' ' || ch > '~') std::abort();
    }
    if (key) {
        const int short_number = crid_getIntFieldFromCrid(crid, kCridShortNumberOffset);
        const int64_t number = crid_getInt64FieldFromCrid(crid);
        if (key->high() != (static_cast<uint32_t>(short_number) ^ kContentKeyHighMask) ||
            key->low() != (static_cast<uint32_t>(number) ^ kContentKeyLowMask))
            std::abort();
    }
    for (const CridField& f : kCridFields) {
        const auto field = crid_getStrFieldFromCrid(crid, f.offset);
        if (!field || field->size() > static_cast<size_t>(f.length)) std::abort();
        if (!field->empty() && seen.substr(f.offset, f.length) != *field) std::abort();
    }
    for (int offset : {-1, 1, 26, CRIDSIZE, 1 << 30})
        if (crid_getStrFieldFromCrid(crid, offset) || crid_getIntFieldFromCrid(crid, offset) != -1)
            std::abort();

    char digits[16];
    std::snprintf(digits, sizeof digits, "%05i", slice);
    if (crid_makeSliceId(crid, slice) != std::string(seen) + digits) std::abort();

    char field[CRIDSIZE];
    crid_toField(crid, field);
    if (crid_fromField(field) != seen) std::abort();

    // Only a CRID that cannot be read as an option or carry blanks reaches the rights program.
    if (puma_cridSafeForCommand(crid)) {
        if (crid.empty() || crid[0] == '-') std::abort();
        for (char ch : crid)
            if (ch <= ' ' || ch >= 0x7f) std::abort();
    }
    return 0;
}
