/*
 * Helpers shared by the index and tracking file texts: a blank-padded CRID header field and
 * replacing a special slice in storage.
 */
#include "falcrin_net/balance/balance_text.h"

#include <cstring>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"

std::size_t balance_writeCridHeader(char* out, const char* crid) {
    // Reads at most CRIDSIZE characters of crid; a null crid is taken as empty text.
    const std::string_view text =
        crid == nullptr ? std::string_view() : std::string_view(crid, strnlen(crid, CRIDSIZE));
    wireField_putCrid(std::span(out, kWireCridSize), text, CridPadding::kBlank);
    return kWireCridSize;
}

int balance_storeSpecialSlice(const char* crid, int slice, const char* text, int length) {
    const int removed = sk_storage_remove(crid, slice, 0);
    // A missing slice is no error; any other remove failure is returned before creating.
    if (removed != SK_STORAGE_OK && removed != SK_STORAGE_ERROR_NOTFOUND) return removed;
    int rc = sk_storage_create(crid, slice, SK_STORAGE_CLASS_PUSH, length, 0);
    if (rc != SK_STORAGE_OK) return rc;
    return sk_storage_store(crid, slice, 0, length, text);
}
