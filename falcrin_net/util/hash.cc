#include "falcrin_net/util/hash.h"

#include "falcrin_net/log/util_log.h"

uint32_t hash_string(const char* bytes, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        // Bytes count as signed: 0x80..0xFF add a negative value.
        const auto signed_byte = static_cast<int32_t>(static_cast<int8_t>(bytes[i]));
        h = (h << 4) + static_cast<uint32_t>(signed_byte);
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
