#pragma once
// A fast conversion of the X server's 32-bit pixels (B, G, R, unused) to
// 4:2:0 YUV (BT.601, limited range), the screen grabber's one hot loop
// (AVX2 where the processor has it, else SSSE3, else the plain loop), and
// the halving of a screen twice the recording's size on the way.
#include <cstdint>

namespace pm::capture_detail {

// Converts a width x height picture; width and height must be even.
// Chroma is the average of each 2x2 block.
void bgr0ToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride);

// The plain loop (the reference of the fast one, and its fallback).
void bgr0ToI420Reference(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                         std::uint8_t* u, int uStride, std::uint8_t* v, int vStride);

// Halves a width x height picture in each direction: each pixel of the
// (width / 2) x (height / 2) result is the average of a 2x2 block (the
// rounded average of the two rows, then of the two columns); width and
// height must be even.
void halveBgr0(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* dst, int dstStride);
void halveBgr0Reference(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* dst,
                        int dstStride);

// halveBgr0, then bgr0ToI420, in one pass over the picture (a 4K screen
// recorded at 1080p): a (width / 2) x (height / 2) picture out; width and
// height must be multiples of 4.
void bgr0HalfToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                    std::uint8_t* u, int uStride, std::uint8_t* v, int vStride);

}  // namespace pm::capture_detail
