// CRIDs, the text names of content items, and what is derived from them: fixed-position fields,
// slice identifiers and the 64-bit content key.
//
// A CRID is held in a character field of CRIDSIZE bytes (text and terminator). Its leading
// characters are fixed-position fields, known by their starting offset:
//
//   offset  0  2          11  13      19  21 22 23 24     (25: 2 characters inside the 24 field)
//           |  |          |   |       |   |  |  |  |
//           x  ddddddddd  xx  dddddd  xx  x  x  x  xxxxx
//
// The 9-digit number at offset 2 and the 6-digit number at offset 13 make the content key.
// Functions taking a CRID read it up to its first NUL and never past CRIDSIZE characters, so a
// CRID column of a table row can be passed as std::string_view(row, CRIDSIZE).
//
// A CRID may fill its field: one of CRIDSIZE characters travels in a CRIDSIZE-byte wire field or
// table column without a terminator, so whoever keeps one as a C string needs CRIDSIZE + 1 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// --- Sizes and fields
inline constexpr int CRIDSIZE = 136;

struct CridField {
    int offset;
    int length;
};
inline constexpr CridField kCridFields[] = {
    {0, 1}, {2, 9}, {11, 2}, {13, 6}, {19, 2}, {21, 1}, {22, 1}, {23, 1}, {24, 5}, {25, 2},
};
inline constexpr int kCridNumberOffset = 2;        // 9 decimal digits
inline constexpr int kCridShortNumberOffset = 13;  // 6 decimal digits

// --- Validity and fields of CRIDSIZE bytes
// The one rule for a CRID taken from outside (a peer, the backend, an operator): 1 to CRIDSIZE
// characters, each printable and not a blank (index and tracking texts pad the CRID with blanks),
// and numbers in the fields at offsets 2 and 13, so that crid_contentKey() gives its key.
bool crid_isValid(std::string_view crid);

// The CRID held in a field of CRIDSIZE bytes: the text up to the first NUL, or the whole field.
// REQUIRES: `field` holds CRIDSIZE bytes or a NUL before them.
std::string_view crid_fromField(const char* field);

// Writes `crid` into a field of CRIDSIZE bytes, NUL-padded (cut to CRIDSIZE characters).
void crid_toField(std::string_view crid, char* field);

// --- Fields
// The field starting at `offset`, cut short where the CRID ends. An offset not in kCridFields
// logs "illegal field" at WARNING and gives nothing.
std::optional<std::string> crid_getStrFieldFromCrid(std::string_view crid, int offset);

// The field as a decimal number (an optional sign, then digits filling the field). A field that
// is not a number logs "error converting field to int: \"<field>\"" at WARNING and gives -1; an
// illegal offset gives -1.
int crid_getIntFieldFromCrid(std::string_view crid, int offset);

// The 9-digit field at offset 2 as a number; -1 and "error converting field to int64" at
// WARNING when it is not one.
int64_t crid_getInt64FieldFromCrid(std::string_view crid);

// --- Slice identifiers
// The CRID text directly followed by the slice number as "%05i" (slice 7: CRID + "00007").
// Slice 0 is the info slice.
std::string crid_makeSliceId(std::string_view crid, int slice);

// --- Content key
// Keys the content records and the files table and names slice files on disk.
struct ContentKey {
    uint64_t value = 0;

    constexpr uint32_t high() const { return static_cast<uint32_t>(value >> 32); }
    constexpr uint32_t low() const { return static_cast<uint32_t>(value); }
    friend constexpr bool operator==(ContentKey, ContentKey) = default;
    friend constexpr auto operator<=>(ContentKey, ContentKey) = default;
};

inline constexpr uint32_t kContentKeyHighMask = 0x2780FC6A;
inline constexpr uint32_t kContentKeyLowMask = 0x7BA3E369;

// High half: the 6-digit number at offset 13 XOR kContentKeyHighMask; low half: the low 32 bits
// of the 9-digit number at offset 2 XOR kContentKeyLowMask. Nothing (after the conversion
// warning) when either field is not a number, so malformed CRIDs never share a key.
std::optional<ContentKey> crid_contentKey(std::string_view crid);

// 32-bit hash for the ordered hash tables: high half XOR low half.
constexpr uint32_t crid_contentKeyHash(ContentKey key) { return key.high() ^ key.low(); }
