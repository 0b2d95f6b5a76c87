/*
 * Measures how much of a fragmented MPEG-4 file can be played, reading box headers only.
 * measureFragmentedMovie() walks the top-level boxes and reads each moov or moof payload into
 * memory. readMoov() fills a map of tracks, keyed by track id, with timescale, kind and trex
 * defaults. readMoof() then moves each track's end time over the samples whose bytes lie wholly
 * inside the file. A moof counts only after a moov has been seen, because its samples need the
 * moov's tracks, and the track ends become seconds at the end.
 */
#include "media/fragmented_movie.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media/mp4_boxes.h"

namespace pm {

namespace {

using mp4::Box;
using mp4::BoxWalker;
using mp4::Fields;

// Per-track state built by readMoov() and advanced by readMoof(); a track whose timescale is 0 is
// never measured.
struct Track {
    std::uint32_t timescale = 0;
    bool video = false;
    bool audio = false;
    // Defaults from the track's trex box, used by each fragment unless its tfhd overrides them.
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
    std::uint64_t end = 0;  // in the track's timescale
    bool cut = false;       // a sample was found incomplete: later ones do not count
};

// Reads file bytes [from, to) into `out`, resized to fit; `to` must not be below `from`, since the
// size is their difference. False when the read fails.
bool readRange(const mp4::ByteSource& file, std::uint64_t from, std::uint64_t to, std::vector<unsigned char>& out) {
    out.resize(static_cast<std::size_t>(to - from));
    return file.read(from, out.data(), out.size());
}

// Fields of the box's payload in `b`.
Fields fieldsOf(const std::vector<unsigned char>& b, const Box& box) {
    // `box.start` and `box.end` are taken as offsets within `b`, so the box must come from a
    // walker over these same bytes.
    return Fields(b.data(), static_cast<std::size_t>(box.start), static_cast<std::size_t>(box.end));
}

// Walks a moov payload. Each trak contributes its id from tkhd, and its timescale and handler from
// mdia. Each trex in mvex contributes a default sample duration and size.
void readMoov(const std::vector<unsigned char>& b, std::map<std::uint32_t, Track>& tracks) {
    const mp4::MemoryBytes bytes(b.data(), b.size());
    BoxWalker moov(bytes);
    while (const auto box = moov.next()) {
        if (box->is("trak")) {
            BoxWalker trak(bytes, *box);
            std::uint32_t id = 0;
            Track track;
            while (const auto t = trak.next()) {
                if (t->is("tkhd")) {
                    Fields r = fieldsOf(b, *t);
                    const auto version = r.u(1);
                    r.skip(3);
                    // Version 1 carries 64-bit creation and modification times, version 0 32-bit
                    // ones; the track id follows them.
                    r.skip(version == 1 ? 16 : 8);
                    id = static_cast<std::uint32_t>(r.u(4));
                } else if (t->is("mdia")) {
                    BoxWalker mdia(bytes, *t);
                    while (const auto m = mdia.next()) {
                        Fields r = fieldsOf(b, *m);
                        if (m->is("mdhd")) {
                            const auto version = r.u(1);
                            r.skip(3);
                            // Same layout as tkhd: the two times come before the timescale.
                            r.skip(version == 1 ? 16 : 8);
                            track.timescale = static_cast<std::uint32_t>(r.u(4));
                        } else if (m->is("hdlr")) {
                            // Passes version, flags and pre_defined to reach the handler type.
                            r.skip(8);
                            const auto handler = r.u(4);
                            track.video = handler == 0x76696465;  // 'vide'
                            track.audio = handler == 0x736f756e;  // 'soun'
                        }
                    }
                }
            }
            // Tracks lacking an id or a timescale are not recorded, so their fragments are skipped
            // later.
            if (id != 0 && track.timescale != 0) tracks[id] = track;
        } else if (box->is("mvex")) {
            BoxWalker mvex(bytes, *box);
            while (const auto x = mvex.next()) {
                if (x->is("trex")) {
                    Fields r = fieldsOf(b, *x);
                    // The trex layout is version and flags, track id, default sample description
                    // index (skipped below), then default duration and size.
                    r.skip(4);
                    const auto id = static_cast<std::uint32_t>(r.u(4));
                    r.skip(4);
                    const auto duration = static_cast<std::uint32_t>(r.u(4));
                    const auto size = static_cast<std::uint32_t>(r.u(4));
                    // Defaults are stored only when every field lay inside the box.
                    if (r.ok()) {
                        tracks[id].defaultDuration = duration;  // the track may come later
                        tracks[id].defaultSize = size;
                    }
                }
            }
        }
    }
}

// Adds the whole samples of one fragment to the tracks. `moofAt` is the
// fragment's offset in the file, `fileSize` how much of the file exists.
void readMoof(const std::vector<unsigned char>& b, std::uint64_t moofAt, std::uint64_t fileSize,
              std::map<std::uint32_t, Track>& tracks) {
    // Each traf is handled on its own: base offset, defaults, decode time and data position below
    // start afresh for it.
    const mp4::MemoryBytes bytes(b.data(), b.size());
    BoxWalker moof(bytes);
    while (const auto traf = moof.next()) {
        if (!traf->is("traf")) continue;
        BoxWalker tr(bytes, *traf);
        Track* track = nullptr;
        // Without an explicit base data offset in tfhd, data offsets count from the start of this
        // moof.
        std::uint64_t base = moofAt;
        std::uint32_t defDuration = 0, defSize = 0;
        std::uint64_t decodeTime = 0;
        bool haveDecodeTime = false;
        std::uint64_t dataPos = 0;
        bool firstRun = true;
        while (const auto box = tr.next()) {
            Fields r = fieldsOf(b, *box);
            if (box->is("tfhd")) {
                r.skip(1);
                const auto flags = r.u(3);
                const auto id = static_cast<std::uint32_t>(r.u(4));
                auto it = tracks.find(id);
                // A traf whose id is unknown or has no timescale leaves `track` null, and its
                // truns are skipped.
                track = it != tracks.end() && it->second.timescale ? &it->second : nullptr;
                if (track) {
                    defDuration = track->defaultDuration;
                    defSize = track->defaultSize;
                }
                // tfhd flag 0x01 carries a 64-bit base data offset, 0x02 a sample description
                // index (skipped), 0x08 a default duration and 0x10 a default size, in that order.
                if (flags & 0x01) base = r.u(8);
                if (flags & 0x02) r.skip(4);
                if (flags & 0x08) defDuration = static_cast<std::uint32_t>(r.u(4));
                if (flags & 0x10) defSize = static_cast<std::uint32_t>(r.u(4));
            } else if (box->is("tfdt")) {
                const auto version = r.u(1);
                r.skip(3);
                // tfdt gives the decode time of the traf's first sample; without it the first run
                // continues from the track's current end.
                decodeTime = r.u(version == 1 ? 8 : 4);
                haveDecodeTime = r.ok();
            } else if (box->is("trun") && track) {
                r.skip(1);
                const auto flags = r.u(3);
                const auto count = r.u(4);
                if (flags & 0x01) {
                    // The data offset is signed and relative to `base`; without it the first run
                    // starts at `base` and later runs follow on from where the previous one ended.
                    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.u(4)));
                    dataPos = base + offset;
                } else if (firstRun) {
                    dataPos = base;
                }
                firstRun = false;
                // 0x04 is the first-sample-flags field, not needed for timing.
                if (flags & 0x04) r.skip(4);
                if (!haveDecodeTime) decodeTime = track->end;
                if (!(flags & 0xf00)) {
                    // No field per sample: every sample has the default
                    // duration and size, so the count is not walked through
                    // (it may be anything up to 2^32 - 1).
                    std::uint64_t whole = count;
                    // E.g. fileSize 1000, dataPos 600, defSize 100, count 6: min(6, 400 / 100) = 4
                    // whole samples, so end moves to decodeTime + 4 * defDuration, and since 4 < 6
                    // the track is marked cut. A zero default size counts every sample as whole.
                    if (defSize > 0) whole = dataPos <= fileSize ? std::min(count, (fileSize - dataPos) / defSize) : 0;
                    // Once cut, a track's end never advances again, even over later whole runs.
                    if (track->cut) whole = 0;
                    if (whole > 0) track->end = std::max(track->end, decodeTime + whole * defDuration);
                    if (whole < count) track->cut = true;
                    // Position and time still advance by the full count so that a following run in
                    // this traf starts in the right place.
                    dataPos += count * defSize;
                    decodeTime += count * defDuration;
                }
                // Otherwise each sample takes at least four bytes of the run:
                // the count is bounded by the box's size.
                for (std::uint64_t i = 0; (flags & 0xf00) && i < count && r.ok(); ++i) {
                    // 0x100 flags a per-sample duration, 0x200 a size, 0x400 sample flags and
                    // 0x800 a composition offset; the last two are skipped.
                    const std::uint32_t duration = (flags & 0x100) ? static_cast<std::uint32_t>(r.u(4)) : defDuration;
                    const std::uint32_t size = (flags & 0x200) ? static_cast<std::uint32_t>(r.u(4)) : defSize;
                    if (flags & 0x400) r.skip(4);
                    if (flags & 0x800) r.skip(4);
                    if (!r.ok()) break;
                    // Written as a subtraction so that a huge size cannot wrap past fileSize and
                    // pass.
                    const bool whole = dataPos <= fileSize && size <= fileSize - dataPos;
                    if (whole && !track->cut) {
                        track->end = std::max(track->end, decodeTime + duration);
                    } else {
                        track->cut = true;
                    }
                    dataPos += size;
                    decodeTime += duration;
                }
                // Later runs in this traf take their start time from `decodeTime` as accumulated
                // here, not from the track's end.
                haveDecodeTime = true;
            }
        }
    }
}

}  // namespace

// None for an unreadable file, for no moov, for no moof after it, or when no track is video or
// audio.
std::optional<PlayableMovieLength> measureFragmentedMovie(const std::filesystem::path& path) {
    const mp4::FileBytes file(path);
    if (!file.ok()) return std::nullopt;
    const auto fileSize = file.size();
    // The fragments' headers, read ahead at once where the movie lists them.
    mp4::readAheadFragmentHeaders(file.fd(), fileSize);
    std::map<std::uint32_t, Track> tracks;
    bool haveMoov = false;
    PlayableMovieLength result;
    constexpr std::uint64_t kMaxHeader = 64u << 20;  // a movie or fragment header larger than this is not ours
    std::vector<unsigned char> bytes;
    BoxWalker top(file);
    std::optional<Box> box;
    while ((box = top.next())) {
        if (!box->is("moov") && !box->is("moof")) continue;
        // Stopping here still measures the fragments read so far, and leaves `box` set, so the
        // cut-off check below does not fire.
        if (box->payloadSize() > kMaxHeader || !readRange(file, box->start, box->end, bytes)) break;
        if (box->is("moov")) {
            readMoov(bytes, tracks);
            haveMoov = true;
        } else if (haveMoov) {
            // `box->at` is the moof's own offset in the file, from which trun data offsets count
            // by default.
            readMoof(bytes, box->at, fileSize, tracks);
            ++result.fragments;
        }
    }
    // The file ends inside a box: a fragment (or the header) cut off.
    if (!box && top.why() == mp4::WalkEnd::cutOff) result.truncated = true;
    if (!haveMoov || result.fragments == 0) return std::nullopt;
    for (const auto& [id, t] : tracks) {
        // A track that lost a sample to the file's end marks the whole result truncated.
        if (t.cut) result.truncated = true;
    }
    double video = -1, audio = -1;
    for (const auto& [id, t] : tracks) {
        if (!t.timescale) continue;
        // E.g. a track with timescale 90000 and end 900000 gives 10 seconds.
        const double end = static_cast<double>(t.end) / t.timescale;
        if (t.video) video = std::max(video, end);
        if (t.audio) audio = std::max(audio, end);
        if (t.video || t.audio) result.longest = std::max(result.longest, end);
    }
    // Picture length wins over sound; -1 marks no track of that kind, so a zero-length video track
    // still counts as video.
    if (video >= 0) {
        result.seconds = video;
    } else if (audio >= 0) {
        result.seconds = audio;
    } else {
        return std::nullopt;
    }
    return result;
}

}  // namespace pm
