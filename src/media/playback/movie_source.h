#pragma once
// One movie being played: a worker thread reads and decodes it ahead into two
// small bounded queues (pictures and sound), which the player drains by the
// clock. Seeks are exact: decoding starts at the keyframe before the asked
// time and the first picture handed out is the one shown at that time.
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pm {

struct MoviePicture {
    double time = 0;  // seconds, as the file stamps it
    QImage image;     // RGB32
};

// Sound is handed out as signed 16-bit interleaved samples.
struct MovieSoundFormat {
    int sampleRate = 48000;
    int channels = 2;
};

struct MovieSourceStatus {
    bool loaded = false;  // a movie was asked for (open() since the last close())
    bool opened = false;  // the file is open and its decoders ready
    bool failed = false;  // it could not be opened or read
    std::string error;
    bool hasVideo = false;
    bool hasAudio = false;
    bool ended = false;            // everything up to the end is decoded
    bool soundDrained = false;     // ended, and no sound is left in the queue
    bool picturesDrained = false;  // ended, and no picture is left in the queue
    double duration = 0;           // seconds, once opened (0 when the container does not say)
    int httpStatus = 0;            // a network address answered with this HTTP error
};

class MovieSource {
public:
    explicit MovieSource(MovieSoundFormat format = {}, std::size_t maxPictures = 4);
    ~MovieSource();
    MovieSource(const MovieSource&) = delete;
    MovieSource& operator=(const MovieSource&) = delete;

    // Opens a movie at its start (the work happens on the worker); what was
    // queued of the previous one is dropped at once.
    void open(const std::filesystem::path& path);
    // Opens a movie served over the network: only an https address, or an
    // http address on the loopback interface; nothing else (no local file,
    // pipe or other protocol) is read. A stalled server ends the read after
    // `stallSeconds`; a new open, close() or the end of the source interrupts it.
    void openAddress(const std::string& url, double stallSeconds = 20);
    void close();
    // The next picture becomes the one shown at `seconds`, the sound starts there.
    void seek(double seconds);

    // The picture due at `time`: the latest queued picture stamped at or
    // before it (older ones are dropped). Right after open() or seek() the
    // first picture is handed out whatever its time.
    std::optional<MoviePicture> takePicture(double time);
    // Up to `frames` sample frames of sound into `out`; `mediaTime` gets the
    // time of the first one. 0 when none is queued.
    std::size_t readSound(std::int16_t* out, std::size_t frames, double* mediaTime);

    MovieSourceStatus status() const;
    std::filesystem::path path() const;
    const MovieSoundFormat& soundFormat() const { return format_; }
    // The most pictures the queue ever held (the queue is bounded).
    std::size_t peakQueuedPictures() const;
    double queuedSoundSeconds() const;

private:
    struct Request {
        enum Kind { Open, Seek, Close } kind = Open;
        std::filesystem::path path;
        double seconds = 0;
        bool network = false;
        double stallSeconds = 0;
        std::uint64_t openSerial = 0;
    };
    struct SoundChunk {
        double time = 0;
        std::vector<std::int16_t> samples;  // interleaved
        std::size_t offset = 0;             // in samples (not frames)
    };
    struct Decoder;
    class Worker;  // the worker thread's decoding, movie_source.cpp

    void post(Request request);
    void run();
    bool wantsPicturesLocked() const;
    bool wantsSoundLocked() const;
    double queuedSoundSecondsLocked() const;
    // Worker side, called without the lock; false when the request is stale.
    bool pushPicture(std::uint64_t generation, MoviePicture picture);
    bool pushSound(std::uint64_t generation, SoundChunk chunk);
    void setStatus(std::uint64_t generation, const MovieSourceStatus& status);

    const MovieSoundFormat format_;
    const std::size_t maxPictures_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Request> request_;
    bool stop_ = false;
    std::uint64_t generation_ = 0;  // bumped by every request; stale work is dropped
    std::filesystem::path path_;
    MovieSourceStatus status_;
    bool decoding_ = false;  // the worker has a movie to read on
    std::deque<MoviePicture> pictures_;
    std::deque<SoundChunk> sound_;
    std::size_t soundSamples_ = 0;  // queued, in samples
    bool handedFirstPicture_ = false;
    std::size_t peakPictures_ = 0;
    // Bumped by every open and close, read by a network read's interruption.
    std::atomic<std::uint64_t> openSerial_{0};
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

}  // namespace pm
