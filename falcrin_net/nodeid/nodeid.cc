/*
 * Keeps a fixed-size binary node id, converts it to and from a fixed-position text line, and holds
 * the process's own id. Every field is named by a selector in a table of offsets, sizes and nibble
 * parts. sk_nodeid_get and sk_nodeid_set look the selector up and read or write either the id
 * passed in or, when that pointer is null, the own id under its mutex. The named getters and
 * setters wrap those two, turn field bytes into numbers with the wireField helpers and log
 * failures. sk_nodeid_init, or sk_nodeid_set_nodeid, must run before null-id reads and writes of
 * the own id can succeed: init builds an id from configuration, keeps the box id and regular-node
 * ports of a matching stored file, installs the result as the own id and writes it back to that
 * file.
 */
#include "falcrin_net/nodeid/nodeid.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"
#include "portability/pt_file.h"
#include "portability/pt_random.h"
#include "portability/pt_thread.h"

namespace L = sk_nodeid_layout;

namespace {

// Registered under the name sk_nodeid by sk_nodeid_init; every log line of this file goes through
// it.
sk_log_info log_handle;

// Joined to the configured storage directory by node_id_file_path.
constexpr const char* kNodeIdFileName = "sk_nodeId";
// Suffix passed to write_file_atomic together with the file path.
constexpr const char* kNodeIdFileTmpSuffix = ".save";

// These four values are stamped into every id that sk_nodeid_create builds.
constexpr uint8_t kCreatedVersion = 1;
// UDP port of every created id, and also its TCP port for the server types; a regular node starts
// with TCP port 0.
constexpr uint16_t kServerPort = 42042;
constexpr uint8_t kCreatedCode = 5;
constexpr uint16_t kCreatedCodeNumber = 4066;
// A nibble holds 0..15, so these values are stored minus one.
constexpr int kMaxNibbleValue = 16;  // trust level and net measurement: 1..16
// Written into the low nibble of a new box id's last byte; sk_boxid_isValid accepts any box id
// whose last byte has a nonzero low nibble.
constexpr uint8_t kBoxIdKindIntermediate = 3;

// --- Field table

enum class Part {
    // kBytes copies size bytes; the nibble parts touch one half of the byte at offset and keep the
    // other half; kAccess copies the block but keeps the high nibble of its first byte out of both
    // reads and writes.
    kBytes,
    kHighNibble,
    kLowNibble,
    kAccess,  // bytes 30-38 without the node type nibble
};

// One selectable field: selector is the public field number, name appears in failure lines, offset
// and size locate it in the id bytes. For nibble parts size is 1, so callers pass a one-byte
// buffer that receives 0..15.
struct FieldDef {
    int selector;
    Part part;
    const char* name;
    std::size_t offset;
    std::size_t size;
};

// Looked up by a linear scan, first match wins. Some entries cover the bytes of others: the
// proximity block holds the country, the three numbers, the ISP and both coordinates, and pairs of
// nibble fields share one byte, so a write through one entry changes what the others read.
constexpr FieldDef kFields[] = {
    {NODEID_FIELD_VERSION, Part::kBytes, "NODEID_FIELD_VERSION", L::kVersion, 1},
    {kNodeIdFieldBoxIdFirst, Part::kBytes, "NODEID_FIELD_BOXID_FIRST", L::kBoxIdFirst,
     L::kBoxIdHalf},
    {kNodeIdFieldProximity, Part::kBytes, "NODEID_FIELD_PROXIMITY", L::kProximity,
     L::kProximitySize},
    {kNodeIdFieldCountry, Part::kBytes, "NODEID_FIELD_PROXIMITY_COUNTRY", L::kCountry,
     L::kCountrySize},
    {kNodeIdFieldProx16a, Part::kBytes, "NODEID_FIELD_PROXIMITY_6", L::kProx16a, 2},
    {kNodeIdFieldProx32, Part::kBytes, "NODEID_FIELD_PROXIMITY_7", L::kProx32, 4},
    {kNodeIdFieldProx16b, Part::kBytes, "NODEID_FIELD_PROXIMITY_8", L::kProx16b, 2},
    {NODEID_FIELD_PROXIMITY_ISP, Part::kBytes, "NODEID_FIELD_PROXIMITY_ISP", L::kIsp, L::kIspSize},
    {NODEID_FIELD_PROXIMITY_LONGITUDE, Part::kBytes, "NODEID_FIELD_PROXIMITY_LONGITUDE",
     L::kLongitude, 2},
    {NODEID_FIELD_PROXIMITY_LATITUDE, Part::kBytes, "NODEID_FIELD_PROXIMITY_LATITUDE", L::kLatitude,
     2},
    {kNodeIdFieldNetId, Part::kBytes, "NODEID_FIELD_NETID", L::kNetId, 2},
    {NODEID_FIELD_NODETYPE, Part::kHighNibble, "NODEID_FIELD_NODETYPE", L::kTypeAndFlags, 1},
    {kNodeIdFieldAccess, Part::kAccess, "NODEID_FIELD_ACCESS", L::kAccess, L::kAccessSize},
    {NODEID_FIELD_ACCESS_IP, Part::kBytes, "NODEID_FIELD_ACCESS_IP", L::kAccessIp, 4},
    {NODEID_FIELD_ACCESS_IP_FLAGS, Part::kLowNibble, "NODEID_FIELD_ACCESS_IP_FLAGS",
     L::kTypeAndFlags, 1},
    {NODEID_FIELD_ACCESS_TCP_PORT, Part::kBytes, "NODEID_FIELD_ACCESS_TCP_PORT", L::kAccessTcpPort,
     2},
    {NODEID_FIELD_ACCESS_UDP_PORT, Part::kBytes, "NODEID_FIELD_ACCESS_UDP_PORT", L::kAccessUdpPort,
     2},
    {kNodeIdFieldMediator, Part::kBytes, "NODEID_FIELD_MEDIATOR", L::kMediator, L::kMediatorSize},
    {NODEID_FIELD_MEDIATOR_IP, Part::kBytes, "NODEID_FIELD_MEDIATOR_IP", L::kMediatorIp, 4},
    {NODEID_FIELD_MEDIATOR_TCP_PORT, Part::kBytes, "NODEID_FIELD_MEDIATOR_TCP_PORT",
     L::kMediatorTcpPort, 2},
    {NODEID_FIELD_MEDIATOR_UDP_PORT, Part::kBytes, "NODEID_FIELD_MEDIATOR_UDP_PORT",
     L::kMediatorUdpPort, 2},
    {kNodeIdFieldCodeGroup, Part::kBytes, "NODEID_FIELD_CODE_GROUP", L::kCodeGroup,
     L::kCodeGroupSize},
    {kNodeIdFieldCode, Part::kBytes, "NODEID_FIELD_CODE", L::kCode, 1},
    {kNodeIdFieldCodeNumber, Part::kBytes, "NODEID_FIELD_CODE_NUMBER", L::kCodeNumber, 2},
    {kNodeIdFieldBoxIdLast, Part::kBytes, "NODEID_FIELD_BOXID_LAST", L::kBoxIdLast, L::kBoxIdHalf},
    {NODEID_FIELD_TRUSTLEVEL, Part::kHighNibble, "NODEID_FIELD_TRUSTLEVEL", L::kTrustAndMeasurement,
     1},
    {NODEID_FIELD_NETMEASUREMENT, Part::kLowNibble, "NODEID_FIELD_NETMEASUREMENT",
     L::kTrustAndMeasurement, 1},
};

// Null for a selector not in the table; sk_nodeid_get and sk_nodeid_set log that case as
// impossible and fail.
const FieldDef* field_def(int selector) {
    for (const FieldDef& f : kFields) {
        if (f.selector == selector) return &f;
    }
    return nullptr;
}

// Falls back to "?" so failure lines for unknown selectors still print.
const char* field_name(int selector) {
    const FieldDef* f = field_def(selector);
    return f != nullptr ? f->name : "?";
}

// out must hold f.size bytes; nibble parts write a single byte of 0..15.
void read_field(const sk_nodeid_t& id, const FieldDef& f, uint8_t* out) {
    const uint8_t* b = id.bytes;
    switch (f.part) {
        case Part::kBytes:
            std::memcpy(out, b + f.offset, f.size);
            break;
        case Part::kHighNibble:
            out[0] = b[f.offset] >> 4;
            break;
        case Part::kLowNibble:
            out[0] = b[f.offset] & 0x0F;
            break;
        case Part::kAccess:
            std::memcpy(out, b + f.offset, f.size);
            // Clears the high nibble of the first byte so the access bytes read the same whatever
            // the node type.
            out[0] &= 0x0F;
            break;
    }
}

// Nibble writes keep the other half of the shared byte: writing type 2 into a byte holding 0x31
// gives 0x21, and the low 1 stays.
void write_field(sk_nodeid_t& id, const FieldDef& f, const uint8_t* value) {
    uint8_t* b = id.bytes;
    switch (f.part) {
        case Part::kBytes:
            std::memcpy(b + f.offset, value, f.size);
            break;
        case Part::kHighNibble:
            // Bits of value[0] above its low nibble shift out in the cast to a byte, so 0x12
            // stores as 2.
            b[f.offset] = static_cast<uint8_t>((b[f.offset] & 0x0F) | (value[0] << 4));
            break;
        case Part::kLowNibble:
            b[f.offset] = static_cast<uint8_t>((b[f.offset] & 0xF0) | (value[0] & 0x0F));
            break;
        case Part::kAccess:
            // The high nibble stays; only the low nibble of value[0] and the remaining size - 1
            // bytes are taken.
            b[f.offset] = static_cast<uint8_t>((b[f.offset] & 0xF0) | (value[0] & 0x0F));
            std::memcpy(b + f.offset + 1, value + 1, f.size - 1);
            break;
    }
}

// --- Byte order

static_assert(NODEID_SIZE == kWireNodeIdSize, "the node id field carries the whole id");

// The numbers of an id's fields; `p` points at a whole field.
uint16_t load16(const uint8_t* p) { return *wireField_getU16(std::span(p, 2), 0); }
uint32_t load32(const uint8_t* p) { return *wireField_getU32(std::span(p, 4), 0); }
void store16(uint8_t* p, uint16_t v) { wireField_putU16(std::span(p, 2), 0, v); }
void store32(uint8_t* p, uint32_t v) { wireField_putU32(std::span(p, 4), 0, v); }

// --- The own id

struct OwnId {
    // The own id. set stays false until sk_nodeid_set_nodeid and turns false again on
    // sk_nodeid_forget; while it is false, every access through with_id, with_mutable_id or
    // sk_nodeid_get_nodeid fails.
    sk::pt::Mutex mutex;
    sk_nodeid_t id GUARDED_BY(mutex){};
    bool set GUARDED_BY(mutex) = false;
};

// Never destroyed: a UPnP discovery that stop left running still reads the own id while the
// process exits.
OwnId& own() {
    // Function-local static initialisation runs once, even when threads race to the first call.
    static auto* o = new OwnId;
    return *o;
}

// Runs `f` on `id`, or on the own id under its mutex. False when there is no own id or `f` fails.
template <class F>
bool with_id(const sk_nodeid_t* id, F&& f) {
    // A caller's id is used without locking; keeping it from other threads is up to the caller.
    if (id != nullptr) return f(*id);
    OwnId& o = own();
    sk::pt::MutexLock lock(o.mutex);
    // f runs with the own mutex held and gets a const view, so it cannot change the own id.
    return o.set && f(static_cast<const sk_nodeid_t&>(o.id));
}

// Like with_id for writes: a field of the own id is changed whole under the mutex, so readers, who
// take the same mutex, never see half of it.
template <class F>
bool with_mutable_id(sk_nodeid_t* id, F&& f) {
    if (id != nullptr) return f(*id);
    OwnId& o = own();
    sk::pt::MutexLock lock(o.mutex);
    return o.set && f(o.id);
}

// --- Typed field access with the failure lines of the named getters and setters

int get_failed(int field) {
    // Logs the failing field by name and hands back NODEID_FAILURE, so getters can return it
    // directly.
    SK_LOG(&log_handle, kLogErr, "sk_nodeid_get(%s) failed.", field_name(field));
    return NODEID_FAILURE;
}

// N must reach the field size, otherwise sk_nodeid_get refuses the buffer; an N larger than the
// field leaves the extra bytes unwritten.
template <std::size_t N>
bool get_raw(const sk_nodeid_t* id, int field, uint8_t (&out)[N]) {
    return sk_nodeid_get(id, field, out) == NODEID_SUCCESS;
}

// Same size rule as get_raw; the failure line names the field.
template <std::size_t N>
int set_logged(sk_nodeid_t* id, int field, const uint8_t (&value)[N]) {
    if (sk_nodeid_set(id, field, value) != NODEID_SUCCESS) {
        SK_LOG(&log_handle, kLogErr, "sk_nodeid_set(%s) failed.", field_name(field));
        return NODEID_FAILURE;
    }
    return NODEID_SUCCESS;
}

// A null value pointer fails like a failed read, with the same log line.
int get_u16(const sk_nodeid_t* id, int field, uint16_t* value) {
    uint8_t bytes[2];
    if (value == nullptr || !get_raw(id, field, bytes)) return get_failed(field);
    *value = load16(bytes);
    return NODEID_SUCCESS;
}

int get_u32(const sk_nodeid_t* id, int field, uint32_t* value) {
    uint8_t bytes[4];
    if (value == nullptr || !get_raw(id, field, bytes)) return get_failed(field);
    *value = load32(bytes);
    return NODEID_SUCCESS;
}

// Converts with store16 first, so the id holds the field in wireField byte order and get_u16 reads
// it back unchanged.
int set_u16(sk_nodeid_t* id, int field, uint16_t value) {
    uint8_t bytes[2];
    store16(bytes, value);
    return set_logged(id, field, bytes);
}

int set_u32(sk_nodeid_t* id, int field, uint32_t value) {
    uint8_t bytes[4];
    store32(bytes, value);
    return set_logged(id, field, bytes);
}

// 1..16 from a nibble field, or `invalid`.
int get_nibble_plus_one(const sk_nodeid_t* id, int field, int invalid) {
    uint8_t nibble[1];
    if (!get_raw(id, field, nibble)) {
        get_failed(field);
        return invalid;
    }
    // A stored nibble of 0 reads as 1, and 15 as 16.
    return nibble[0] + 1;
}

// --- Box id words

uint32_t box_word(const sk_boxid_t& b, int i) {
    return load32(b.bytes + 4 * static_cast<std::ptrdiff_t>(i));
}

// --- Text form

constexpr const char* kTypeTexts[] = {"RN", "BS", "SS"};
// Indexed by the flag nibble; only 0 and 1 have a text.
constexpr const char* kFlagTexts[] = {"unNAT", "NATed"};
// These four constants are read only by coordinate_ticks; changing any of them changes both the
// printed text and what the parser maps back.
constexpr int kLongitudeScale = 180000000;
constexpr int kLongitudeRounding = 2797;
constexpr int kLatitudeScale = 90000000;
constexpr int kLatitudeRounding = 1423;

// Separators that must stand in the text; 72 may also be ':' and 170 also '0'.
constexpr std::size_t kEqualsAt[] = {2, 21, 78, 81, 115, 143, 187, 190};

// Bytes outside 32..127 print as '*', so such country or ISP bytes come back as '*' when the text
// is parsed again.
char printable(uint8_t c) { return (c < 32 || c > 127) ? '*' : static_cast<char>(c); }

// Ten-thousandths of a degree from the magnitude of a stored coordinate.
int64_t coordinate_ticks(int64_t magnitude, bool longitude) {
    // Nondecreasing in magnitude, which the parser's binary search relies on. Magnitude 0 gives
    // 2797 / 100 = 27 ticks for longitude and 1423 / 100 = 14 for latitude; magnitude 32767 gives
    // (179994506 + 2797) / 100 = 1799973 for longitude, printed as 179.9973.
    return longitude ? ((magnitude * kLongitudeScale / 32768) + kLongitudeRounding) / 100
                     : ((magnitude * kLatitudeScale / 32768) + kLatitudeRounding) / 100;
}

// Longitude: sign, 3 digits, '.', 4 digits (9 characters); latitude: sign, 2 digits, '.', 4.
void format_coordinate(char* out, std::size_t size, int16_t stored, bool longitude) {
    // Stored values -1..-32768 map to magnitudes 0..32767 and the sign goes into the text, so
    // stored 0 prints "0000.0027" and stored -1 prints "-000.0027".
    int64_t magnitude = stored >= 0 ? stored : -1 - int64_t{stored};
    int64_t t = coordinate_ticks(magnitude, longitude);
    // A positive value gets '0' in the sign position, so the width stays fixed.
    std::snprintf(out, size, longitude ? "%c%03d.%04d" : "%c%02d.%04d", stored < 0 ? '-' : '0',
                  static_cast<int>(t / 10000), static_cast<int>(t % 10000));
}

// Every position handed to it must lie inside the text; parse_text is reached only after a2b has
// confirmed the full length.
class TextReader {
  public:
    explicit TextReader(std::string_view text) : text_(text) {}

    // Exactly len digits, each '0'..'9'; a sign or a space fails. Summing in 64 bits lets ten
    // digits pass 32 bits before the max test, so "4294967296" against 0xFFFFFFFF fails instead of
    // wrapping.
    std::optional<uint32_t> dec(std::size_t pos, std::size_t len, uint32_t max) const {
        uint64_t v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            char c = text_[i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > max) return std::nullopt;
        return static_cast<uint32_t>(v);
    }

    // Two hex digits.
    std::optional<uint8_t> hex_byte(std::size_t pos) const {
        // A negative digit value from wireField_hexDigit fails the pair.
        int hi = wireField_hexDigit(text_[pos]);
        int lo = wireField_hexDigit(text_[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        return static_cast<uint8_t>((hi << 4) | lo);
    }

    // The inverse of format_coordinate: the stored value whose text is closest to the one given.
    std::optional<int16_t> coordinate(std::size_t pos, bool longitude) const {
        std::size_t digits = longitude ? 3 : 2;
        char sign = text_[pos];
        if (sign != '-' && sign != '0') return std::nullopt;
        if (text_[pos + 1 + digits] != '.') return std::nullopt;
        std::optional<uint32_t> degrees = dec(pos + 1, digits, 999);
        std::optional<uint32_t> decimals = dec(pos + 2 + digits, 4, 9999);
        if (!degrees || !decimals) return std::nullopt;
        // Example: longitude "0000.0027" gives t = 27; coordinate_ticks(0) is already 27, so the
        // search ends at 0 and stored 0 comes back. Degrees up to 999 pass dec, and any t above
        // the ticks of magnitude 32767 ends the search at 32767.
        int64_t t = int64_t{*degrees} * 10000 + *decimals;
        // The text grows with the magnitude: find the first magnitude that reaches t.
        int64_t lo = 0;
        int64_t hi = 32767;
        while (lo < hi) {
            int64_t mid = (lo + hi) / 2;
            if (coordinate_ticks(mid, longitude) >= t) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // The magnitude below wins only when it lies strictly closer to t; a tie keeps the higher
        // one.
        if (lo > 0 &&
            t - coordinate_ticks(lo - 1, longitude) < coordinate_ticks(lo, longitude) - t) {
            --lo;
        }
        // '-' maps magnitude m back to -1 - m, undoing format_coordinate, so "-000.0027" gives -1.
        return static_cast<int16_t>(sign == '-' ? -1 - lo : lo);
    }

    std::string_view raw(std::size_t pos, std::size_t len) const { return text_.substr(pos, len); }
    char at(std::size_t pos) const { return text_[pos]; }

  private:
    std::string_view text_;
};

// kUnknownType is kept apart because the parser has already logged it; a2b logs only kBadField.
enum class ParseResult { kOk, kBadField, kUnknownType };

// Parses `s` (ASCII_NODEID_SIZE characters, separators already checked) into `out`, which is
// written only when every field parses.
ParseResult parse_text(std::string_view s, sk_nodeid_t* out) {
    TextReader r(s);
    sk_nodeid_t id{};

    // Fields are read in text order: version at 0, first box half, proximity, net id, type and
    // flags, the two address blocks, code, last box half, trust and measurement.
    auto version = r.hex_byte(0);
    if (!version) return ParseResult::kBadField;
    id.bytes[L::kVersion] = *version;

    // Start of each hex pair of the first box half; the gaps at 9 and 12 hold ':' separators.
    constexpr std::size_t kBoxFirstAt[] = {3, 5, 7, 10, 13, 15, 17, 19};
    for (std::size_t i = 0; i < L::kBoxIdHalf; ++i) {
        auto b = r.hex_byte(kBoxFirstAt[i]);
        if (!b) return ParseResult::kBadField;
        id.bytes[L::kBoxIdFirst + i] = *b;
    }

    // Country and ISP bytes are copied as they stand, with no character check.
    std::memcpy(id.bytes + L::kCountry, r.raw(22, L::kCountrySize).data(), L::kCountrySize);
    // Each max matches the byte width of its field, so the casts below lose no digits; a
    // five-digit 99999 is refused here.
    auto prox16a = r.dec(25, 5, 0xFFFF);
    auto prox32 = r.dec(31, 10, 0xFFFFFFFF);
    auto prox16b = r.dec(42, 5, 0xFFFF);
    if (!prox16a || !prox32 || !prox16b) return ParseResult::kBadField;
    store16(id.bytes + L::kProx16a, static_cast<uint16_t>(*prox16a));
    store32(id.bytes + L::kProx32, *prox32);
    store16(id.bytes + L::kProx16b, static_cast<uint16_t>(*prox16b));
    std::memcpy(id.bytes + L::kIsp, r.raw(48, L::kIspSize).data(), L::kIspSize);
    auto longitude = r.coordinate(54, true);
    auto latitude = r.coordinate(64, false);
    if (!longitude || !latitude) return ParseResult::kBadField;
    // The signed result is stored in its 16-bit two's-complement form, which the getter casts back
    // to int16_t.
    store16(id.bytes + L::kLongitude, static_cast<uint16_t>(*longitude));
    store16(id.bytes + L::kLatitude, static_cast<uint16_t>(*latitude));

    auto netid = r.dec(73, 5, 0xFFFF);
    if (!netid) return ParseResult::kBadField;
    store16(id.bytes + L::kNetId, static_cast<uint16_t>(*netid));

    int type = -1;
    // Exact two-character match against RN, BS and SS.
    for (int t = 0; t < 3; ++t) {
        if (r.raw(79, 2) == kTypeTexts[t]) type = t;
    }
    if (type < 0) {
        // Copied into a terminated buffer because the text goes on past the two type characters.
        char shown[3] = {r.at(79), r.at(80), '\0'};
        SK_LOG(&log_handle, kLogErr, "Unknown nodetype: \"%2s\"", shown);
        return ParseResult::kUnknownType;
    }
    std::string_view flags_text = r.raw(82, 5);
    // Flag text other than the two known ones stores 2, which sk_nodeid_b2a refuses to print.
    uint8_t flags = flags_text == kFlagTexts[1] ? 1 : flags_text == kFlagTexts[0] ? 0 : 2;
    id.bytes[L::kTypeAndFlags] = static_cast<uint8_t>((type << 4) | flags);

    // Address blocks: "%03d.%03d.%03d.%03d:%05d:%05d".
    auto address = [&](std::size_t pos, std::size_t ip_at, std::size_t tcp_at, std::size_t udp_at) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto octet = r.dec(pos + 4 * i, 3, 255);
            if (!octet) return false;
            id.bytes[ip_at + i] = static_cast<uint8_t>(*octet);
        }
        auto tcp = r.dec(pos + 16, 5, 0xFFFF);
        auto udp = r.dec(pos + 22, 5, 0xFFFF);
        if (!tcp || !udp) return false;
        store16(id.bytes + tcp_at, static_cast<uint16_t>(*tcp));
        store16(id.bytes + udp_at, static_cast<uint16_t>(*udp));
        return true;
    };
    // Access block at 88 and mediator block at 116, each 27 characters followed by '='.
    if (!address(88, L::kAccessIp, L::kAccessTcpPort, L::kAccessUdpPort) ||
        !address(116, L::kMediatorIp, L::kMediatorTcpPort, L::kMediatorUdpPort)) {
        return ParseResult::kBadField;
    }

    // The run of '*' between the mediator block and the code is skipped unread.
    auto code = r.hex_byte(162);
    auto code_number = r.dec(165, 5, 0xFFFF);
    if (!code || !code_number) return ParseResult::kBadField;
    id.bytes[L::kCode] = *code;
    store16(id.bytes + L::kCodeNumber, static_cast<uint16_t>(*code_number));

    for (std::size_t i = 0; i < L::kBoxIdHalf; ++i) {
        // The last box half is contiguous hex pairs starting at 171.
        auto b = r.hex_byte(171 + 2 * i);
        if (!b) return ParseResult::kBadField;
        id.bytes[L::kBoxIdLast + i] = *b;
    }

    // Two digits each, so 0..99 get through here and the setters decide the range.
    auto trust = r.dec(188, 2, 99);
    auto measurement = r.dec(191, 2, 99);
    if (!trust || !measurement) return ParseResult::kBadField;
    // Out-of-range values are reported by the setters and do not refuse the text.
    sk_nodeid_set_trustlevel(&id, static_cast<int>(*trust));
    // The id starts zero-filled, so both nibbles begin at 0: a trust of 00 or 17 is refused and
    // leaves trust 1, while a measurement of 00 or 17 is logged but still stores 16.
    sk_nodeid_set_netmeasurement(&id, static_cast<int>(*measurement));

    *out = id;
    return ParseResult::kOk;
}

// --- Configuration and the node id file

std::optional<int> configured_type() {
    // Reads nodeType from section sk_nodeid; a nonzero return means the key could not be read. No
    // range check here: callers compare against the known types.
    int32_t type = 0;
    if (configFile_getInt("sk_nodeid", "nodeType", &type) != 0) {
        SK_LOG(&log_handle, kLogEmerg, "unable to get nodeType, aborting!");
        return std::nullopt;
    }
    return type;
}

std::optional<std::string> node_id_file_path() {
    std::string dir;
    // A missing or empty dbroot gives no path, so both loading and writing the file fail.
    if (configFile_getString("sk_storage", "dbroot", &dir) != 0 || dir.empty()) return std::nullopt;
    // Adds the separator once: "db" and "db/" both give "db/sk_nodeId".
    if (dir.back() != '/') dir.push_back('/');
    return dir + kNodeIdFileName;
}

std::optional<sk_nodeid_t> load_node_id_file() {
    std::optional<std::string> path = node_id_file_path();
    if (!path) return std::nullopt;
    std::optional<std::string> text = sk::pt::read_file(*path);
    if (!text) return std::nullopt;
    sk_nodeid_t id{};
    // a2b reads only the first ASCII_NODEID_SIZE characters, so a trailing newline or a longer
    // file still parses; a short or malformed file gives no id.
    if (sk_nodeid_a2b(text->c_str(), &id) != NODEID_SUCCESS) return std::nullopt;
    return id;
}

}  // namespace

// --- Set-up

int sk_nodeid_init(bool* changed, bool allow_server_types) {
    // Registered first so every line below goes to the sk_nodeid log.
    sk_log_initLog(&log_handle, "sk_nodeid");

    // An unreadable type becomes NODEID_NODE_TYPE_RESERVED, which the check below refuses.
    int type = configured_type().value_or(NODEID_NODE_TYPE_RESERVED);
    // A regular node is always accepted; BS and SS only when the caller allows server types.
    bool accepted =
        type == NODEID_NODE_TYPE_RN ||
        (allow_server_types && (type == NODEID_NODE_TYPE_BS || type == NODEID_NODE_TYPE_SS));
    if (!accepted) {
        SK_LOG(&log_handle, kLogErr, "Invalid nodetype: %d", type);
        return NODEID_FAILURE;
    }

    int32_t netid = 0;
    // netId is optional; a failed read falls back to 0.
    if (configFile_getInt("sk_nodeid", "netId", &netid) == 0) {
        SK_LOG(&log_handle, kLogDebug, "NetId = %i", netid);
    } else {
        netid = 0;
        SK_LOG(&log_handle, kLogDebug, "NetId not set - using %d as default", netid);
    }

    // Box ids are never derived from the machine; the node keeps the one in its file.
    SK_LOG(&log_handle, kLogWarning, "Unable to acquire new Box ID from system info");

    // The fresh id carries the configured type and net id and the created defaults; only its box
    // id and, for a regular node, its ports may come from the stored file.
    sk_nodeid_t fresh{};
    if (sk_nodeid_create(&fresh, type, netid) != NODEID_SUCCESS) {
        SK_LOG(&log_handle, kLogEmerg, "Unable to create new Node ID");
        return NODEID_FAILURE;
    }

    bool marked = false;
    std::optional<sk_boxid_t> boxid;
    const char* source = "random";
    // A missing file leaves marked false: only a stored id that disagrees with the configuration
    // or holds an invalid box id sets it.
    std::optional<sk_nodeid_t> stored = load_node_id_file();
    if (!stored) {
        SK_LOG(&log_handle, kLogInfo, "Unable to load old Node ID file!");
    } else {
        int stored_type = sk_nodeid_get_nodetype(&*stored);
        if (stored_type != type) {
            SK_LOG(&log_handle, kLogCrit,
                   "Stored Node ID has different Node Type (%d) than Config File (%d)", stored_type,
                   type);
            marked = true;
        }
        uint16_t stored_netid = 0;
        sk_nodeid_get_netid(&*stored, &stored_netid);
        // Compared at 16 bits, as sk_nodeid_create stores the net id, so a configured 65536
        // matches a stored 0.
        if (stored_netid != static_cast<uint16_t>(netid)) {
            SK_LOG(&log_handle, kLogCrit,
                   "Stored Node ID has different Net ID (%d) than Config File (%d)", stored_netid,
                   netid);
            marked = true;
        }
        sk_boxid_t stored_boxid{};
        sk_nodeid_get_boxid(&*stored, &stored_boxid);
        if (!sk_boxid_isValid(stored_boxid)) {
            SK_LOG(&log_handle, kLogCrit, "Stored BoxID was not valid!");
            marked = true;
        }
        // The stored box id is reused only when type, net id and box id all pass; any one mismatch
        // discards the whole file.
        if (!marked) {
            boxid = stored_boxid;
            source = "file";
            // Other nodes keep copies of this record: a regular node tries its previous ports
            // again (connection init binds the TCP port it finds here) instead of a fresh 0.
            if (type == NODEID_NODE_TYPE_RN) {
                std::memcpy(fresh.bytes + L::kAccessTcpPort, stored->bytes + L::kAccessTcpPort, 2);
                std::memcpy(fresh.bytes + L::kAccessUdpPort, stored->bytes + L::kAccessUdpPort, 2);
            }
        }
    }

    // Reached on a missing, unreadable or mismatched file.
    if (!boxid) {
        SK_LOG(&log_handle, kLogFish, "Creating a fresh random intermediate BoxId");
        sk_boxid_t random{};
        if (!sk_boxid_createIntermediate(&random)) {
            SK_LOG(&log_handle, kLogEmerg, "Unable to set BoxId");
            return NODEID_FAILURE;
        }
        boxid = random;
    }
    if (sk_nodeid_set_boxid(&fresh, &*boxid) != NODEID_SUCCESS) {
        SK_LOG(&log_handle, kLogEmerg, "Unable to set BoxId");
        return NODEID_FAILURE;
    }
    SK_LOG(&log_handle, kLogDebug, "Using BoxID from %s: %s", source,
           sk_boxid_toHex(*boxid).c_str());

    // Installed as the own id before writing, since sk_nodeid_write reads the own id back.
    sk_nodeid_set_nodeid(&fresh);
    sk_nodeid_write();
    // changed tells the caller that a stored id was found and discarded, not that none existed.
    if (changed != nullptr) *changed = marked;
    return NODEID_SUCCESS;
}

int sk_nodeid_write() {
    // Writes the own id, so it fails until sk_nodeid_init or sk_nodeid_set_nodeid has run. The
    // file gets exactly ASCII_NODEID_SIZE characters, with no terminator or newline.
    sk_nodeid_t id{};
    char text[ASCII_NODEID_SIZE + 1];
    if (sk_nodeid_get_nodeid(&id) != NODEID_SUCCESS || sk_nodeid_b2a(&id, text) != NODEID_SUCCESS) {
        SK_LOG(&log_handle, kLogErr, "Error converting node ID to ASCII");
        return NODEID_FAILURE;
    }
    std::optional<std::string> path = node_id_file_path();
    if (!path) {
        SK_LOG(&log_handle, kLogErr, "Error creating node ID");
        return NODEID_FAILURE;
    }
    if (!sk::pt::write_file_atomic(*path, std::string_view(text, ASCII_NODEID_SIZE),
                                   kNodeIdFileTmpSuffix)) {
        SK_LOG(&log_handle, kLogErr, "Error writing node ID");
        return NODEID_FAILURE;
    }
    return NODEID_SUCCESS;
}

// Writes id only on success. The type check in sk_nodeid_set_nodetype runs before the type indexes
// kTrustByType, so the index stays in 0..2. Fields not set here, such as the addresses, proximity
// and box id, stay zero.
int sk_nodeid_create(sk_nodeid_t* id, int type, int netid) {
    if (id == nullptr) return NODEID_FAILURE;
    sk_nodeid_t fresh{};
    fresh.bytes[L::kVersion] = kCreatedVersion;
    if (sk_nodeid_set_nodetype(&fresh, type) != NODEID_SUCCESS) return NODEID_FAILURE;
    bool server = type != NODEID_NODE_TYPE_RN;
    store16(fresh.bytes + L::kAccessTcpPort, server ? kServerPort : 0);
    store16(fresh.bytes + L::kAccessUdpPort, kServerPort);
    fresh.bytes[L::kCode] = kCreatedCode;
    store16(fresh.bytes + L::kCodeNumber, kCreatedCodeNumber);
    // Cast to 16 bits: a net id of 65536 is stored as 0.
    store16(fresh.bytes + L::kNetId, static_cast<uint16_t>(netid));
    constexpr int kTrustByType[] = {12, 2, 1};  // RN, BS, SS
    // Regular nodes start at trust 12, BS at 2, SS at 1; every type starts with net measurement 1.
    sk_nodeid_set_trustlevel(&fresh, kTrustByType[type]);
    sk_nodeid_set_netmeasurement(&fresh, 1);
    *id = fresh;
    return NODEID_SUCCESS;
}

// --- The own id

int sk_nodeid_get_nodeid(sk_nodeid_t* out) {
    if (out == nullptr) return NODEID_FAILURE;
    OwnId& o = own();
    sk::pt::MutexLock lock(o.mutex);
    if (!o.set) return NODEID_FAILURE;
    *out = o.id;
    return NODEID_SUCCESS;
}

// Replaces the whole own id at once and marks it set.
int sk_nodeid_set_nodeid(const sk_nodeid_t* id) {
    if (id == nullptr) return NODEID_FAILURE;
    OwnId& o = own();
    sk::pt::MutexLock lock(o.mutex);
    o.id = *id;
    o.set = true;
    return NODEID_SUCCESS;
}

// Zeroes and unsets the own id; null-id calls fail again until the next sk_nodeid_set_nodeid.
void sk_nodeid_forget() {
    OwnId& o = own();
    sk::pt::MutexLock lock(o.mutex);
    o.id = sk_nodeid_t{};
    o.set = false;
}

// --- Fields by selector

std::size_t sk_nodeid_fieldSize(int field) {
    const FieldDef* f = field_def(field);
    return f != nullptr ? f->size : 0;
}

// out must reach the field size; a null id means the own id and fails while none is set.
int sk_nodeid_get(const sk_nodeid_t* id, int field, std::span<uint8_t> out) {
    const FieldDef* f = field_def(field);
    if (f == nullptr) {
        SK_LOG(&log_handle, kLogEmerg, "!!!impossible!!!");
        return NODEID_FAILURE;
    }
    if (out.size() < f->size) return NODEID_FAILURE;
    bool ok = with_id(id, [&](const sk_nodeid_t& n) {
        read_field(n, *f, out.data());
        return true;
    });
    return ok ? NODEID_SUCCESS : NODEID_FAILURE;
}

// value must reach the field size; bytes beyond it are ignored.
int sk_nodeid_set(sk_nodeid_t* id, int field, std::span<const uint8_t> value) {
    const FieldDef* f = field_def(field);
    if (f == nullptr) {
        SK_LOG(&log_handle, kLogEmerg, "!!!impossible!!!");
        return NODEID_FAILURE;
    }
    if (value.size() < f->size) return NODEID_FAILURE;
    bool ok = with_mutable_id(id, [&](sk_nodeid_t& n) {
        write_field(n, *f, value.data());
        return true;
    });
    return ok ? NODEID_SUCCESS : NODEID_FAILURE;
}

// --- Named fields

int sk_nodeid_get_version(const sk_nodeid_t* id, uint8_t* version) {
    uint8_t bytes[1];
    if (version == nullptr || !get_raw(id, NODEID_FIELD_VERSION, bytes)) {
        return get_failed(NODEID_FIELD_VERSION);
    }
    *version = bytes[0];
    return NODEID_SUCCESS;
}

int sk_nodeid_set_version(sk_nodeid_t* id, uint8_t version) {
    const uint8_t bytes[1] = {version};
    return set_logged(id, NODEID_FIELD_VERSION, bytes);
}

int sk_nodeid_get_global_ip(const sk_nodeid_t* id, uint32_t* ip) {
    return get_u32(id, NODEID_FIELD_ACCESS_IP, ip);
}
int sk_nodeid_set_global_ip(sk_nodeid_t* id, uint32_t ip) {
    return set_u32(id, NODEID_FIELD_ACCESS_IP, ip);
}
int sk_nodeid_get_global_tcp_port(const sk_nodeid_t* id, uint16_t* port) {
    return get_u16(id, NODEID_FIELD_ACCESS_TCP_PORT, port);
}
int sk_nodeid_set_global_tcp_port(sk_nodeid_t* id, uint16_t port) {
    return set_u16(id, NODEID_FIELD_ACCESS_TCP_PORT, port);
}
int sk_nodeid_get_global_udp_port(const sk_nodeid_t* id, uint16_t* port) {
    return get_u16(id, NODEID_FIELD_ACCESS_UDP_PORT, port);
}
int sk_nodeid_set_global_udp_port(sk_nodeid_t* id, uint16_t port) {
    return set_u16(id, NODEID_FIELD_ACCESS_UDP_PORT, port);
}

// The flag nibble as stored, 0..15; the setter lets only 0 and 1 in.
int sk_nodeid_get_global_ip_flags(const sk_nodeid_t* id, int* flags) {
    uint8_t nibble[1];
    if (flags == nullptr || !get_raw(id, NODEID_FIELD_ACCESS_IP_FLAGS, nibble)) {
        return get_failed(NODEID_FIELD_ACCESS_IP_FLAGS);
    }
    *flags = nibble[0];
    return NODEID_SUCCESS;
}

int sk_nodeid_set_global_ip_flags(sk_nodeid_t* id, int flags) {
    // Only 0 and 1 have a text form; sk_nodeid_b2a refuses any other flag.
    if (flags < 0 || flags > 1) {
        SK_LOG(&log_handle, kLogErr, "global ip flags %d", flags);
        return NODEID_FAILURE;
    }
    const uint8_t nibble[1] = {static_cast<uint8_t>(flags)};
    return set_logged(id, NODEID_FIELD_ACCESS_IP_FLAGS, nibble);
}

int sk_nodeid_get_mediator_ip(const sk_nodeid_t* id, uint32_t* ip) {
    return get_u32(id, NODEID_FIELD_MEDIATOR_IP, ip);
}
int sk_nodeid_set_mediator_ip(sk_nodeid_t* id, uint32_t ip) {
    return set_u32(id, NODEID_FIELD_MEDIATOR_IP, ip);
}
int sk_nodeid_get_mediator_tcp_port(const sk_nodeid_t* id, uint16_t* port) {
    return get_u16(id, NODEID_FIELD_MEDIATOR_TCP_PORT, port);
}
int sk_nodeid_set_mediator_tcp_port(sk_nodeid_t* id, uint16_t port) {
    return set_u16(id, NODEID_FIELD_MEDIATOR_TCP_PORT, port);
}
int sk_nodeid_get_mediator_udp_port(const sk_nodeid_t* id, uint16_t* port) {
    return get_u16(id, NODEID_FIELD_MEDIATOR_UDP_PORT, port);
}
int sk_nodeid_set_mediator_udp_port(sk_nodeid_t* id, uint16_t port) {
    return set_u16(id, NODEID_FIELD_MEDIATOR_UDP_PORT, port);
}
int sk_nodeid_get_netid(const sk_nodeid_t* id, uint16_t* netid) {
    return get_u16(id, kNodeIdFieldNetId, netid);
}
int sk_nodeid_set_netid(sk_nodeid_t* id, uint16_t netid) {
    return set_u16(id, kNodeIdFieldNetId, netid);
}

int sk_nodeid_get_proximity(const sk_nodeid_t* id, sk_nodeid_proximity_t* out) {
    // One locked read of the whole block, so all the parts come from the same state of the own id.
    uint8_t b[L::kProximitySize];
    if (out == nullptr || !get_raw(id, kNodeIdFieldProximity, b)) {
        return get_failed(kNodeIdFieldProximity);
    }
    // Maps an id offset into the local copy of the block by subtracting the block's start.
    auto at = [&](std::size_t offset) { return b + (offset - L::kProximity); };
    std::memcpy(out->country.data(), at(L::kCountry), L::kCountrySize);
    out->prox16a = load16(at(L::kProx16a));
    out->prox32 = load32(at(L::kProx32));
    out->prox16b = load16(at(L::kProx16b));
    std::memcpy(out->isp.data(), at(L::kIsp), L::kIspSize);
    out->longitude = static_cast<int16_t>(load16(at(L::kLongitude)));
    out->latitude = static_cast<int16_t>(load16(at(L::kLatitude)));
    return NODEID_SUCCESS;
}

int sk_nodeid_set_proximity(sk_nodeid_t* id, const sk_nodeid_proximity_t& value) {
    // The whole block is built here and written in one call, so no part of the old block survives.
    uint8_t b[L::kProximitySize];
    auto at = [&](std::size_t offset) { return b + (offset - L::kProximity); };
    std::memcpy(at(L::kCountry), value.country.data(), L::kCountrySize);
    store16(at(L::kProx16a), value.prox16a);
    store32(at(L::kProx32), value.prox32);
    store16(at(L::kProx16b), value.prox16b);
    std::memcpy(at(L::kIsp), value.isp.data(), L::kIspSize);
    store16(at(L::kLongitude), static_cast<uint16_t>(value.longitude));
    store16(at(L::kLatitude), static_cast<uint16_t>(value.latitude));
    return set_logged(id, kNodeIdFieldProximity, b);
}

int sk_nodeid_get_nodetype(const sk_nodeid_t* id) {
    // A null id reads the configured type, not the own id, and so works before sk_nodeid_init;
    // values outside RN..SS give RESERVED.
    if (id == nullptr) {
        std::optional<int> type = configured_type();
        if (!type || *type < NODEID_NODE_TYPE_RN || *type > NODEID_NODE_TYPE_SS) {
            return NODEID_NODE_TYPE_RESERVED;
        }
        return *type;
    }
    int type = id->bytes[L::kTypeAndFlags] >> 4;
    // A stored nibble above SS reads as RESERVED.
    return type > NODEID_NODE_TYPE_SS ? NODEID_NODE_TYPE_RESERVED : type;
}

int sk_nodeid_set_nodetype(sk_nodeid_t* id, int type) {
    // Checked before the write, so a refused type leaves the id unchanged.
    if (type < NODEID_NODE_TYPE_RN || type > NODEID_NODE_TYPE_SS) {
        SK_LOG(&log_handle, kLogErr, "invalid node type %d", type);
        return NODEID_FAILURE;
    }
    const uint8_t nibble[1] = {static_cast<uint8_t>(type)};
    return set_logged(id, NODEID_FIELD_NODETYPE, nibble);
}

int sk_nodeid_get_trustlevel(const sk_nodeid_t* id) {
    return get_nibble_plus_one(id, NODEID_FIELD_TRUSTLEVEL, NODEID_TRUST_LEVEL_INVALID);
}

int sk_nodeid_set_trustlevel(sk_nodeid_t* id, int level) {
    // Out of range is refused before any write, unlike the net measurement setter.
    if (level < 1 || level > kMaxNibbleValue) {
        SK_LOG(&log_handle, kLogErr, "trust level %d out of range.", level);
        return NODEID_FAILURE;
    }
    const uint8_t nibble[1] = {static_cast<uint8_t>(level - 1)};
    return set_logged(id, NODEID_FIELD_TRUSTLEVEL, nibble);
}

int sk_nodeid_get_netmeasurement(const sk_nodeid_t* id) {
    return get_nibble_plus_one(id, NODEID_FIELD_NETMEASUREMENT, NODEID_NET_MEASUREMENT_INVALID);
}

int sk_nodeid_set_netmeasurement(sk_nodeid_t* id, int value) {
    bool in_range = value >= 1 && value <= kMaxNibbleValue;
    if (!in_range) SK_LOG(&log_handle, kLogErr, "net measurement %d out of range.", value);
    // An out-of-range value still writes 16 and returns failure: 0 stores nibble 15, which reads
    // back as 16.
    const uint8_t nibble[1] = {static_cast<uint8_t>(in_range ? value - 1 : kMaxNibbleValue - 1)};
    int result = set_logged(id, NODEID_FIELD_NETMEASUREMENT, nibble);
    return in_range ? result : NODEID_FAILURE;
}

// --- Box id

int sk_nodeid_get_boxid(const sk_nodeid_t* id, sk_boxid_t* out) {
    uint8_t first[L::kBoxIdHalf];
    uint8_t last[L::kBoxIdHalf];
    // One lock for both halves, so they come from the same id.
    if (out == nullptr || !with_id(id, [&](const sk_nodeid_t& n) {
            read_field(n, *field_def(kNodeIdFieldBoxIdFirst), first);
            read_field(n, *field_def(kNodeIdFieldBoxIdLast), last);
            return true;
        })) {
        // A failure is logged under the first half's name, whichever part failed.
        return get_failed(kNodeIdFieldBoxIdFirst);
    }
    std::memcpy(out->bytes, first, L::kBoxIdHalf);
    std::memcpy(out->bytes + L::kBoxIdHalf, last, L::kBoxIdHalf);
    return NODEID_SUCCESS;
}

int sk_nodeid_set_boxid(sk_nodeid_t* id, const sk_boxid_t* boxid) {
    // Both halves are written under one lock, so readers never see a box id mixed from two writes.
    if (boxid == nullptr) return NODEID_FAILURE;
    bool ok = with_mutable_id(id, [&](sk_nodeid_t& n) {
        std::memcpy(n.bytes + L::kBoxIdFirst, boxid->bytes, L::kBoxIdHalf);
        std::memcpy(n.bytes + L::kBoxIdLast, boxid->bytes + L::kBoxIdHalf, L::kBoxIdHalf);
        return true;
    });
    return ok ? NODEID_SUCCESS : NODEID_FAILURE;
}

// XOR of the four 32-bit words; equal box ids hash equal, and swapping two words leaves the hash
// unchanged.
uint32_t sk_boxid_hash(const sk_boxid_t& boxid) {
    return box_word(boxid, 0) ^ box_word(boxid, 1) ^ box_word(boxid, 2) ^ box_word(boxid, 3);
}

// Byte-wise memcmp ordering; only the sign of the result carries meaning.
int sk_boxid_compare(const sk_boxid_t& a, const sk_boxid_t& b) {
    return std::memcmp(a.bytes, b.bytes, BOXID_SIZE);
}

bool sk_boxid_isValid(const sk_boxid_t& boxid) {
    const uint8_t* b = boxid.bytes;
    // A nonzero low nibble in the last byte, as sk_boxid_createIntermediate sets, is valid
    // outright. Otherwise bytes 8..15 must all be zero, bytes 0..7 must not all be zero, and the
    // 16-bit word at byte 0 or byte 6 must be zero; e.g. 12 34 followed by zeros passes through
    // the word at 6.
    if ((b[BOXID_SIZE - 1] & 0x0F) != 0) return true;
    auto all_zero = [](const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] != 0) return false;
        }
        return true;
    };
    bool first_or_fourth_word_zero = load16(b) == 0 || load16(b + 6) == 0;
    return all_zero(b + 8, 8) && !all_zero(b, 8) && first_or_fourth_word_zero;
}

bool sk_boxid_createIntermediate(sk_boxid_t* out) {
    if (out == nullptr) return false;
    sk_boxid_t boxid{};
    // On a random_bytes failure out is left untouched.
    if (!sk::pt::random_bytes(boxid.bytes)) return false;
    uint8_t& last = boxid.bytes[BOXID_SIZE - 1];
    // Keeps the random high nibble and sets the kind, so sk_boxid_isValid accepts the result.
    last = static_cast<uint8_t>((last & 0xF0) | kBoxIdKindIntermediate);
    *out = boxid;
    return true;
}

std::string sk_boxid_toHex(const sk_boxid_t& boxid) { return wireField_hex(boxid.bytes); }

// --- Text form

int sk_nodeid_b2a(const sk_nodeid_t* id, char* text) {
    // text must hold ASCII_NODEID_SIZE + 1 bytes. The id is copied under the lock and formatted
    // from the copy, so the mutex is not held during snprintf.
    if (text == nullptr) return NODEID_FAILURE;
    sk_nodeid_t n{};
    if (!with_id(id, [&](const sk_nodeid_t& src) {
            n = src;
            return true;
        })) {
        return NODEID_FAILURE;
    }
    const uint8_t* b = n.bytes;
    int type = b[L::kTypeAndFlags] >> 4;
    int flags = b[L::kTypeAndFlags] & 0x0F;
    // Checked before kTypeTexts and kFlagTexts are indexed; a flag of 2 stored by a2b ends here.
    if (type > NODEID_NODE_TYPE_SS || flags > 1) return NODEID_FAILURE;

    char longitude[16];
    char latitude[16];
    format_coordinate(longitude, sizeof longitude, static_cast<int16_t>(load16(b + L::kLongitude)),
                      true);
    format_coordinate(latitude, sizeof latitude, static_cast<int16_t>(load16(b + L::kLatitude)),
                      false);
    const uint8_t* box = b + L::kBoxIdFirst;
    const uint8_t* box2 = b + L::kBoxIdLast;
    const uint8_t* acc = b + L::kAccessIp;
    const uint8_t* med = b + L::kMediatorIp;
    const uint8_t* c = b + L::kCountry;
    const uint8_t* isp = b + L::kIsp;

    // Laid out as parse_text reads it: '=' at 2, 21, 72, 78, 81, 115, 143, 161, 170, 187 and 190,
    // the '*' run at 144..160, and 193 characters in all, since every value fits its width given
    // the field sizes and the coordinate range.
    int n_written = std::snprintf(
        text, ASCII_NODEID_SIZE + 1,
        "%02x=%02x%02x%02x:%02x:%02x%02x%02x%02x="
        "%c%c:%05u:%010u:%05u:%c%c%c%c%c:%s:%s="
        "%05u=%s=%s:"
        "%03u.%03u.%03u.%03u:%05u:%05u="
        "%03u.%03u.%03u.%03u:%05u:%05u="
        "*****************="
        "%02x:%05u="
        "%02x%02x%02x%02x%02x%02x%02x%02x="
        "%02d=%02d",
        b[L::kVersion], box[0], box[1], box[2], box[3], box[4], box[5], box[6], box[7],
        printable(c[0]), printable(c[1]), unsigned{load16(b + L::kProx16a)}, load32(b + L::kProx32),
        unsigned{load16(b + L::kProx16b)}, printable(isp[0]), printable(isp[1]), printable(isp[2]),
        printable(isp[3]), printable(isp[4]), longitude, latitude, unsigned{load16(b + L::kNetId)},
        kTypeTexts[type], kFlagTexts[flags], acc[0], acc[1], acc[2], acc[3],
        unsigned{load16(b + L::kAccessTcpPort)}, unsigned{load16(b + L::kAccessUdpPort)}, med[0],
        med[1], med[2], med[3], unsigned{load16(b + L::kMediatorTcpPort)},
        unsigned{load16(b + L::kMediatorUdpPort)}, b[L::kCode],
        unsigned{load16(b + L::kCodeNumber)}, box2[0], box2[1], box2[2], box2[3], box2[4], box2[5],
        box2[6], box2[7], (b[L::kTrustAndMeasurement] >> 4) + 1,
        (b[L::kTrustAndMeasurement] & 0x0F) + 1);
    // Any other count means the format and ASCII_NODEID_SIZE disagree.
    return n_written == ASCII_NODEID_SIZE ? NODEID_SUCCESS : NODEID_FAILURE;
}

int sk_nodeid_a2b(const char* text, sk_nodeid_t* id) {
    // Checks run in order: null text, length, null id, fixed separators, then the field parse; id
    // changes only when all of them pass.
    if (text == nullptr) {
        SK_LOG(&log_handle, kLogWarning, "NULL ascii node id");
        return NODEID_FAILURE;
    }
    // Only the first ASCII_NODEID_SIZE characters matter; never scan further than that.
    std::size_t length = strnlen(text, ASCII_NODEID_SIZE);
    if (length < static_cast<std::size_t>(ASCII_NODEID_SIZE)) {
        // text is shorter than ASCII_NODEID_SIZE here, so %s stops at its terminator.
        SK_LOG(&log_handle, kLogWarning, "ascii node id: %s ,too short, %d long", text,
               static_cast<int>(length));
        return NODEID_FAILURE;
    }
    if (id == nullptr) {
        SK_LOG(&log_handle, kLogWarning, "NULL binary node id");
        return NODEID_FAILURE;
    }
    std::string_view s(text, ASCII_NODEID_SIZE);
    // b2a itself writes '=' at both of these positions.
    bool delimiters_ok = (s[72] == '=' || s[72] == ':') && (s[170] == '=' || s[170] == '0');
    for (std::size_t at : kEqualsAt) delimiters_ok = delimiters_ok && s[at] == '=';
    if (!delimiters_ok) {
        SK_LOG(&log_handle, kLogWarning, "illegal ascii node id (missing delimeter)");
        return NODEID_FAILURE;
    }
    sk_nodeid_t parsed{};
    switch (parse_text(s, &parsed)) {
        case ParseResult::kOk:
            break;
        case ParseResult::kUnknownType:
            return NODEID_FAILURE;  // logged by the parser
        case ParseResult::kBadField:
            SK_LOG(&log_handle, kLogWarning, "illegal ascii node id (malformed field)");
            return NODEID_FAILURE;
    }
    *id = parsed;
    return NODEID_SUCCESS;
}
