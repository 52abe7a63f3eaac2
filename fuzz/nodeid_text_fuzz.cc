// Node ids in their text form come from peers (index and tracking files, alive-list texts), from
// the deployment document (the super server) and from the node id file. Any text must parse into
// a node id or be refused; what parses must print again and parse back to the same 60 bytes.
// The same bytes read as a binary node id (a login, an alive list) must print whenever their type
// and access flags have a text, and parse back to what the text carries of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "falcrin_net/nodeid/nodeid.h"

namespace {

namespace L = sk_nodeid_layout;

bool has_text(const sk_nodeid_t& id) {
    return (id.bytes[L::kTypeAndFlags] >> 4) <= NODEID_NODE_TYPE_SS &&
           (id.bytes[L::kTypeAndFlags] & 0x0F) <= 1;
}

// What the text form carries of a node id: the reserved byte is not written, and characters of
// the country and ISP fields outside 32..127 are written as '*'.
sk_nodeid_t carried(sk_nodeid_t id) {
    id.bytes[L::kReserved] = 0;
    auto mask = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (id.bytes[i] < 32 || id.bytes[i] > 127) id.bytes[i] = '*';
    };
    mask(L::kCountry, L::kCountrySize);
    mask(L::kIsp, L::kIspSize);
    return id;
}

// Prints `id` and parses the text again. REQUIRES: has_text(id).
void check_round_trip(const sk_nodeid_t& id) {
    char text[ASCII_NODEID_SIZE + 1];
    if (sk_nodeid_b2a(&id, text) != NODEID_SUCCESS) std::abort();
    if (std::strlen(text) != static_cast<size_t>(ASCII_NODEID_SIZE)) std::abort();
    sk_nodeid_t back{};
    if (sk_nodeid_a2b(text, &back) != NODEID_SUCCESS || !(back == carried(id))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As text: a terminated copy of exactly the input, so that a read past it is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    sk_nodeid_t parsed{};
    if (sk_nodeid_a2b(text.c_str(), &parsed) == NODEID_SUCCESS) {
        // A flags text other than "NATed" or "unNAT" is kept as 2, which has no text.
        if (has_text(parsed)) check_round_trip(parsed);
        const int trust = sk_nodeid_get_trustlevel(&parsed);
        if (trust < 1 || trust > 16) std::abort();
    }
    // As a binary node id.
    if (size >= static_cast<size_t>(NODEID_SIZE)) {
        sk_nodeid_t id{};
        std::memcpy(id.bytes, data, NODEID_SIZE);
        char out[ASCII_NODEID_SIZE + 1];
        if (has_text(id))
            check_round_trip(id);
        else if (sk_nodeid_b2a(&id, out) == NODEID_SUCCESS)
            std::abort();
    }
    return 0;
}
