#pragma once
// Small recordings made the way the recorder makes them (H.264 + AAC in a
// fragmented MPEG-4 file), whose pictures carry their recording number and
// frame number as a bar code, and a reader that decodes a movie back into
// those numbers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

struct RecordingRecipe {
    int width = 320;
    int height = 180;
    int fps = 30;
    int frames = 90;
    int gopFrames = 30;
    std::string preset = "ultrafast";
    std::string x264Params;  // e.g. "bframes=3"
    int timeBaseDen = 90000;
    bool audio = true;
    bool video = true;  // false: a movie with sound only
    int sampleRate = 48000;
    int channels = 1;
    int recordingId = 1;
    std::vector<int> droppedFrames;  // frame numbers left out (a variable frame rate)
    // Each picture lasts until the next one, the last until the recording's
    // end (frames / fps), as the recorder writes them; otherwise the last
    // picture lasts one frame.
    bool picturesLastToTheNext = false;
    bool busy = false;  // moving picture content (benchmarks)
    // Noise below the bar code, new in every picture: a recording of over
    // 1 MiB a second from 640x360 on (with `asTheRecorderWrites`).
    bool noisy = false;
    // The recorder's own encoder and file settings instead of the ones above
    // (but size, rate, length and content): video time base 1/600, libx264
    // at quantizer 17 with sliced threads and no lookahead, a keyframe forced every
    // `gopFrames` pictures, limited colour range; AAC at 128 kb/s with the
    // fast coder, the sound moved later by the encoder's priming; fragments
    // of one second.
    bool asTheRecorderWrites = false;
    // With `asTheRecorderWrites`: rate factor 23 instead of the quantizer,
    // as the recorder wrote its movies before.
    bool rateFactor = false;
    // The encoder's settings text (the x264 SEI message of the first
    // picture) left out, as an encoder that writes none would.
    bool withoutEncoderSettings = false;
    // With `asTheRecorderWrites`: the gaps (in pictures) between the forced
    // key pictures, taken in turn, instead of `gopFrames` each time (key
    // pictures placed irregularly, as a recorder that forces them only while
    // the screen changes places them).
    std::vector<int> keyGaps;
    // The pixel aspect ratio the encoder writes into the picture headers
    // (0/1: none) and the movie into its sample description.
    int sampleAspectNum = 0, sampleAspectDen = 1;
};

// Writes the movie; an error text on failure.
std::optional<std::string> writeRecording(const std::filesystem::path& path, const RecordingRecipe& recipe);

struct DecodedFrame {
    double time = 0;  // seconds
    int recordingId = -1;
    int frameNumber = -1;
};

struct DecodedMovie {
    int width = 0;
    int height = 0;
    std::vector<DecodedFrame> frames;
    double videoEnd = 0;       // last picture's time plus its duration
    double videoDuration = 0;  // the video track's length as the file states it
    double audioEnd = 0;       // end of the last audio sample
    double audioStart = 0;
    long long audioSamples = 0;
    bool hasAudio = false;
    double formatDuration = 0;
    std::string videoCodec;
};

std::optional<DecodedMovie> readMovie(const std::filesystem::path& path, std::string* error = nullptr);

// One stored picture of a movie's video track, as the file holds it.
struct StoredPicture {
    double time = 0;  // presentation time, seconds
    bool key = false;
    std::vector<std::uint8_t> bytes;
};

// The video track's pictures in the file's (decoding) order; empty when the
// movie cannot be read.
std::vector<StoredPicture> readStoredPictures(const std::filesystem::path& path);

// One sample of a movie, where its index places it in the file.
struct StoredSample {
    bool video = false;
    double time = 0;  // presentation time, seconds
    double end = 0;   // when it stops: the next sample of its track, the last one its duration later
    std::int64_t pos = 0;
    int size = 0;
};

// Every sample of the movie's video and sound, each track in its order;
// empty when the movie cannot be read.
std::vector<StoredSample> readStoredSamples(const std::filesystem::path& path);

// How many bytes of the movie's media data (the payloads of its "mdat"
// boxes) are neither part of one of its samples nor zero; -1 when it cannot
// be read.
std::int64_t foreignMediaBytes(const std::filesystem::path& path);

// The recording and frame number a picture carries (its luma plane).
DecodedFrame readBarCode(const std::uint8_t* luma, int linesize, int width, int height);

}  // namespace pm::test
