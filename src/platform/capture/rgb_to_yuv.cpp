/*
 * Converts frames of 4-byte pixels in B, G, R, unused order into I420: a full-size Y plane, plus U
 * and V planes at half width and half height. Rows are taken in pairs. Each pair gives two Y rows
 * and one U and V row, with each chroma sample taken from the rounded average of a 2x2 block.
 * bgr0ToI420 checks once for SSSE3 and then runs rowsSsse3 on 16 pixels at a time, handing
 * leftover columns to rowsScalar; otherwise the scalar reference converts every pair.
 */
#include "platform/capture/rgb_to_yuv.h"

#include <cstddef>

#include <immintrin.h>

namespace pm::capture_detail {

namespace {

// Y = (33 R + 64 G + 13 B + 64) / 128 + 16; U, V from 2x2 averages with
// coefficients scaled by 256 (112, -74, -38 and 112, -94, -18).
inline std::uint8_t lumaOf(int b, int g, int r) { return static_cast<std::uint8_t>(((33 * r + 64 * g + 13 * b + 64) >> 7) + 16); }
// Matches the vector path, which saturates the chroma to signed bytes and then adds 128 with byte
// wrap.
inline std::uint8_t clampByte(int x) { return static_cast<std::uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }

// Produces one U and one V from the two pixels at p0 and the two directly below at p1. For
// example, gray with B=G=R=100 gives 112*100-74*100-38*100 = 0, so U = V = 128.
void chromaPair(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* u, std::uint8_t* v) {
    // Rounded averages, as the vector code does (two rows, then two columns).
    const int b0 = (p0[0] + p1[0] + 1) >> 1, b1 = (p0[4] + p1[4] + 1) >> 1;
    const int g0 = (p0[1] + p1[1] + 1) >> 1, g1 = (p0[5] + p1[5] + 1) >> 1;
    const int r0 = (p0[2] + p1[2] + 1) >> 1, r1 = (p0[6] + p1[6] + 1) >> 1;
    const int b = (b0 + b1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, r = (r0 + r1 + 1) >> 1;
    *u = clampByte(((112 * b - 74 * g - 38 * r) >> 8) + 128);
    *v = clampByte(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}

// Works on pairs of columns from `from` up to width. It serves whole rows in the reference path
// and the tail columns left after the SSSE3 loop.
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

// maddubs multiplies each unsigned byte by its signed coefficient and adds neighbours, giving
// 13B+64G and 33R per pixel, which hadd then sums. For white, 110*255 = 28050 fits in int16;
// adding 64 and shifting by 7 gives 219, and adding 16 gives 235, as lumaOf does.
__attribute__((target("ssse3"))) inline __m128i luma16(const std::uint8_t* p, __m128i coeff, __m128i round, __m128i sixteen) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    a = _mm_maddubs_epi16(a, coeff);
    b = _mm_maddubs_epi16(b, coeff);
    c = _mm_maddubs_epi16(c, coeff);
    d = _mm_maddubs_epi16(d, coeff);
    __m128i ab = _mm_hadd_epi16(a, b);  // 8 pixels
    __m128i cd = _mm_hadd_epi16(c, d);
    ab = _mm_srli_epi16(_mm_add_epi16(ab, round), 7);
    cd = _mm_srli_epi16(_mm_add_epi16(cd, round), 7);
    return _mm_add_epi8(_mm_packus_epi16(ab, cd), sixteen);
}

__attribute__((target("ssse3"))) void rowsSsse3(const std::uint8_t* s0, const std::uint8_t* s1, int width,
                                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    // Each group of four coefficients follows the B, G, R, unused byte order, and the unused byte
    // is weighted 0.
    const __m128i yCoeff = _mm_setr_epi8(13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0, 13, 64, 33, 0);
    const __m128i uCoeff = _mm_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
    const __m128i vCoeff = _mm_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
    const __m128i round = _mm_set1_epi16(64);
    const __m128i sixteen = _mm_set1_epi8(16);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    int x = 0;
    // Each step yields 16 Y per row plus 8 U and 8 V. With width 1366, 85 steps cover 1360 pixels
    // and rowsScalar does the last 6.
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
        const __m128 f0 = _mm_castsi128_ps(r0), f1 = _mm_castsi128_ps(r1);
        const __m128 f2 = _mm_castsi128_ps(r2), f3 = _mm_castsi128_ps(r3);
        // Seen as 32-bit lanes, 0x88 takes lanes 0 and 2 of both inputs (the even pixels) and 0xDD
        // takes lanes 1 and 3 (the odd pixels). Averaging the two therefore pairs each pixel with
        // its right neighbour.
        __m128i even01 = _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0x88));
        __m128i odd01 = _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0xDD));
        __m128i even23 = _mm_castps_si128(_mm_shuffle_ps(f2, f3, 0x88));
        __m128i odd23 = _mm_castps_si128(_mm_shuffle_ps(f2, f3, 0xDD));
        __m128i p01 = _mm_avg_epu8(even01, odd01);  // 4 chroma pixels
        __m128i p23 = _mm_avg_epu8(even23, odd23);  // 4 more

        __m128i u01 = _mm_maddubs_epi16(p01, uCoeff);
        __m128i u23 = _mm_maddubs_epi16(p23, uCoeff);
        __m128i v01 = _mm_maddubs_epi16(p01, vCoeff);
        __m128i v23 = _mm_maddubs_epi16(p23, vCoeff);
        __m128i uu = _mm_srai_epi16(_mm_hadd_epi16(u01, u23), 8);
        __m128i vv = _mm_srai_epi16(_mm_hadd_epi16(v01, v23), 8);
        // packs saturates to -128..127, and adding 0x80 with byte wrap maps that range onto
        // 0..255.
        __m128i uv = _mm_add_epi8(_mm_packs_epi16(uu, vv), bias);  // 8 U then 8 V
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(uv, uv));
    }
    rowsScalar(s0, s1, x, width, y0, y1, u, v);
}

bool hasSsse3() {
    // The CPU is queried once on first use, and the static's initialisation is thread-safe.
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

}  // namespace

// Only whole row pairs are converted; with an odd height the last source row gives no output.
void bgr0ToI420Reference(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                         std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
    // Offsets in ptrdiff_t: rows times strides of a large screen exceed int.
    for (std::ptrdiff_t row = 0; row + 1 < height; row += 2) {
        rowsScalar(src + row * srcStride, src + (row + 1) * srcStride, 0, width, y + row * yStride,
                   y + (row + 1) * yStride, u + (row / 2) * uStride, v + (row / 2) * vStride);
    }
}

void bgr0ToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
    // The target attributes let the SSSE3 functions compile without requiring SSSE3 of the whole
    // build, so they must run only after this check passes.
    if (!hasSsse3()) {
        bgr0ToI420Reference(src, srcStride, width, height, y, yStride, u, uStride, v, vStride);
        return;
    }
    for (std::ptrdiff_t row = 0; row + 1 < height; row += 2) {
        rowsSsse3(src + row * srcStride, src + (row + 1) * srcStride, width, y + row * yStride, y + (row + 1) * yStride,
                  u + (row / 2) * uStride, v + (row / 2) * vStride);
    }
}

}  // namespace pm::capture_detail
