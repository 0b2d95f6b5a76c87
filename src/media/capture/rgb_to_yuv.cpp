/*
 * The X server's 32-bit B, G, R, unused pixels are converted to planar 4:2:0 YUV and, where
 * needed, halved 2x2 first. Each row kernel takes a pair of source rows and writes two luma rows
 * and one row each of U and V; the AVX2 kernel does 32 pixels a step and hands the rest of a row
 * to the SSSE3 kernel, which does 16 and hands the rest to the scalar loop, so one row can pass
 * through all three. All three use the same integer steps and rounding, so they give the same
 * bytes as the reference. The public functions pick a kernel from processor checks cached on first
 * use, and bgr0HalfToI420 chains halving and conversion through a two-row buffer.
 */
#include "media/capture/rgb_to_yuv.h"

#include <cstddef>
#include <vector>

#include <immintrin.h>

namespace pm::capture_detail {

namespace {

// Y = (33 R + 64 G + 13 B + 64) / 128 + 16; U, V from 2x2 averages with
// coefficients scaled by 256 (112, -74, -38 and 112, -94, -18).
inline std::uint8_t lumaOf(int b, int g, int r) {
    // The largest sum, (33 + 64 + 13) * 255 = 28050, becomes 219 after the add and shift, so white
    // gives 235 and black gives 16.
    return static_cast<std::uint8_t>(((33 * r + 64 * g + 13 * b + 64) >> 7) + 16);
}
inline std::uint8_t clampByte(int x) { return static_cast<std::uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }

// p0 and p1 point at the same two pixels in two rows; the four values are averaged to one U and
// one V.
void chromaPair(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* u, std::uint8_t* v) {
    // Rounded averages, as the vector code does (two rows, then two columns).
    const int b0 = (p0[0] + p1[0] + 1) >> 1, b1 = (p0[4] + p1[4] + 1) >> 1;
    const int g0 = (p0[1] + p1[1] + 1) >> 1, g1 = (p0[5] + p1[5] + 1) >> 1;
    const int r0 = (p0[2] + p1[2] + 1) >> 1, r1 = (p0[6] + p1[6] + 1) >> 1;
    // The second rounding works on values that were already rounded, matching _mm_avg_epu8 in the
    // vector kernels; the right shift of a negative sum rounds down, as _mm_srai_epi16 does.
    const int b = (b0 + b1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, r = (r0 + r1 + 1) >> 1;
    *u = clampByte(((112 * b - 74 * g - 38 * r) >> 8) + 128);
    *v = clampByte(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}

// from lets a vector kernel hand over the rest of a row; x steps by two and writes x + 1, so width
// - from must be even.
void rowsScalar(const std::uint8_t* s0, const std::uint8_t* s1, int from, int width, std::uint8_t* y0, std::uint8_t* y1,
                std::uint8_t* u, std::uint8_t* v) {
    for (int x = from; x < width; x += 2) {
        const std::uint8_t* a = s0 + std::ptrdiff_t{x} * 4;
        const std::uint8_t* b = s1 + std::ptrdiff_t{x} * 4;
        y0[x] = lumaOf(a[0], a[1], a[2]);
        y0[x + 1] = lumaOf(a[4], a[5], a[6]);
        y1[x] = lumaOf(b[0], b[1], b[2]);
        y1[x + 1] = lumaOf(b[4], b[5], b[6]);
        chromaPair(a, b, u + x / 2, v + x / 2);
    }
}

// Loads 64 bytes, which are 16 pixels, from one row.
__attribute__((target("ssse3"))) inline __m128i luma16(const std::uint8_t* p, __m128i coeff, __m128i round,
                                                       __m128i sixteen) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    // maddubs multiplies the unsigned pixel bytes by the signed coefficients and adds neighbouring
    // products, giving 13 B + 64 G and 33 R + 0 per pixel; the most it reaches is 19635, below the
    // 16-bit limit at which it would saturate.
    a = _mm_maddubs_epi16(a, coeff);
    b = _mm_maddubs_epi16(b, coeff);
    c = _mm_maddubs_epi16(c, coeff);
    d = _mm_maddubs_epi16(d, coeff);
    // The horizontal add joins each pixel's two partial sums into its full luma sum.
    __m128i ab = _mm_hadd_epi16(a, b);  // 8 pixels
    __m128i cd = _mm_hadd_epi16(c, d);
    // A logical shift is enough because every sum is positive.
    ab = _mm_srli_epi16(_mm_add_epi16(ab, round), 7);
    cd = _mm_srli_epi16(_mm_add_epi16(cd, round), 7);
    // packus saturates to bytes, and since no value exceeds 219 the byte add of 16 cannot wrap.
    return _mm_add_epi8(_mm_packus_epi16(ab, cd), sixteen);
}

__attribute__((target("ssse3"))) void rowsSsse3(const std::uint8_t* s0, const std::uint8_t* s1, int width,
                                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    // Coefficients in memory order B, G, R, unused, the fourth byte weighted 0.
    const __m128i yCoeff = _mm_setr_epi8(13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0);
    // 112 is the largest coefficient and still fits a signed byte, as maddubs needs for its second
    // operand.
    const __m128i uCoeff = _mm_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
    const __m128i vCoeff = _mm_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
    const __m128i round = _mm_set1_epi16(64);
    const __m128i sixteen = _mm_set1_epi8(16);
    // Adding 0x80 byte-wise after a signed pack maps -128..127 onto 0..255: -112 becomes 16 and
    // 111 becomes 239.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    int x = 0;
    // A step takes 16 pixels from each row and writes 16 luma bytes per row and 8 each of U and V.
    for (; x + 16 <= width; x += 16) {
        const std::uint8_t* a = s0 + std::ptrdiff_t{x} * 4;
        const std::uint8_t* b = s1 + std::ptrdiff_t{x} * 4;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(a, yCoeff, round, sixteen));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(b, yCoeff, round, sixteen));

        // 2x2 averages: rows first, then neighbouring pixels.
        __m128i r0 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
        __m128i r1 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)));
        __m128i r2 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32)));
        __m128i r3 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 48)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48)));
        // The casts only reinterpret bits so that _mm_shuffle_ps can pick whole 32-bit pixels.
        const __m128 f0 = _mm_castsi128_ps(r0), f1 = _mm_castsi128_ps(r1);
        const __m128 f2 = _mm_castsi128_ps(r2), f3 = _mm_castsi128_ps(r3);
        // 0x88 takes pixels 0 and 2 of each register and 0xDD takes pixels 1 and 3, so averaging
        // even with odd gives the horizontal half of each 2x2 block.
        __m128i even01 = _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0x88));
        __m128i odd01 = _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0xDD));
        __m128i even23 = _mm_castps_si128(_mm_shuffle_ps(f2, f3, 0x88));
        __m128i odd23 = _mm_castps_si128(_mm_shuffle_ps(f2, f3, 0xDD));
        __m128i p01 = _mm_avg_epu8(even01, odd01);  // 4 chroma pixels
        __m128i p23 = _mm_avg_epu8(even23, odd23);  // 4 more

        // U and V use the same averaged pixels, so the 2x2 blocks are computed once for both.
        __m128i u01 = _mm_maddubs_epi16(p01, uCoeff);
        __m128i u23 = _mm_maddubs_epi16(p23, uCoeff);
        __m128i v01 = _mm_maddubs_epi16(p01, vCoeff);
        __m128i v23 = _mm_maddubs_epi16(p23, vCoeff);
        // After the horizontal add each 16-bit lane holds a full chroma sum; the arithmetic shift
        // keeps the sign, giving -112 to 111.
        __m128i uu = _mm_srai_epi16(_mm_hadd_epi16(u01, u23), 8);
        __m128i vv = _mm_srai_epi16(_mm_hadd_epi16(v01, v23), 8);
        // packs saturates to signed bytes, which cannot clip here since every value lies within
        // -112 to 111.
        __m128i uv = _mm_add_epi8(_mm_packs_epi16(uu, vv), bias);  // 8 U then 8 V
        // The low eight bytes are U; the high eight are moved down for V, and each store writes
        // exactly 8 bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(uv, uv));
    }
    // Finishes the row from x with the scalar loop.
    rowsScalar(s0, s1, x, width, y0, y1, u, v);
}

// Unaligned, so rows and offsets need no 32-byte alignment.
__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The luma of 32 pixels.
__attribute__((target("avx2"))) inline __m256i luma32(const std::uint8_t* p, __m256i coeff, __m256i round,
                                                      __m256i sixteen, __m256i order) {
    const __m256i a = _mm256_maddubs_epi16(load32(p), coeff);       // pixels 0-7
    const __m256i b = _mm256_maddubs_epi16(load32(p + 32), coeff);  // 8-15
    const __m256i c = _mm256_maddubs_epi16(load32(p + 64), coeff);  // 16-23
    const __m256i d = _mm256_maddubs_epi16(load32(p + 96), coeff);  // 24-31
    // Within halves: ab = 0-3, 8-11 | 4-7, 12-15; cd = 16-19, 24-27 | 20-23, 28-31.
    const __m256i ab = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(a, b), round), 7);
    const __m256i cd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(c, d), round), 7);
    // Packed: 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31; `order` puts the groups of four back.
    const __m256i packed = _mm256_add_epi8(_mm256_packus_epi16(ab, cd), sixteen);
    return _mm256_permutevar8x32_epi32(packed, order);
}

// 32 pixels a step in 256-bit registers: the same arithmetic as rowsSsse3,
// element for element, so the results are the same; only the order of the
// lanes differs (AVX2 adds and packs within each 128-bit half), which the
// permutes undo. What is left of a row goes through rowsSsse3.
__attribute__((target("avx2"))) void rowsAvx2(const std::uint8_t* s0, const std::uint8_t* s1, int width,
                                              std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    // Each 128-bit half repeats the SSSE3 coefficients because AVX2's maddubs and hadd work within
    // each half.
    const __m256i yCoeff = _mm256_setr_epi8(13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0,  //
                                            13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0);
    const __m256i uCoeff = _mm256_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0,  //
                                            112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
    const __m256i vCoeff = _mm256_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0,  //
                                            -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
    const __m256i round = _mm256_set1_epi16(64);
    const __m256i sixteen = _mm256_set1_epi8(16);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    // Groups of four pixels back in order after hadd and pack (see luma32).
    const __m256i lumaOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    // Each step reads 128 bytes from each row, which are 32 pixels, and writes 32 luma bytes per
    // row and 16 each of U and V.
    for (; x + 32 <= width; x += 32) {
        const std::uint8_t* a = s0 + std::ptrdiff_t{x} * 4;
        const std::uint8_t* b = s1 + std::ptrdiff_t{x} * 4;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(a, yCoeff, round, sixteen, lumaOrder));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(b, yCoeff, round, sixteen, lumaOrder));

        // 2x2 averages: rows first, then neighbouring pixels.
        const __m256 f0 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a), load32(b)));
        // Each register holds 8 pixels per row, averaged with the row below.
        const __m256 f1 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a + 32), load32(b + 32)));
        const __m256 f2 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a + 64), load32(b + 64)));
        const __m256 f3 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a + 96), load32(b + 96)));
        // Chroma pixels (c0 of pixels 0 and 1, ...), by halves: p01 = c0, c1,
        // c4, c5 | c2, c3, c6, c7; p23 = c8, c9, c12, c13 | c10, c11, c14, c15.
        const __m256i p01 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0x88)),
                                            _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0xDD)));
        // Same pattern as p01, for source pixels 16 to 31.
        const __m256i p23 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0x88)),
                                            _mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0xDD)));
        // Same arithmetic as rowsSsse3, so each lane holds a chroma sum shifted to -112 to 111.
        const __m256i uu = _mm256_srai_epi16(
            _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, uCoeff), _mm256_maddubs_epi16(p23, uCoeff)), 8);
        const __m256i vv = _mm256_srai_epi16(
            _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, vCoeff), _mm256_maddubs_epi16(p23, vCoeff)), 8);
        // Low half: U of c0 c1, c4 c5, c8 c9, c12 c13, then V of the same; high
        // half: the same of c2 c3, c6 c7, c10 c11, c14 c15. Pairs interleaved
        // from both halves put them in order.
        const __m256i uv = _mm256_packs_epi16(uu, vv);
        // The halves are split so that 128-bit unpacks can interleave across them, which
        // _mm256_unpack would not.
        const __m128i lo = _mm256_castsi256_si128(uv), hi = _mm256_extracti128_si256(uv, 1);
        // Each 16-bit pair holds two chroma values, so interleaving pairs from lo and hi gives c0
        // c1 c2 c3 ... c15 in order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_add_epi8(_mm_unpacklo_epi16(lo, hi), bias));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_add_epi8(_mm_unpackhi_epi16(lo, hi), bias));
    }
    // All pointers move on to the first unconverted pixel; chroma moves by x / 2 because each
    // chroma value covers two columns.
    rowsSsse3(s0 + std::ptrdiff_t{x} * 4, s1 + std::ptrdiff_t{x} * 4, width - x, y0 + x, y1 + x, u + x / 2, v + x / 2);
}

// --- Halving ---

inline std::uint8_t average4(const std::uint8_t* a, const std::uint8_t* b) {
    // As the vector code does: the rows first, then the columns.
    const int left = (a[0] + b[0] + 1) >> 1, right = (a[4] + b[4] + 1) >> 1;
    // Rounding twice can give a result one above the exact rounded mean: rows 1, 0 and 0, 0 give
    // left 1 and right 0, then 1, where (1 + 0 + 0 + 0 + 2) / 4 is 0.
    return static_cast<std::uint8_t>((left + right + 1) >> 1);
}

// Each output pixel reads 8 bytes, two source pixels, from each row; all four channels are
// averaged, the unused byte included.
void halveRowScalar(const std::uint8_t* s0, const std::uint8_t* s1, int from, int halfWidth, std::uint8_t* dst) {
    for (int x = from; x < halfWidth; ++x) {
        const std::uint8_t* a = s0 + std::ptrdiff_t{x} * 8;
        const std::uint8_t* b = s1 + std::ptrdiff_t{x} * 8;
        std::uint8_t* d = dst + std::ptrdiff_t{x} * 4;
        for (int c = 0; c < 4; ++c) d[c] = average4(a + c, b + c);
    }
}

// Four pixels out of two rows of eight.
__attribute__((target("ssse3"))) void halveRowSsse3(const std::uint8_t* s0, const std::uint8_t* s1, int halfWidth,
                                                    std::uint8_t* dst) {
    int x = 0;
    // A step reads 32 bytes, eight pixels, from each row and writes four pixels.
    for (; x + 4 <= halfWidth; x += 4) {
        const std::uint8_t* a = s0 + std::ptrdiff_t{x} * 8;
        const std::uint8_t* b = s1 + std::ptrdiff_t{x} * 8;
        const __m128 r0 = _mm_castsi128_ps(_mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
        const __m128 r1 = _mm_castsi128_ps(_mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16))));
        // Picking even and odd 32-bit pixels pairs each pixel with its right neighbour, as in the
        // chroma code.
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(r0, r1, 0x88));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(r0, r1, 0xDD));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::ptrdiff_t{x} * 4), _mm_avg_epu8(even, odd));
    }
    // The scalar loop takes the rest from x, on the same unoffset pointers.
    halveRowScalar(s0, s1, x, halfWidth, dst);
}

// Sixteen pixels out of two rows of 32.
__attribute__((target("avx2"))) void halveRowAvx2(const std::uint8_t* s0, const std::uint8_t* s1, int halfWidth,
                                                  std::uint8_t* dst) {
    int x = 0;
    // A step reads 128 bytes, 32 pixels, from each row and writes 16 pixels.
    for (; x + 16 <= halfWidth; x += 16) {
        const std::uint8_t* a = s0 + std::ptrdiff_t{x} * 8;
        const std::uint8_t* b = s1 + std::ptrdiff_t{x} * 8;
        const __m256 f0 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a), load32(b)));
        const __m256 f1 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a + 32), load32(b + 32)));
        const __m256 f2 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a + 64), load32(b + 64)));
        const __m256 f3 = _mm256_castsi256_ps(_mm256_avg_epu8(load32(a + 96), load32(b + 96)));
        // By halves: pixels 0, 1, 4, 5 | 2, 3, 6, 7 of the eight out of f0
        // and f1; the permute puts the pairs in order.
        const __m256i p01 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0x88)),
                                            _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0xDD)));
        const __m256i p23 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0x88)),
                                            _mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0xDD)));
        std::uint8_t* d = dst + std::ptrdiff_t{x} * 4;
        // 0xD8 orders the 64-bit quarters as 0, 2, 1, 3; p01's quarters hold pixels 0-1, 4-5, 2-3
        // and 6-7, so the output comes out 0 to 7.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute4x64_epi64(p01, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_permute4x64_epi64(p23, 0xD8));
    }
    // The SSSE3 kernel gets the rest of the row, with source pointers moved 8 bytes and the
    // destination 4 bytes per output pixel done.
    halveRowSsse3(s0 + std::ptrdiff_t{x} * 8, s1 + std::ptrdiff_t{x} * 8, halfWidth - x, dst + std::ptrdiff_t{x} * 4);
}

bool hasSsse3() {
    // A function-local static is set on the first call only, also when several threads make that
    // call at once, so the processor is asked once.
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

bool hasAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace

// Rows are taken in pairs, and if height is odd the last row is never read.
void bgr0ToI420Reference(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                         std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
    // Offsets in ptrdiff_t: rows times strides of a large screen exceed int.
    for (std::ptrdiff_t row = 0; row + 1 < height; row += 2) {
        // Each pair of source rows gives luma rows row and row + 1 and chroma row row / 2.
        rowsScalar(src + row * srcStride, src + (row + 1) * srcStride, 0, width, y + row * yStride,
                   y + (row + 1) * yStride, u + (row / 2) * uStride, v + (row / 2) * vStride);
    }
}

void bgr0ToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
    // Without SSSE3 the whole picture goes through the plain loop.
    if (!hasSsse3()) {
        bgr0ToI420Reference(src, srcStride, width, height, y, yStride, u, uStride, v, vStride);
        return;
    }
    // Chosen once per call, not per row; the AVX2 kernel calls the SSSE3 one for its remainder, so
    // it is picked only after SSSE3 was found.
    const auto rows = hasAvx2() ? rowsAvx2 : rowsSsse3;
    for (std::ptrdiff_t row = 0; row + 1 < height; row += 2) {
        rows(src + row * srcStride, src + (row + 1) * srcStride, width, y + row * yStride, y + (row + 1) * yStride,
             u + (row / 2) * uStride, v + (row / 2) * vStride);
    }
}

void halveBgr0Reference(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* dst,
                        int dstStride) {
    for (std::ptrdiff_t row = 0; row + 1 < height; row += 2) {
        // width / 2 output pixels per row pair; an odd last row is skipped, and an odd last column
        // is skipped because width / 2 rounds down.
        halveRowScalar(src + row * srcStride, src + (row + 1) * srcStride, 0, width / 2, dst + (row / 2) * dstStride);
    }
}

namespace {

using HalveRow = void (*)(const std::uint8_t*, const std::uint8_t*, int, std::uint8_t*);

HalveRow halveRow() {
    // A lambda without captures converts to a plain function pointer, letting the scalar path fit
    // the HalveRow type despite its extra from argument.
    if (!hasSsse3())
        return [](const std::uint8_t* s0, const std::uint8_t* s1, int halfWidth, std::uint8_t* dst) {
            halveRowScalar(s0, s1, 0, halfWidth, dst);
        };
    return hasAvx2() ? halveRowAvx2 : halveRowSsse3;
}

}  // namespace

void halveBgr0(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* dst, int dstStride) {
    const HalveRow halve = halveRow();
    for (std::ptrdiff_t row = 0; row + 1 < height; row += 2) {
        // Source rows row and row + 1 become output row row / 2.
        halve(src + row * srcStride, src + (row + 1) * srcStride, width / 2, dst + (row / 2) * dstStride);
    }
}

// Example: a 3840 x 2160 screen gives a 1920 x 1080 picture, with a 15360-byte row buffer.
void bgr0HalfToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                    std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
    // width is a multiple of 4, so halfWidth is even, as the row kernels need.
    const int halfWidth = width / 2;
    // Two halved rows at a time, in a buffer small enough to stay in the
    // cache between the halving and the conversion.
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(halfWidth) * 8);
    // h0 and h1 are the two halved rows that the converter treats as one row pair.
    std::uint8_t* h0 = rows.data();
    std::uint8_t* h1 = rows.data() + static_cast<std::ptrdiff_t>(halfWidth) * 4;
    const HalveRow halve = halveRow();
    // nullptr means there is no SSSE3 and the scalar loop converts below.
    const auto convert = !hasSsse3() ? nullptr : hasAvx2() ? rowsAvx2 : rowsSsse3;
    // Each step takes four source rows, halves them into two rows, and converts those to two luma
    // rows and one chroma row.
    for (std::ptrdiff_t row = 0; row + 3 < height; row += 4) {
        const std::uint8_t* s = src + row * srcStride;
        halve(s, s + srcStride, halfWidth, h0);
        // The product is done in ptrdiff_t so that it cannot overflow int.
        halve(s + 2 * std::ptrdiff_t{srcStride}, s + 3 * std::ptrdiff_t{srcStride}, halfWidth, h1);
        // Halved row index; example: source row 8 gives luma rows 4 and 5 and chroma row 2.
        const std::ptrdiff_t out = row / 2;
        if (convert) {
            convert(h0, h1, halfWidth, y + out * yStride, y + (out + 1) * yStride, u + (out / 2) * uStride,
                    v + (out / 2) * vStride);
        } else {
            // Without SSSE3 the scalar loop converts the whole buffered pair.
            rowsScalar(h0, h1, 0, halfWidth, y + out * yStride, y + (out + 1) * yStride, u + (out / 2) * uStride,
                       v + (out / 2) * vStride);
        }
    }
}

}  // namespace pm::capture_detail
