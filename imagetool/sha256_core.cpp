/*
 * Advances the eight state words over whole 64-byte blocks, by either of two routes that give the
 * same result. Both use the round constants in K and keep the state in plain a to h order between
 * calls, so a caller may change route from one call to the next. Neither pads the message or
 * counts its length, so the last blocks must arrive already padded. On x86, Sha256HasShaExtensions
 * has to be true before Sha256BlocksSha is called, or the processor faults on an unknown
 * instruction.
 */
#include "imagetool/sha256_core.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PLXCE_SHA_EXTENSIONS 1
#endif

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void Sha256BlocksPortable(uint32_t state[8], const uint8_t* pData, size_t nBlocks) {
    for (; nBlocks != 0; --nBlocks, pData += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = BigEndian32(pData + 4 * i);
        // Each word needs only words already made: w[16] comes from w[0], w[1], w[9] and w[14].
        // The sums wrap modulo 2^32, as the standard wants.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters from here on: each variable is copied before it is overwritten,
            // and e takes the old d before d takes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef PLXCE_SHA_EXTENSIONS

bool Sha256HasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Tested now because the query of leaf 7 overwrites c.
    const bool fSse41 = (c & (1u << 19)) != 0, fSsse3 = (c & (1u << 9)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return fSse41 && fSsse3 && (b & (1u << 29)) != 0;
}

// Four rounds at a time: the state as ABEF and CDGH, the message words in
// groups of four, each group past the first four made from the four before
// it (sha256msg1 gives the sigma-0 terms, sha256msg2 the sigma-1 ones).
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksSha(uint32_t state[8], const uint8_t* pData,
                                                                 size_t nBlocks) {
    // Reverses the bytes within each 32-bit word, as the message is big-endian and the lanes are
    // little-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The letters at the line ends name the lanes from the highest to the lowest.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);     // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                                        // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                                             // CDGH
    for (; nBlocks != 0; --nBlocks, pData += 64) {
        const __m128i abefSaved = state0, cdghSaved = state1;
        __m128i m[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pData + 16 * g)), byteSwap);
            } else {
                // m is a ring of the last 16 words. At g = 4 this adds w[0..3], the sigma-0 terms
                // of w[1..4] and, through the 4-byte shift, w[9..12]; the result replaces w[0..3],
                // which no later group needs.
                const __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]),
                                                  _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4));
                m[g % 4] = _mm_sha256msg2_epu32(sum, m[(g + 3) % 4]);
            }
            __m128i msg = _mm_add_epi32(m[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * g])));
            // Two rounds, using the low two lanes of msg. The result is the new ABEF and the old
            // ABEF serves as the new CDGH, so the two variables swap roles here and swap back in
            // the second call, after the shuffle has brought down the upper two words.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abefSaved);
        state1 = _mm_add_epi32(state1, cdghSaved);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

bool Sha256HasShaExtensions() { return false; }
// Keeps the function callable on other processors, with the same digest.
void Sha256BlocksSha(uint32_t state[8], const uint8_t* pData, size_t nBlocks) {
    Sha256BlocksPortable(state, pData, nBlocks);
}

#endif
