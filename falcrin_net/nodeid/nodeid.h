// Node ids: the 60-byte binary record that names a node of the network, its 193-character text
// form, its box id, and the node's own id with the file that keeps it.
//
// Every operation that takes a `const sk_nodeid_t*` or `sk_nodeid_t*` works on the node's own id
// when given nullptr. The own id is one process-wide record behind a mutex: it is set by
// sk_nodeid_init() (or sk_nodeid_set_nodeid()) and until then every operation on it fails.
//
// Results are NODEID_SUCCESS (0) or NODEID_FAILURE (1) unless said otherwise. Named getters and
// setters take and give numbers (addresses, ports, net id) in host byte order; sk_nodeid_get()
// and sk_nodeid_set() copy a field's bytes as they stand (network order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// --- Sizes and results
inline constexpr int NODEID_SIZE = 60;
inline constexpr int ASCII_NODEID_SIZE = 193;  // text form, without its terminator
inline constexpr int BOXID_SIZE = 16;

inline constexpr int NODEID_SUCCESS = 0;
inline constexpr int NODEID_FAILURE = 1;

inline constexpr int NODEID_NODE_TYPE_RN = 0;  // regular node
inline constexpr int NODEID_NODE_TYPE_BS = 1;  // buddy server
inline constexpr int NODEID_NODE_TYPE_SS = 2;  // super server
inline constexpr int NODEID_NODE_TYPE_RESERVED = 3;

// Trust level / net measurement getters when the node id cannot be read.
inline constexpr int NODEID_TRUST_LEVEL_INVALID = -1;
inline constexpr int NODEID_NET_MEASUREMENT_INVALID = -1;

// --- Binary layout (multi-byte numbers in network byte order)
//
//   byte  0       version                         field  1
//         1.. 8   box id, bytes 0-7                      3
//         9..27   proximity                              4 = 5..11
//           9..10   country, 2 characters                  5
//          11..12   proximity number, 16 bits              6
//          13..16   proximity number, 32 bits              7
//          17..18   proximity number, 16 bits              8
//          19..23   ISP, 5 characters                      9
//          24..25   longitude, signed 16 bits             10
//          26..27   latitude, signed 16 bits              11
//        28..29   net id                                12
//        30       high nibble: node type                13
//        30..38   access                                14 = 16..18, without the type nibble
//           30      low nibble: access IP flags           16
//          31..34   access IPv4 address                   15
//          35..36   access TCP port                       17
//          37..38   access UDP port                       18
//        39..46   mediator                              19 = 20..22
//          39..42   mediator IPv4 address                 20
//          43..44   mediator TCP port                     21
//          45..46   mediator UDP port                     22
//        47       reserved, zero
//        48..50   code group                            24 = 25..26
//          48       one-byte code                         25
//          49..50   16-bit number                         26
//        51..58   box id, bytes 8-15                    27
//        59       high nibble: trust level - 1          28
//                 low nibble:  net measurement - 1      29
namespace sk_nodeid_layout {
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kBoxIdFirst = 1;
inline constexpr std::size_t kBoxIdHalf = 8;
inline constexpr std::size_t kProximity = 9;
inline constexpr std::size_t kProximitySize = 19;
inline constexpr std::size_t kCountry = 9;
inline constexpr std::size_t kCountrySize = 2;
inline constexpr std::size_t kProx16a = 11;
inline constexpr std::size_t kProx32 = 13;
inline constexpr std::size_t kProx16b = 17;
inline constexpr std::size_t kIsp = 19;
inline constexpr std::size_t kIspSize = 5;
inline constexpr std::size_t kLongitude = 24;
inline constexpr std::size_t kLatitude = 26;
inline constexpr std::size_t kNetId = 28;
inline constexpr std::size_t kTypeAndFlags = 30;
inline constexpr std::size_t kAccess = 30;
inline constexpr std::size_t kAccessSize = 9;
inline constexpr std::size_t kAccessIp = 31;
inline constexpr std::size_t kAccessTcpPort = 35;
inline constexpr std::size_t kAccessUdpPort = 37;
inline constexpr std::size_t kMediator = 39;
inline constexpr std::size_t kMediatorSize = 8;
inline constexpr std::size_t kMediatorIp = 39;
inline constexpr std::size_t kMediatorTcpPort = 43;
inline constexpr std::size_t kMediatorUdpPort = 45;
inline constexpr std::size_t kReserved = 47;
inline constexpr std::size_t kCodeGroup = 48;
inline constexpr std::size_t kCodeGroupSize = 3;
inline constexpr std::size_t kCode = 48;
inline constexpr std::size_t kCodeNumber = 49;
inline constexpr std::size_t kBoxIdLast = 51;
inline constexpr std::size_t kTrustAndMeasurement = 59;
static_assert(kTrustAndMeasurement + 1 == NODEID_SIZE);
}  // namespace sk_nodeid_layout

// --- Field selectors (the field numbers above)
inline constexpr int NODEID_FIELD_VERSION = 1;
inline constexpr int NODEID_FIELD_PROXIMITY_ISP = 9;
inline constexpr int NODEID_FIELD_PROXIMITY_LONGITUDE = 10;
inline constexpr int NODEID_FIELD_PROXIMITY_LATITUDE = 11;
inline constexpr int NODEID_FIELD_NODETYPE = 13;
inline constexpr int NODEID_FIELD_ACCESS_IP = 15;
inline constexpr int NODEID_FIELD_ACCESS_IP_FLAGS = 16;
inline constexpr int NODEID_FIELD_ACCESS_TCP_PORT = 17;
inline constexpr int NODEID_FIELD_ACCESS_UDP_PORT = 18;
inline constexpr int NODEID_FIELD_MEDIATOR_IP = 20;
inline constexpr int NODEID_FIELD_MEDIATOR_TCP_PORT = 21;
inline constexpr int NODEID_FIELD_MEDIATOR_UDP_PORT = 22;
inline constexpr int NODEID_FIELD_TRUSTLEVEL = 28;
inline constexpr int NODEID_FIELD_NETMEASUREMENT = 29;
// Fields without a name of their own.
inline constexpr int kNodeIdFieldBoxIdFirst = 3;
inline constexpr int kNodeIdFieldProximity = 4;
inline constexpr int kNodeIdFieldCountry = 5;
inline constexpr int kNodeIdFieldProx16a = 6;
inline constexpr int kNodeIdFieldProx32 = 7;
inline constexpr int kNodeIdFieldProx16b = 8;
inline constexpr int kNodeIdFieldNetId = 12;
inline constexpr int kNodeIdFieldAccess = 14;
inline constexpr int kNodeIdFieldMediator = 19;
inline constexpr int kNodeIdFieldCodeGroup = 24;
inline constexpr int kNodeIdFieldCode = 25;
inline constexpr int kNodeIdFieldCodeNumber = 26;
inline constexpr int kNodeIdFieldBoxIdLast = 27;

// --- Types
struct sk_nodeid_t {
    uint8_t bytes[NODEID_SIZE];
    friend bool operator==(const sk_nodeid_t&, const sk_nodeid_t&) = default;
};

// Bytes 1-8 and 51-58 of a node id. The low nibble of the last byte is the box id's kind.
struct sk_boxid_t {
    uint8_t bytes[BOXID_SIZE];
    friend bool operator==(const sk_boxid_t&, const sk_boxid_t&) = default;
};

// Fields 5 to 11. The texts are carried as they stand (not terminated).
struct sk_nodeid_proximity_t {
    std::array<char, 2> country;
    uint16_t prox16a;
    uint32_t prox32;
    uint16_t prox16b;
    std::array<char, 5> isp;
    int16_t longitude;
    int16_t latitude;
};

// --- Set-up
// Sets up the node's own id at start: registers the `sk_nodeid` log handle; reads `nodeType` and
// `netId` of module `sk_nodeid`; builds a fresh id of that type and net id; takes the box id from
// the node id file in the database root (`dbroot` of module `sk_storage`) when the stored id has
// the same type and net id and a valid box id, else creates a random intermediate box id; makes
// the result the own id and writes the file. `*changed` tells whether a stored id was set aside
// because its type, net id or box id did not fit.
// The node program accepts only a regular node; `allow_server_types` also accepts BS and SS.
// NODEID_SUCCESS, or NODEID_FAILURE (logged) when the type is refused or an id cannot be built.
int sk_nodeid_init(bool* changed, bool allow_server_types = false);

// Writes the own id's text form to the node id file (temporary file, fsync, rename).
int sk_nodeid_write();

// Makes a node id: version 1, the type (RN 0, BS 1, SS 2) and net id, access flags 0, access TCP
// port 42042 for servers and 0 for a regular node, access UDP port 42042, code 5 / 4066, trust
// level 2 (BS), 1 (SS) or 12 (RN), net measurement 1, everything else 0. A type outside 0..2 logs
// "invalid node type %d" and fails.
int sk_nodeid_create(sk_nodeid_t* id, int type, int netid);

// --- The own id
// Copies the own id; NODEID_FAILURE before it is set.
int sk_nodeid_get_nodeid(sk_nodeid_t* out);
// Replaces the own id (nullptr: NODEID_FAILURE).
int sk_nodeid_set_nodeid(const sk_nodeid_t* id);
// Back to "no own id": for tests.
void sk_nodeid_forget();

// --- Fields by selector
// Size in bytes of a field as sk_nodeid_get/set copy it (nibble fields: 1); 0 for a selector that
// selects nothing (2, 23, outside 1..29).
std::size_t sk_nodeid_fieldSize(int field);
// Copy the field out of / into the node id. `out` / `value` must hold sk_nodeid_fieldSize(field)
// bytes. Nibble fields take and give one byte holding the nibble; the access field (14) leaves
// the node type nibble alone. An unknown selector logs "!!!impossible!!!" at EMERG.
int sk_nodeid_get(const sk_nodeid_t* id, int field, std::span<uint8_t> out);
int sk_nodeid_set(sk_nodeid_t* id, int field, std::span<const uint8_t> value);

// --- Named fields (a failure logs "sk_nodeid_get(<field>) failed." or "sk_nodeid_set(...)")
int sk_nodeid_get_version(const sk_nodeid_t* id, uint8_t* version);
int sk_nodeid_set_version(sk_nodeid_t* id, uint8_t version);
int sk_nodeid_get_global_ip(const sk_nodeid_t* id, uint32_t* ip);
int sk_nodeid_set_global_ip(sk_nodeid_t* id, uint32_t ip);
int sk_nodeid_get_global_tcp_port(const sk_nodeid_t* id, uint16_t* port);
int sk_nodeid_set_global_tcp_port(sk_nodeid_t* id, uint16_t port);
int sk_nodeid_get_global_udp_port(const sk_nodeid_t* id, uint16_t* port);
int sk_nodeid_set_global_udp_port(sk_nodeid_t* id, uint16_t port);
// Flags: 0 not behind NAT, 1 behind NAT; the setter refuses 2 and more ("global ip flags %d").
int sk_nodeid_get_global_ip_flags(const sk_nodeid_t* id, int* flags);
int sk_nodeid_set_global_ip_flags(sk_nodeid_t* id, int flags);
int sk_nodeid_get_mediator_ip(const sk_nodeid_t* id, uint32_t* ip);
int sk_nodeid_set_mediator_ip(sk_nodeid_t* id, uint32_t ip);
int sk_nodeid_get_mediator_tcp_port(const sk_nodeid_t* id, uint16_t* port);
int sk_nodeid_set_mediator_tcp_port(sk_nodeid_t* id, uint16_t port);
int sk_nodeid_get_mediator_udp_port(const sk_nodeid_t* id, uint16_t* port);
int sk_nodeid_set_mediator_udp_port(sk_nodeid_t* id, uint16_t port);
int sk_nodeid_get_netid(const sk_nodeid_t* id, uint16_t* netid);
int sk_nodeid_set_netid(sk_nodeid_t* id, uint16_t netid);
int sk_nodeid_get_proximity(const sk_nodeid_t* id, sk_nodeid_proximity_t* out);
int sk_nodeid_set_proximity(sk_nodeid_t* id, const sk_nodeid_proximity_t& value);

// Given a node id: its type nibble, values above 2 read as NODEID_NODE_TYPE_RESERVED. Given
// nullptr: the configured type (`nodeType` of module `sk_nodeid`); when it cannot be read,
// "unable to get nodeType, aborting!" at EMERG and NODEID_NODE_TYPE_RESERVED.
int sk_nodeid_get_nodetype(const sk_nodeid_t* id);
// 0..2 only; 3 and more log "invalid node type %d" and fail.
int sk_nodeid_set_nodetype(sk_nodeid_t* id, int type);

// 1..16 (nibble + 1), or NODEID_TRUST_LEVEL_INVALID when the id cannot be read.
int sk_nodeid_get_trustlevel(const sk_nodeid_t* id);
// 1..16 only: other values log "trust level %d out of range.", fail and leave the level as it was.
int sk_nodeid_set_trustlevel(sk_nodeid_t* id, int level);
// 1..16 (nibble + 1), or NODEID_NET_MEASUREMENT_INVALID when the id cannot be read.
int sk_nodeid_get_netmeasurement(const sk_nodeid_t* id);
// 1..16 only: other values log "net measurement %d out of range.", fail and store 16.
int sk_nodeid_set_netmeasurement(sk_nodeid_t* id, int value);

// --- Box id
int sk_nodeid_get_boxid(const sk_nodeid_t* id, sk_boxid_t* out);
int sk_nodeid_set_boxid(sk_nodeid_t* id, const sk_boxid_t* boxid);
// XOR of the four 32-bit words (read in network order).
uint32_t sk_boxid_hash(const sk_boxid_t& boxid);
// <0, 0, >0 as the bytes compare.
int sk_boxid_compare(const sk_boxid_t& a, const sk_boxid_t& b);
// A box id of kind other than 0 is valid; one of kind 0 only when bytes 8-15 are zero, bytes 0-7
// are not all zero and its first or fourth 16-bit word is zero.
bool sk_boxid_isValid(const sk_boxid_t& boxid);
// Four random 32-bit words with the kind nibble set to 3. False when the random source failed.
bool sk_boxid_createIntermediate(sk_boxid_t* out);
// 32 lower-case hex digits.
std::string sk_boxid_toHex(const sk_boxid_t& boxid);

// --- Text form
// Writes the 193-character text form and a terminator. REQUIRES: `text` holds
// ASCII_NODEID_SIZE + 1 bytes. Fails when the type nibble or the access flags are out of range.
int sk_nodeid_b2a(const sk_nodeid_t* id, char* text);
// Parses a text form (its first 193 characters) into `id`, which is written only on success.
// Refuses a null text, a text shorter than 193 characters, a null target, misplaced separators,
// an unknown node type and numbers that do not fit their field (each logged).
int sk_nodeid_a2b(const char* text, sk_nodeid_t* id);
