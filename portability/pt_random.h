// The cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace sk::pt {

// Fills `out` from the system CSPRNG; false when the source failed (the bytes are then unusable).
bool random_bytes(std::span<uint8_t> out);
uint32_t random_u32();

}  // namespace sk::pt
