/*
 * Draws bytes from OpenSSL's RAND_bytes, which takes an int length, so larger requests are
 * refused.
 */
#include "portability/pt_random.h"

#include <openssl/rand.h>

#include <climits>

namespace sk::pt {

bool random_bytes(std::span<uint8_t> out) {
    if (out.empty()) return true;
    if (out.size() > INT_MAX) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

uint32_t random_u32() {
    uint32_t v = 0;
    random_bytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    return v;
}

}  // namespace sk::pt
