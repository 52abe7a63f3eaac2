// AES-256 in ECB mode on the CPU's own AES instructions, for BlockCipher (session_crypto.h).
//
// Whole buffers go through VAES on 512-bit registers (four blocks per instruction, sixteen blocks
// per loop turn); what is left goes through 128-bit AES-NI. Only CPUs with VAES and AVX-512 take
// this path: elsewhere BlockCipher stays with OpenSSL. The code is compiled for those
// instructions function by function, so the rest of the build and the binary run on any x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sk::fw::aes {

inline constexpr size_t kKeySize = 32;
inline constexpr int kRounds = 14;

// The expanded key of both directions: 15 round keys each, the decryption ones in the order the
// decryption rounds use them (already passed through InvMixColumns for the middle rounds).
struct alignas(64) RoundKeys {
    uint8_t enc[kRounds + 1][16];
    uint8_t dec[kRounds + 1][16];
};

// True when this CPU (and its operating system) offers VAES on 512-bit registers and AES-NI.
bool wide_aes_available();

// REQUIRES: wide_aes_available(). Fills `out` from the 32-byte key.
void expand_key(const uint8_t* key, RoundKeys* out);

// REQUIRES: wide_aes_available(). `blocks` 16-byte blocks from `in` to `out`; the two are either
// the same address or do not overlap. No alignment is needed.
void encrypt_blocks(const RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
void decrypt_blocks(const RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);

// REQUIRES: wide_aes_available(). The frame chaining inside the cipher's pass. Encrypts the
// block `lead` as it is, then the bytes of `in` (the last block zero-padded) each XORed with
// the plaintext block before it, `lead` before the first: out_0 = E(lead),
// out_{i+1} = E(in_i ^ in_{i-1}). Writes 16 + 16 * ceil(bytes / 16) bytes; `in` and `out` do
// not overlap.
void encrypt_chained(const RoundKeys& keys, const uint8_t* lead, const uint8_t* in, size_t bytes,
                     uint8_t* out);
// The inverse running XOR: out_i = D(in_i) ^ out_{i-1}, with the 16 bytes at `chain` before the
// first; `chain` receives the last plaintext block. `in` and `out` are the same address or do
// not overlap.
void decrypt_chained(const RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks,
                     uint8_t* chain);

}  // namespace sk::fw::aes
