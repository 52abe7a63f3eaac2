#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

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

}  // namespace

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
