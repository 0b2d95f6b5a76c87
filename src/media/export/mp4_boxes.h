/*
 * Boxes appends big-endian integers, four-character tags and raw bytes to one growing vector, and
 * sizes each box after the fact: open writes a zero size and returns its offset, and close patches
 * in the byte count written since. Boxes nest by pairing each open with a later close in reverse
 * order. Runs collapses consecutive equal values into (count, value) pairs and writes them as one
 * full box. toMovie and fits32 bring times into the millisecond movie timescale and check that
 * values fit 32-bit fields.
 */
#pragma once
// Big-endian writing of MPEG-4 boxes, shared by the parts of Mp4Writer
// (mp4_writer.cpp, mp4_movie.cpp). Internal to media/export.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "media/ffmpeg_util.h"

namespace pm::media_export::mp4 {

// Ticks per second of movie-level durations; toMovie converts into it.
constexpr std::uint32_t kMovieTimescale = 1000;

// Big-endian box writing into a byte vector.
class Boxes {
public:
    std::vector<std::uint8_t> d;
    void u8(std::uint32_t v) { d.push_back(static_cast<std::uint8_t>(v)); }
    // Each wider writer splits into halves, high first: u16(0x1234) pushes 0x12 then 0x34.
    void u16(std::uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(std::uint32_t v) {
        u8(v >> 16);
        u16(v & 0xffff);
    }
    void u32(std::uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void tag(const char* fourcc) { d.insert(d.end(), fourcc, fourcc + 4); }
    void bytes(const std::uint8_t* p, size_t n) { d.insert(d.end(), p, p + n); }
    void zeros(size_t n) { d.insert(d.end(), n, 0); }
    // The returned offset must go to close once the box's contents are written; a box with 12
    // bytes of payload gets size 20, counting its 8-byte header.
    size_t open(const char* type) {
        const size_t at = d.size();
        u32(0);
        tag(type);
        return at;
    }
    // The version byte and 24-bit flags follow the header and count toward the size close writes.
    size_t openFull(const char* type, int version, std::uint32_t flags) {
        const size_t at = open(type);
        u8(static_cast<std::uint32_t>(version));
        u24(flags);
        return at;
    }
    void close(size_t at) {
        const auto n = static_cast<std::uint32_t>(d.size() - at);
        for (int i = 0; i < 4; ++i) d[at + static_cast<size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    }
    // An MPEG-4 descriptor's tag and length (the four-byte form).
    void descriptor(std::uint8_t tagByte, std::uint32_t length) {
        u8(tagByte);
        u8(0x80 | ((length >> 21) & 0x7f));
        u8(0x80 | ((length >> 14) & 0x7f));
        u8(0x80 | ((length >> 7) & 0x7f));
        u8(length & 0x7f);
    }
    // The identity transform: 1.0 as 16.16 fixed point, with the last entry 1.0 as 2.30.
    void matrix() {
        const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (std::uint32_t v : m) u32(v);
    }
};

// A table of (count, value) runs of equal values (decoding steps, showing
// offsets), fed one value at a time.
class Runs {
public:
    void add(std::int64_t v) {
        // Values are clamped into the 32-bit field, so a negative offset is written as 0.
        const auto value = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
        // Only adjacent values merge: adding 5, 5, 3, 5 gives (2,5), (1,3), (1,5).
        if (!runs_.empty() && runs_.back().second == value)
            ++runs_.back().first;
        else
            runs_.emplace_back(1, value);
    }
    // With no values added, the box holds an entry count of 0.
    void write(Boxes& b, const char* type) const {
        const size_t box = b.openFull(type, 0, 0);
        b.u32(static_cast<std::uint32_t>(runs_.size()));
        for (const auto& [n, v] : runs_) {
            b.u32(n);
            b.u32(v);
        }
        b.close(box);
    }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
};

// Rounds to the nearest millisecond: 90000 ticks at 1/90000 give 1000.
inline std::int64_t toMovie(std::int64_t v, AVRational tb) {
    return av_rescale_q(v, tb, AVRational{1, kMovieTimescale});
}

inline bool fits32(std::int64_t v) { return v >= 0 && v <= UINT32_MAX; }

}  // namespace pm::media_export::mp4
