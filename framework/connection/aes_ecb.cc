#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "framework/connection/aes_ecb_internal.h"

namespace sk::fw::aes {

namespace {

// --- Key schedule (AES-NI)

__attribute__((target("aes"))) inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("aes"))) inline void store(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One word-wise running XOR of the previous round key of the same parity, plus the assist word
// broadcast to all four lanes.
__attribute__((target("aes"))) inline __m128i expand_step(__m128i prev, __m128i assist) {
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    return _mm_xor_si128(prev, assist);
}

// Even round keys take SubWord(RotWord(w)) ^ rcon of the last word; odd ones SubWord(w) alone.
template <int Rcon>
__attribute__((target("aes"))) inline __m128i even_key(__m128i two_back, __m128i one_back) {
    return expand_step(two_back,
                       _mm_shuffle_epi32(_mm_aeskeygenassist_si128(one_back, Rcon), 0xFF));
}
__attribute__((target("aes"))) inline __m128i odd_key(__m128i two_back, __m128i one_back) {
    return expand_step(two_back, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(one_back, 0), 0xAA));
}

// --- Bulk rounds (VAES on 512-bit registers, AES-NI for the last few blocks)

// Sixteen blocks per turn in four independent registers: enough instructions in flight to cover
// the AES units' latency, while the 15 round keys and the data still fit in registers.
constexpr size_t kLanes = 4;
constexpr size_t kWideBlocks = 4;

template <bool Enc>
__attribute__((target("vaes,avx512f,aes"))) inline __m512i round512(__m512i x, __m512i k) {
    return Enc ? _mm512_aesenc_epi128(x, k) : _mm512_aesdec_epi128(x, k);
}
template <bool Enc>
__attribute__((target("vaes,avx512f,aes"))) inline __m512i last512(__m512i x, __m512i k) {
    return Enc ? _mm512_aesenclast_epi128(x, k) : _mm512_aesdeclast_epi128(x, k);
}
template <bool Enc>
__attribute__((target("aes"))) inline __m128i round128(__m128i x, __m128i k) {
    return Enc ? _mm_aesenc_si128(x, k) : _mm_aesdec_si128(x, k);
}
template <bool Enc>
__attribute__((target("aes"))) inline __m128i last128(__m128i x, __m128i k) {
    return Enc ? _mm_aesenclast_si128(x, k) : _mm_aesdeclast_si128(x, k);
}

template <bool Enc>
__attribute__((target("vaes,avx512f,aes"))) void run_blocks(const uint8_t (*rk)[16],
                                                            const uint8_t* in, uint8_t* out,
                                                            size_t blocks) {
    // The masked form: GCC 12's unmasked broadcast trips its own uninitialised-value warning.
    __m512i k[kRounds + 1];
    for (int r = 0; r <= kRounds; ++r) k[r] = _mm512_maskz_broadcast_i32x4(0xFFFF, load(rk[r]));

    // Every turn loads all its input before it stores, so in place is safe.
    for (; blocks >= kLanes * kWideBlocks; blocks -= kLanes * kWideBlocks) {
        __m512i x[kLanes];
        for (size_t i = 0; i < kLanes; ++i)
            x[i] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * i), k[0]);
#pragma GCC unroll 13
        for (int r = 1; r < kRounds; ++r)
            for (size_t i = 0; i < kLanes; ++i) x[i] = round512<Enc>(x[i], k[r]);
        for (size_t i = 0; i < kLanes; ++i)
            _mm512_storeu_si512(out + 64 * i, last512<Enc>(x[i], k[kRounds]));
        in += 64 * kLanes;
        out += 64 * kLanes;
    }
    for (; blocks >= kWideBlocks; blocks -= kWideBlocks) {
        __m512i x = _mm512_xor_si512(_mm512_loadu_si512(in), k[0]);
        for (int r = 1; r < kRounds; ++r) x = round512<Enc>(x, k[r]);
        _mm512_storeu_si512(out, last512<Enc>(x, k[kRounds]));
        in += 64;
        out += 64;
    }
    for (; blocks > 0; --blocks) {
        __m128i x = _mm_xor_si128(load(in), load(rk[0]));
        for (int r = 1; r < kRounds; ++r) x = round128<Enc>(x, load(rk[r]));
        store(out, last128<Enc>(x, load(rk[kRounds])));
        in += 16;
        out += 16;
    }
}

// The rounds over the first N of four registers, interleaved as in run_blocks.
template <bool Enc, size_t N = kLanes>
__attribute__((target("vaes,avx512f,aes"))) inline void rounds(const __m512i* k, __m512i* x) {
    for (size_t i = 0; i < N; ++i) x[i] = _mm512_xor_si512(x[i], k[0]);
#pragma GCC unroll 13
    for (int r = 1; r < kRounds; ++r)
        for (size_t i = 0; i < N; ++i) x[i] = round512<Enc>(x[i], k[r]);
    for (size_t i = 0; i < N; ++i) x[i] = last512<Enc>(x[i], k[kRounds]);
}
template <bool Enc>
__attribute__((target("vaes,avx512f,aes"))) inline void rounds_n(const __m512i* k, __m512i* x,
                                                                 size_t n) {
    switch (n) {
        case 1:
            return rounds<Enc, 1>(k, x);
        case 2:
            return rounds<Enc, 2>(k, x);
        case 3:
            return rounds<Enc, 3>(k, x);
        default:
            return rounds<Enc, 4>(k, x);
    }
}

__attribute__((target("vaes,avx512f,aes"))) inline void broadcast_keys(const uint8_t (*rk)[16],
                                                                       __m512i* k) {
    for (int r = 0; r <= kRounds; ++r) k[r] = _mm512_maskz_broadcast_i32x4(0xFFFF, load(rk[r]));
}

// The four blocks in front of each block of `cur`: lane 3 of `before`, then lanes 0..2 of `cur`.
__attribute__((target("vaes,avx512f,aes"))) inline __m512i shifted(__m512i cur, __m512i before) {
    return _mm512_maskz_alignr_epi64(0xFF, cur, before, 6);
}

// Running XOR across the four blocks of `x`, continued from lane 3 of `before`.
__attribute__((target("vaes,avx512f,aes"))) inline __m512i running_xor(__m512i x, __m512i before) {
    const __m512i zero = _mm512_setzero_si512();
    x = _mm512_xor_si512(x, _mm512_maskz_alignr_epi64(0xFF, x, zero, 6));
    x = _mm512_xor_si512(x, _mm512_maskz_alignr_epi64(0xFF, x, zero, 4));
    return _mm512_xor_si512(x, _mm512_maskz_shuffle_i64x2(0xFF, before, before, 0xFF));
}

// Mask of the 64-bit lanes of the first `blocks` blocks of a register.
inline __mmask8 lanes_of(size_t blocks) { return static_cast<__mmask8>((1u << (2 * blocks)) - 1); }

}  // namespace

__attribute__((target("vaes,avx512f,aes"))) void encrypt_chained(const RoundKeys& keys,
                                                                 const uint8_t* lead,
                                                                 const uint8_t* in, size_t bytes,
                                                                 uint8_t* out) {
    __m512i k[kRounds + 1];
    broadcast_keys(keys.enc, k);

    // The lead block alone on the narrow unit; its rounds overlap the wide ones below.
    const __m128i lead_block = load(lead);
    {
        __m128i x = _mm_xor_si128(lead_block, load(keys.enc[0]));
        for (int r = 1; r < kRounds; ++r) x = _mm_aesenc_si128(x, load(keys.enc[r]));
        store(out, _mm_aesenclast_si128(x, load(keys.enc[kRounds])));
    }
    out += 16;

    __m512i before = _mm512_maskz_broadcast_i32x4(0xFFFF, lead_block);
    for (; bytes >= 64 * kLanes; bytes -= 64 * kLanes) {
        __m512i x[kLanes];
        __m512i c[kLanes];
        for (size_t i = 0; i < kLanes; ++i) c[i] = _mm512_loadu_si512(in + 64 * i);
        x[0] = _mm512_xor_si512(c[0], shifted(c[0], before));
        for (size_t i = 1; i < kLanes; ++i) x[i] = _mm512_xor_si512(c[i], shifted(c[i], c[i - 1]));
        before = c[kLanes - 1];
        rounds<true>(k, x);
        for (size_t i = 0; i < kLanes; ++i) _mm512_storeu_si512(out + 64 * i, x[i]);
        in += 64 * kLanes;
        out += 64 * kLanes;
    }
    // Up to 15 full blocks and a partial one are left: at most four registers, the last ones
    // loaded by lane and the partial block through a zero-padded copy.
    if (bytes == 0) return;
    alignas(64) uint8_t tail[64] = {};
    const size_t full = bytes / 16;
    const size_t regs = (bytes + 63) / 64;
    __m512i c[kLanes] = {};
    for (size_t i = 0; i < regs; ++i) {
        const size_t blocks = std::min<size_t>(full - std::min(full, 4 * i), 4);
        c[i] = _mm512_maskz_loadu_epi64(lanes_of(blocks), in + 64 * i);
    }
    if (const size_t rem = bytes % 16; rem != 0) {
        const size_t lane = full % 4;
        std::memcpy(tail + 16 * lane, in + 16 * full, rem);
        c[full / 4] =
            _mm512_mask_loadu_epi64(c[full / 4], static_cast<__mmask8>(3u << (2 * lane)), tail);
    }
    __m512i x[kLanes];
    x[0] = _mm512_xor_si512(c[0], shifted(c[0], before));
    for (size_t i = 1; i < kLanes; ++i) x[i] = _mm512_xor_si512(c[i], shifted(c[i], c[i - 1]));
    rounds_n<true>(k, x, regs);
    const size_t blocks = (bytes + 15) / 16;
    for (size_t i = 0; i < regs; ++i)
        _mm512_mask_storeu_epi64(out + 64 * i, lanes_of(std::min<size_t>(blocks - 4 * i, 4)), x[i]);
    OPENSSL_cleanse(tail, sizeof tail);
}

__attribute__((target("vaes,avx512f,aes"))) void decrypt_chained(const RoundKeys& keys,
                                                                 const uint8_t* in, uint8_t* out,
                                                                 size_t blocks, uint8_t* chain) {
    __m512i k[kRounds + 1];
    broadcast_keys(keys.dec, k);
    __m512i before = _mm512_maskz_broadcast_i32x4(0xFFFF, load(chain));
    // Every turn loads all its input before it stores, so in place is safe.
    while (blocks > 0) {
        const size_t n = std::min(blocks, 4 * kLanes);
        const size_t regs = (n + 3) / 4;
        __m512i x[kLanes];
        if (n == 4 * kLanes) {
            for (size_t i = 0; i < kLanes; ++i) x[i] = _mm512_loadu_si512(in + 64 * i);
        } else {
            for (size_t i = 0; i < kLanes; ++i)
                x[i] = i < regs ? _mm512_maskz_loadu_epi64(lanes_of(std::min<size_t>(n - 4 * i, 4)),
                                                           in + 64 * i)
                                : _mm512_setzero_si512();
        }
        rounds_n<false>(k, x, regs);
        x[0] = running_xor(x[0], before);
        for (size_t i = 1; i < kLanes; ++i) x[i] = running_xor(x[i], x[i - 1]);
        if (n == 4 * kLanes) {
            for (size_t i = 0; i < kLanes; ++i) _mm512_storeu_si512(out + 64 * i, x[i]);
            before = x[kLanes - 1];
        } else {
            for (size_t i = 0; i < regs; ++i)
                _mm512_mask_storeu_epi64(out + 64 * i, lanes_of(std::min<size_t>(n - 4 * i, 4)),
                                         x[i]);
            // The last plaintext block sits in lane (n - 1) % 4 of register (n - 1) / 4.
            const long long lane = static_cast<long long>((n - 1) % 4);
            const __m512i pick = _mm512_set_epi64(2 * lane + 1, 2 * lane, 2 * lane + 1, 2 * lane,
                                                  2 * lane + 1, 2 * lane, 2 * lane + 1, 2 * lane);
            before = _mm512_maskz_permutexvar_epi64(0xFF, pick, x[(n - 1) / 4]);
        }
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
    store(chain, _mm512_maskz_extracti32x4_epi32(0xF, before, 3));
}

bool wide_aes_available() {
    // Read from CPUID directly: not every compiler's feature builtin knows VAES. The operating
    // system must also save the AVX-512 state (XCR0: SSE, AVX, opmask and both ZMM halves).
    static const bool available = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_max(0, nullptr) < 7) return false;
        __cpuid(1, a, b, c, d);
        const bool aes = (c & bit_AES) != 0;
        if (!aes || (c & bit_OSXSAVE) == 0) return false;
        unsigned xcr0_lo = 0, xcr0_hi = 0;
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        constexpr unsigned kAvx512State = 0xE6;
        if ((xcr0_lo & kAvx512State) != kAvx512State) return false;
        __cpuid_count(7, 0, a, b, c, d);
        return (b & bit_AVX512F) != 0 && (c & bit_VAES) != 0;
    }();
    return available;
}

__attribute__((target("aes"))) void expand_key(const uint8_t* key, RoundKeys* out) {
    __m128i k[kRounds + 1];
    k[0] = load(key);
    k[1] = load(key + 16);
    k[2] = even_key<0x01>(k[0], k[1]);
    k[3] = odd_key(k[1], k[2]);
    k[4] = even_key<0x02>(k[2], k[3]);
    k[5] = odd_key(k[3], k[4]);
    k[6] = even_key<0x04>(k[4], k[5]);
    k[7] = odd_key(k[5], k[6]);
    k[8] = even_key<0x08>(k[6], k[7]);
    k[9] = odd_key(k[7], k[8]);
    k[10] = even_key<0x10>(k[8], k[9]);
    k[11] = odd_key(k[9], k[10]);
    k[12] = even_key<0x20>(k[10], k[11]);
    k[13] = odd_key(k[11], k[12]);
    k[14] = even_key<0x40>(k[12], k[13]);

    for (int r = 0; r <= kRounds; ++r) store(out->enc[r], k[r]);
    // The equivalent inverse cipher: reversed order, InvMixColumns on the middle round keys.
    store(out->dec[0], k[kRounds]);
    for (int r = 1; r < kRounds; ++r) store(out->dec[r], _mm_aesimc_si128(k[kRounds - r]));
    store(out->dec[kRounds], k[0]);
    OPENSSL_cleanse(k, sizeof k);
}

void encrypt_blocks(const RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    run_blocks<true>(keys.enc, in, out, blocks);
}
void decrypt_blocks(const RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    run_blocks<false>(keys.dec, in, out, blocks);
}

}  // namespace sk::fw::aes
