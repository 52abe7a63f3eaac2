#include "falcrin_net/util/hash.h"

#include "falcrin_net/log/util_log.h"

uint32_t hash_string(const char* bytes, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        // Bytes count as signed: 0x80..0xFF add a negative value, the byte sign-extended to 32
        // bits. The sign extension is part of the hash's format: its values are stored and sent.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const uint32_t extended = byte >= 0x80 ? 0xFFFFFF00u | byte : byte;
        h = (h << 4) + extended;
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) h = h ^ (g >> 24) ^ g;
    }
    return h;
}

namespace sk::hash_detail {

void log_growth(uint32_t buckets) {
    sk_log_info* li = sk_util_log();
    if (sk_log_wouldLog(li, kLogDebug)) {
        sk_log("S_recreateHashTable", li, kLogDebug, __FILE__, __LINE__,
               "Increasing hash table to %d buckets", static_cast<int>(buckets));
    }
}

}  // namespace sk::hash_detail
