#pragma once
// Re-encodes the selected pictures of one group of pictures at a cut point
// with the recording's own settings, so that the result splices into the
// copied stream. Each job runs on its own thread (started by the stream
// copy); a job only reads its inputs and the shared settings.
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/export/splice_settings.h"
#include "media/ffmpeg_util.h"

namespace pm::media_export {

// Where a selected picture lands on the output (output time base).
struct SelectedFrame {
    std::int64_t outPts;
    std::int64_t duration;
};

struct GopJobResult {
    int error = 0;
    std::string unsupported;             // no settings splice into the recording: why
    std::vector<ff::PacketPtr> packets;  // length-prefixed, output time base
    size_t pictures = 0;                 // pictures encoded
    double seconds = 0;                  // the job's own time, start to end
};

// An encoder opened ahead, beside the decode, for a cut point's key picture;
// the first cut point that needs one takes it.
struct SpareKeyEncoder {
    std::mutex m;
    ff::CodecPtr enc;
};

// The outcome of the search for the encoder settings (see splice_settings.h).
struct SpliceSearch {
    Outcome outcome;
    SpliceSettings settings;
    double seconds = 0;  // how long it took
    std::shared_ptr<SpareKeyEncoder> spare;  // none when the settings give no key picture encoder
};

// The encoder of a cut point's key picture under the settings `s` of a
// stream of `frameRate`: one thread where that gives the recording's
// headers `sets`, else the threads of `s`. No encoder when neither gives
// them; `error` when the encoder did not open.
struct KeyEncoder {
    ff::CodecPtr enc;
    int error = 0;
};
KeyEncoder openKeyEncoder(const SpliceSettings& s, AVRational frameRate, const h264::ParameterSets& sets);
// What a cut point's key picture encoder adds to the settings' parameters
// (":k=v", see KeyPictureTry).
std::string keyPictureParams();
// Whether the cut points of a stream with the headers `sets` encode their
// key picture alone: every picture of it refers to the one before it only
// (see GopReencoder::keyAndCopies).
bool keyPictureAlone(const h264::ParameterSets& sets);

class GopReencoder {
public:
    // `settings`: the search, which may still run; a job waits for it only
    // when its first picture is decoded. `decodeThreads`: the decoder's slice
    // threads (one fewer for a key picture decoded alone beside the copy).
    GopReencoder(std::shared_future<SpliceSearch> settings, AVRational frameRate, AVRational outTb, int lengthSize,
                 int decodeThreads)
        : settings_(std::move(settings)),
          frameRate_(frameRate),
          outTb_(outTb),
          lengthSize_(lengthSize),
          decodeThreads_(decodeThreads) {}
    // Decodes `packets` (one group, decoding order, time base `srcTb`) and
    // encodes the pictures of `sel` (keyed by source time). The encoder is
    // opened, and the pictures encoded, on a thread of the job's own while
    // the job's thread decodes: the pictures before the cut decode while the
    // encoder opens, and each picture decodes while the one before it is
    // encoded. Thread-safe: any number of jobs at once.
    GopJobResult encode(const std::vector<ff::PacketPtr>& packets, const AVCodecParameters* par, AVRational srcTb,
                        const std::map<std::int64_t, SelectedFrame>& sel) const;

private:
    // Where every picture of the group refers to the one before it only
    // (one reference picture, no reordering): the first picture shown is
    // encoded alone as a key picture, at a finer quantizer than the
    // recording's, and the pictures after it are the recording's own, their
    // frame numbers counted on from the new key picture. They decode as
    // before from a reference that differs from the original only by that
    // key picture's fine quantization. None when the group is not such a
    // group (the caller re-encodes all of its pictures).
    std::optional<GopJobResult> keyAndCopies(const std::vector<ff::PacketPtr>& packets, const AVCodecParameters* par,
                                             AVRational srcTb, const std::map<std::int64_t, SelectedFrame>& sel) const;

    std::shared_future<SpliceSearch> settings_;
    AVRational frameRate_;
    AVRational outTb_;
    int lengthSize_;
    int decodeThreads_;
};

}  // namespace pm::media_export
