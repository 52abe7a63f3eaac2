// Pieces shared by the index and tracking file texts: the CRID header and storing a text as a
// special slice of a content.
#pragma once

#include <cstddef>

// Writes the CRID field of a text header: the CRID's text, then blanks up to CRIDSIZE
// characters (no terminator). Returns CRIDSIZE.
std::size_t balance_writeCridHeader(char* out, const char* crid);

// Replaces special slice `slice` (-2 index file, -1 tracking file) of `crid` with `length` bytes
// of `text`. 0, or the negative storage code of the failing step.
int balance_storeSpecialSlice(const char* crid, int slice, const char* text, int length);
