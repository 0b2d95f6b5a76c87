#include "media/movie_claims.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "media/mp4_boxes.h"

namespace pm::mp4 {

namespace {

// The sample count of a sample table or run: the 32-bit field after the
// version and flags and `skip` (at most 24) more bytes.
std::optional<std::uint64_t> countField(const ByteSource& file, std::uint64_t payload, std::uint64_t end,
                                        std::size_t skip) {
    unsigned char head[32] = {0};
    const std::size_t n = 4 + skip + 4;
    if (n > sizeof head || end < payload || end - payload < n || !file.read(payload, head, n)) return std::nullopt;
    Fields f(head, 0, n);
    f.skip(4 + skip);
    return f.u(4);
}

// The track number of a track header ("tkhd"), a fragment's track header
// ("tfhd") or a track's defaults for fragments ("trex").
std::optional<std::uint64_t> trackNumber(const ByteSource& file, std::uint64_t payload, std::uint64_t end,
                                         bool trackHeader) {
    unsigned char head[1] = {0};
    if (end < payload || end - payload < 1 || !file.read(payload, head, 1)) return std::nullopt;
    // A track header's version 1 has 64-bit creation and change times before it.
    const std::size_t skip = trackHeader ? (head[0] == 1 ? 16 : 8) : 0;
    return countField(file, payload, end, skip);
}

struct Claims {
    std::uint64_t limit = 0;  // the file's size
    std::uint64_t samples = 0;
    bool trackWithoutHeader = false;
    // A track number of 2^31 or more: FFmpeg's reader takes it for a
    // negative one, and spends seconds on each fragment looking for its track.
    bool trackNumberTooLarge = false;
    bool fit() const { return samples <= limit && !trackWithoutHeader && !trackNumberTooLarge; }
};

// Adds what the boxes in [from, to) claim, walking into those that hold
// sample tables or fragments' runs. A box that runs past what holds it is
// read up to that end, as FFmpeg's reader reads it. Stops once the claims
// do not fit.
void claimsIn(const ByteSource& file, std::uint64_t from, std::uint64_t to, int depth, Claims& claims) {
    std::uint64_t at = from;
    while (to - at >= 8 && claims.fit()) {
        unsigned char head[16];
        if (!file.read(at, head, 8)) break;
        Fields f(head, 0, 8);
        std::uint64_t size = f.u(4);
        const char type[4] = {static_cast<char>(head[4]), static_cast<char>(head[5]), static_cast<char>(head[6]),
                              static_cast<char>(head[7])};
        std::uint64_t header = 8;
        if (size == 1) {
            if (to - at < 16 || !file.read(at + 8, head + 8, 8)) break;
            Fields g(head, 8, 16);
            size = g.u(8);
            header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        if (size < header) break;
        const std::uint64_t end = size > to - at ? to : at + size;
        auto is = [&](const char* fourcc) { return std::equal(type, type + 4, fourcc); };
        const std::uint64_t payload = at + header;
        if (is("stsz") || is("stz2")) {
            claims.samples += countField(file, payload, end, 4).value_or(0);  // after the sample or field size
        } else if (is("trun")) {
            claims.samples += countField(file, payload, end, 0).value_or(0);
        } else if (is("tkhd") || is("tfhd") || is("trex")) {
            if (trackNumber(file, payload, end, is("tkhd")).value_or(0) >= (std::uint64_t{1} << 31))
                claims.trackNumberTooLarge = true;
        } else if (is("trak") && depth < 6) {
            // The track header comes first as a rule; it may come anywhere.
            bool hasHeader = false;
            BoxWalker children(file, payload, end);
            while (const auto child = children.next()) hasHeader = hasHeader || child->is("tkhd");
            if (!hasHeader) claims.trackWithoutHeader = true;
            claimsIn(file, payload, end, depth + 1, claims);
        } else if (depth < 6 &&
                   (is("moov") || is("moof") || is("mvex") || is("mdia") || is("minf") || is("stbl") || is("traf"))) {
            claimsIn(file, payload, end, depth + 1, claims);
        }
        if (end == to) break;
        at = end;
    }
}

}  // namespace

bool claimsFitFile(const std::filesystem::path& path) {
    const FileBytes file(path);
    if (!file.ok()) return true;
    Claims claims;
    claims.limit = file.size();
    claimsIn(file, 0, file.size(), 0, claims);
    return claims.fit();
}

}  // namespace pm::mp4
