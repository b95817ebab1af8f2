// CRC-32 by carry-less multiplication: the data is folded 64 bytes at a time into four
// 128-bit remainders, these into one, and that is reduced to 32 bits (Barrett).
// Bit i of a 128-bit lane is the coefficient of x^i; the bytes are swapped on load so
// that the first byte of the data holds the highest powers, as the CRC is not reflected.
#include "crc32.h"

#if defined(__PCLMUL__) && defined(__SSE4_1__)

#include <immintrin.h>

namespace {

constexpr uint64_t kPolynomialFull = 0x104C11DB7;  // with its x^32 term

// x^n mod P.
constexpr uint64_t XPowModP(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; ++i)
        r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    return r;
}

// floor(x^64 / P), 33 bits.
constexpr uint64_t BarrettMu() {
    uint64_t r = 0;
    uint64_t q = 0;
    for (int bit = 64; bit >= 0; --bit) {
        r = (r << 1) | (bit == 64 ? 1 : 0);
        q <<= 1;
        if (r & (uint64_t{1} << 32)) {
            r ^= kPolynomialFull;
            q |= 1;
        }
    }
    return q;
}

constexpr uint64_t kFold512Hi = XPowModP(512 + 64);
constexpr uint64_t kFold512Lo = XPowModP(512);
constexpr uint64_t kFold128Hi = XPowModP(128 + 64);
constexpr uint64_t kFold128Lo = XPowModP(128);
constexpr uint64_t kX96 = XPowModP(96);
constexpr uint64_t kX64 = XPowModP(64);
constexpr uint64_t kMu = BarrettMu();

static_assert(kMu == 0x104D101DF);

inline __m128i Load(const uint8_t* p) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// x * x^(distance) mod P, not fully reduced; k holds (x^(distance+64), x^distance) mod P.
inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// x * x^32 mod P: the CRC state after the bytes folded into x.
inline uint32_t Reduce(__m128i x) {
    const __m128i k = _mm_set_epi64x(static_cast<int64_t>(kX64), static_cast<int64_t>(kX96));
    // High 64 bits times x^96, low 64 bits shifted up by 32: 96 bits.
    __m128i t =
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x01), _mm_slli_si128(_mm_move_epi64(x), 4));
    // Bits 64..95 times x^64, plus bits 0..63: 64 bits.
    const __m128i u =
        _mm_xor_si128(_mm_clmulepi64_si128(_mm_srli_si128(t, 8), k, 0x10), _mm_move_epi64(t));
    // Barrett: q = floor(floor(u / x^32) * mu / x^32); remainder = u + q * P.
    const __m128i b =
        _mm_set_epi64x(static_cast<int64_t>(kPolynomialFull), static_cast<int64_t>(kMu));
    const __m128i t1 = _mm_clmulepi64_si128(_mm_srli_epi64(u, 32), b, 0x00);
    const __m128i t2 = _mm_clmulepi64_si128(_mm_srli_epi64(t1, 32), b, 0x10);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(u, t2)));
}

}  // namespace

uint32_t Crc32Folding(uint32_t crc, const uint8_t* data, size_t length) {
    if (length < 64)
        return Crc32Sliced(crc, data, length);
    const __m128i k512 =
        _mm_set_epi64x(static_cast<int64_t>(kFold512Hi), static_cast<int64_t>(kFold512Lo));
    const __m128i k128 =
        _mm_set_epi64x(static_cast<int64_t>(kFold128Hi), static_cast<int64_t>(kFold128Lo));

    // The running CRC joins the first 32 bits of the data.
    __m128i x0 = _mm_xor_si128(Load(data), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load(data + 16);
    __m128i x2 = Load(data + 32);
    __m128i x3 = Load(data + 48);
    data += 64;
    length -= 64;
    while (length >= 64) {
        x0 = _mm_xor_si128(Fold(x0, k512), Load(data));
        x1 = _mm_xor_si128(Fold(x1, k512), Load(data + 16));
        x2 = _mm_xor_si128(Fold(x2, k512), Load(data + 32));
        x3 = _mm_xor_si128(Fold(x3, k512), Load(data + 48));
        data += 64;
        length -= 64;
    }
    __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
    while (length >= 16) {
        x = _mm_xor_si128(Fold(x, k128), Load(data));
        data += 16;
        length -= 16;
    }
    return Crc32Sliced(Reduce(x), data, length);
}

#else

// Built without carry-less multiplication: never chosen (Crc32FoldingAvailable), and
// still correct if called.
uint32_t Crc32Folding(uint32_t crc, const uint8_t* data, size_t length) {
    return Crc32Sliced(crc, data, length);
}

#endif
