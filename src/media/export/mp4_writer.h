#pragma once
// The stream copy's output: an MPEG-4 movie of one H.264 track (length-
// prefixed, its avcC as extradata) and at most one AAC track, written here
// rather than by FFmpeg's muxer for one reason: the media data goes out in the
// order it is handed over, not in the order it plays. A cut point's
// re-encoded pictures take their place in their track when it is reserved,
// and their bytes are written later, when they are handed over (see
// write_queue.h for when), so the copy need not wait for them. The index
// (each sample's place, size and times) is written last: into the room left
// for it at the front, moving the media data along when that room is short,
// or after the media data when no room was left. Used by one thread at a
// time; not thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

class Mp4Writer {
public:
    Mp4Writer() = default;
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;
    // Closes the file; one not finished is left as it is for the caller to remove.
    ~Mp4Writer();

    // Room at the front for the index of a movie of about `samples` samples:
    // enough as a rule, at most a few dozen KB too much.
    static std::int64_t indexRoomFor(std::int64_t samples);

    // Creates (or empties) the file.
    int open(const std::string& path);
    // Adds a track; its index. H.264 with an avcC header, or AAC; before writeHeader.
    int addStream(const AVCodecParameters* par, AVRational tb);
    // Room in the index of track `index` for about `samples` samples, taken
    // at once: a long movie's index then never grows by copying itself
    // (room not used costs address space only).
    void expectSamples(int index, std::int64_t samples);
    // `indexRoom`: bytes kept at the front for the index; 0 puts it at the end.
    int writeHeader(std::int64_t indexRoom);
    // A sample's times must be known (its decoding time, else its showing
    // time) and, in the track's time scale, within kMaxSampleTime of 0 (about
    // 1500 years at 90 kHz); write and fill refuse others (AVERROR(EINVAL)).
    static constexpr std::int64_t kMaxSampleTime = std::int64_t{1} << 52;
    // The next sample of track `index` (times in `tb`); its bytes go out now.
    int write(const AVPacket* pkt, int index, AVRational tb);
    // The next sample of track `index` (times in `tb`), whose bytes lie at
    // `at` in the file open for reading at `source`: they are copied from
    // file to file, not through this process (copy_file_range: the kernel
    // copies, or shares the blocks where the file system can). Samples that
    // lie near one another in one file are gathered into one stretch of it
    // and copied at once, in the file's order: the runs of bytes they cover,
    // each at its place within a block, and nothing else of the file (what
    // lies between two runs, a fragment's header or samples not handed
    // over, is left out, less than a block of zeros in its place). The
    // stretch goes out before the next sample of another kind (written,
    // kept a place for, filled), when it grows long, and at endSource(),
    // which must come before `source` closes.
    int copy(const AVPacket* pkt, int index, AVRational tb, int source, std::int64_t at);
    // Copies what is gathered from the present source and forgets it.
    int endSource();
    // Whether a stretch has been copied by sharing its blocks (the file
    // system keeps one copy of them for both files).
    bool sharedBlocks() const { return shared_; }
    // Keeps the next place in track `index` for samples that come later; the
    // place's number.
    int reserve(int index);
    // The samples of `place`, in decoding order (times in `tb`); their bytes
    // go out now.
    int fill(int place, const std::vector<ff::PacketPtr>& pkts, AVRational tb);
    // Replaces the codec header (extradata) of track `index`, before finish
    // (an H.264 track's avcC that gains the parameter sets of pictures
    // encoded for it).
    int setCodecHeader(int index, const std::uint8_t* data, int size);
    // Writes the index and closes the file. Every place must have been filled.
    int finish();

    // After finish, for the log and tests: the index's size, and whether the
    // media data had to be moved to make room for it.
    std::int64_t indexBytes() const { return indexBytes_; }
    bool movedMediaData() const { return moved_; }

private:
    struct Sample {
        std::int64_t offset = 0;                      // in the file
        std::int64_t dts = 0, pts = 0, duration = 0;  // track time scale
        std::uint32_t size = 0;
        bool key = false;
    };
    // Samples in the order they were added, kept compactly: a size each,
    // their places as runs of samples that lie one after another in the
    // file, times and key marks as runs of equal steps and values. A
    // recording's samples take about 4 bytes each instead of a Sample's 48,
    // so the index of a long movie stays small while the movie is written.
    class SampleTable {
        struct Run {
            std::int64_t value;
            std::uint32_t count;
        };
        struct Chunk {
            std::int64_t offset;
            std::uint32_t first;  // its first sample
        };

    public:
        void reserve(std::size_t samples) { sizes_.reserve(samples); }
        void add(const Sample& s);
        std::size_t size() const { return sizes_.size(); }

        // Reads the samples back in order.
        class Reader {
        public:
            explicit Reader(const SampleTable& t) : t_(&t) {}
            bool next(Sample& s);

        private:
            struct RunReader {
                std::size_t at = 0;
                std::uint32_t used = 0;
                std::int64_t next(const std::vector<Run>& runs);
            };
            const SampleTable* t_;
            std::size_t k_ = 0, chunk_ = 0;
            std::int64_t offset_ = 0, dts_ = 0;
            RunReader steps_, shows_, durations_, keys_;
        };

    private:
        static void addTo(std::vector<Run>& runs, std::int64_t value);

        std::vector<std::uint32_t> sizes_;
        std::vector<Chunk> chunks_;
        std::int64_t firstDts_ = 0, lastDts_ = 0;
        std::int64_t end_ = -1;       // where the last sample ends in the file
        std::vector<Run> steps_;      // each sample's decoding time less the one's before it
        std::vector<Run> shows_;      // showing less decoding time
        std::vector<Run> durations_;  // as handed over (0: not given)
        std::vector<Run> keys_;       // 1: a key sample
    };
    // A stretch of a track's samples: its own, or a kept place's.
    struct Segment {
        int place = -1;  // >= 0: the samples are the place's
        SampleTable samples;
    };
    struct Track {
        std::shared_ptr<AVCodecParameters> par;
        AVRational tb{1, 1};  // 1 / the track's time scale
        bool video = false;
        std::vector<Segment> segments;
        std::int64_t count = 0, expected = 0;  // samples added, samples expected
    };
    struct Place {
        int track = 0;
        bool filled = false;
        SampleTable samples;
    };
    // A track's samples in their final order, places filled in, decoding
    // times rising and no picture shown before it is decoded. Each pass over
    // them reads the same values.
    class FinalSamples {
    public:
        FinalSamples(const Mp4Writer& w, std::size_t track);
        bool next(Sample& s);
        // How many there are.
        std::int64_t count() const { return count_; }

    private:
        const Mp4Writer& w_;
        const Track& t_;
        std::size_t segment_ = 0;
        std::optional<SampleTable::Reader> reader_;
        std::int64_t count_ = 0, read_ = 0, prevDts_ = 0;
    };

    const SampleTable& samplesOf(const Segment& s) const {
        return s.place >= 0 ? places_[static_cast<std::size_t>(s.place)].samples : s.samples;
    }
    std::optional<Sample> sampleOf(const AVPacket* pkt, const Track& t, AVRational tb) const;
    int append(const std::uint8_t* data, size_t size);
    int flushBuffer();
    int pwriteAll(const std::uint8_t* data, size_t size, std::int64_t at);
    // Starts writing to the disk what has been written since the last step.
    void writeBack();
    // The index, its chunks' places moved by `shift` (mp4_movie.cpp).
    std::vector<std::uint8_t> movie(std::int64_t shift) const;
    class MovieBox;
    void addSample(Track& t, const Sample& s);
    // Copies the stretch gathered (if any) and adds its samples.
    int closeStretch();
    // Copies `size` bytes at `from` in `source` to `to` in this file.
    int copyRange(int source, std::int64_t from, std::int64_t to, std::int64_t size);
    int moveMediaData(std::int64_t by);

    // The samples gathered from one source file, the part of it they span.
    struct Stretch {
        int source = -1;
        std::int64_t from = 0, to = 0;  // in the source
    };
    struct Gathered {
        std::size_t track = 0;
        Sample sample;  // its offset: in the source until the stretch is copied
    };
    // A run of a source's bytes that samples cover, and where it lies in this file.
    struct Piece {
        std::int64_t from = 0, to = 0, at = 0;
    };
    Stretch open_;  // being gathered (source < 0: none)
    std::vector<Gathered> gathered_;
    std::vector<Piece> pieces_;             // of the stretch being copied
    std::vector<std::uint8_t> copyBuffer_;  // copying through this process, where the kernel cannot
    bool kernelCopy_ = true, cloneRange_ = true, shared_ = false;

    int fd_ = -1;
    std::int64_t pos_ = 0;            // the file's length as written, buffer included
    std::int64_t writtenBackTo_ = 0;  // the disk has been asked to write up to here
    std::vector<std::uint8_t> buffer_;
    std::vector<Track> tracks_;
    std::vector<Place> places_;
    std::int64_t roomPos_ = 0, roomSize_ = 0;
    std::int64_t mdatPos_ = 0;
    std::int64_t indexBytes_ = 0;
    bool moved_ = false;
    int error_ = 0;
};

}  // namespace pm::media_export
