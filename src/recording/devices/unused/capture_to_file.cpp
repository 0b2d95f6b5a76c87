/*
 * Writes captured video and audio samples into a movie file through a MovieWriter, with an
 * optional SMPTE timecode track. The capture manager feeds samples into captureOutput. That method
 * learns the audio format and video size, and while recording it appends samples directly or
 * passes compressed video through a VideoDecompressor, whose decoded frames come back through
 * writeVideoSampleBuffer. startRecording builds the writer from the settings; stopRecording
 * finishes it, and the times then settle into the duration. A recursive mutex guards the writer
 * and the recording flag, and monitor_ guards the start, end and duration times.
 */
#include "recording/devices/unused/capture_to_file.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace pm {

using devices::MediaSample;
using devices::MovieWriter;

namespace {
// The capture manager's "ERROR: ..." lines.
void printError(const std::string& line) { AVCaptureManager::printError(line); }
}  // namespace

// --- SMPTE times and timecodes.

SmpteTime SmpteTime::fromBytes(const std::array<std::uint8_t, 24>& b) {
    // Only the type at byte 8 and the four 16-bit fields from byte 16 are read, in the machine's
    // byte order; the other bytes are ignored.
    SmpteTime t;
    std::memcpy(&t.type, b.data() + 8, 4);
    std::memcpy(&t.hours, b.data() + 16, 2);
    std::memcpy(&t.minutes, b.data() + 18, 2);
    std::memcpy(&t.seconds, b.data() + 20, 2);
    std::memcpy(&t.frames, b.data() + 22, 2);
    return t;
}

std::array<std::uint8_t, 24> SmpteTime::toBytes() const {
    // The array starts zeroed, so the bytes that fromBytes ignores are written as zeros.
    std::array<std::uint8_t, 24> b{};
    std::memcpy(b.data() + 8, &type, 4);
    std::memcpy(b.data() + 16, &hours, 2);
    std::memcpy(b.data() + 18, &minutes, 2);
    std::memcpy(b.data() + 20, &seconds, 2);
    std::memcpy(b.data() + 22, &frames, 2);
    return b;
}

TimecodeQuanta timecodeQuanta(std::uint32_t type) {
    const std::uint32_t base = devices::kTimeCodeFlag24HourMax;
    const std::uint32_t drop = base | devices::kTimeCodeFlagDropFrame;
    // One row per SMPTE time type: types that differ only in their exact
    // rate share their whole-frame quanta.
    // NOLINTBEGIN(bugprone-branch-clone)
    switch (type) {
        case 0: return {24, base};
        case 1: return {25, base};
        case 2: return {30, drop};
        case 3: return {30, base};
        case 4: return {30, base};
        case 5: return {30, drop};
        case 6: return {60, base};
        case 7: return {60, base};
        case 8: return {60, drop};
        case 9: return {60, drop};
        case 10: return {50, base};
        case 11: return {24, base};
        // Any type outside 0 to 11 is treated as 30 frames without drop frame.
        default: return {30, base};
    }
    // NOLINTEND(bugprone-branch-clone)
}

std::int64_t timecodeFrameNumber(const SmpteTime& t) {
    const TimecodeQuanta q = timecodeQuanta(t.type);
    const std::int64_t quanta = q.quanta;
    // Bit 7 of the minutes field is a sign flag: the count is built from the low seven bits and
    // negated at the end.
    const std::int64_t minutes = std::int64_t(std::uint16_t(t.minutes) & 0x7F);
    const bool negative = (std::uint16_t(t.minutes) & 0x80) != 0;
    // Plain count first. Example: 00:00:10 frame 5 at 25 quanta gives 10 × 25 + 5 = 255.
    std::int64_t n =
        (std::int64_t(t.hours) * 3600 + minutes * 60 + std::int64_t(t.seconds)) * quanta + std::int64_t(t.frames);
    if (q.flags & devices::kTimeCodeFlagDropFrame) {
        // For drop frame, 18 labels are taken off per full ten-minute block (T), plus 2 per minute
        // after the first in the block. Example at 30 quanta: 00:01:00;02 gives n = r = 1802 and m
        // = 1; 2m − 2 removes 0, and r mod M = 2 removes 2, which leaves 1800. Another example:
        // 00:10:00;00 gives 18000 − 18 = 17982.
        const std::int64_t T = 600 * quanta;
        const std::int64_t M = 60 * quanta;
        const std::int64_t original = n;
        n -= 18 * (original / T);
        const std::int64_t r = original % T;
        if (r >= 2) {
            const std::int64_t m = r / M;
            if (m >= 1) {
                n -= 2 * m - 2;
                n -= (r % M >= 2) ? 2 : (r % M) + 1;
            }
        }
    }
    return negative ? -n : n;
}

// Gives each writer status a fixed name for the error lines; a value outside the enum gives an
// empty string.
const char* writerStatusName(MovieWriter::Status s) {
    switch (s) {
        case MovieWriter::Status::Unknown: return "AVAssetWriter.Status.Unknown";
        case MovieWriter::Status::Writing: return "AVAssetWriter.Status.Writing";
        case MovieWriter::Status::Completed: return "AVAssetWriter.Status.Completed";
        case MovieWriter::Status::Failed: return "AVAssetWriter.Status.Failed";
        case MovieWriter::Status::Cancelled: return "AVAssetWriter.Status.Cancelled";
    }
    return "";
}

// --- Settings.

nlohmann::json CaptureToFile::videoOutputSettings() const {
    using namespace video_keys;
    // Starts from the shared video settings for the style and clean-aperture offsets, asks for
    // hardware encoding without requiring it, and lets updateVideoSettings, when set, replace the
    // final dictionary.
    nlohmann::json s = videoSettings(videoStyle, clapHOffset, clapVOffset);
    s[kEncoderSpecification] = {{kEnableHardwareAcceleratedVideoEncoder, true},
                                {kRequireHardwareAcceleratedVideoEncoder, false}};
    s[kCodec] = encodeProRes422 ? kCodecProRes422 : kCodecH264;
    if (updateVideoSettings) s = updateVideoSettings(s);
    return s;
}

nlohmann::json CaptureToFile::audioOutputSettings() const {
    nlohmann::json s;
    // A format learned from the first audio sample takes precedence over the fixed 48 kHz stereo
    // AAC default.
    if (!audioDeviceCompressedFormat_.empty()) {
        s = audioDeviceCompressedFormat_;
    } else {
        s = {{"FormatID", "aac "},
             {"SampleRate", 48000},
             {"NumberOfChannels", 2},
             {"EncoderBitRate", 262144},
             {"EncoderBitRateStrategy", "Constant"}};
    }
    if (updateAudioSettings) s = updateAudioSettings(s);
    // The caps apply after updateAudioSettings, so no hook can push the rate above 48000 or the
    // bit rate above 327680. Example: 96000 becomes 48000.
    if (s.contains("SampleRate") && s["SampleRate"].is_number() && s["SampleRate"].get<double>() > 48000)
        s["SampleRate"] = 48000;
    if (s.contains("EncoderBitRate") && s["EncoderBitRate"].is_number() && s["EncoderBitRate"].get<double>() > 327680)
        s["EncoderBitRate"] = 327680;
    return s;
}

namespace {

devices::VideoEncodeSettings toEncodeSettings(const nlohmann::json& s) {
    using namespace video_keys;
    devices::VideoEncodeSettings v;
    // Missing keys give an empty codec and a size of zero. Inside a present aspect or colour
    // dictionary, missing entries fall back to 1 or to empty strings.
    v.codec = s.value(kCodec, std::string());
    v.width = int(s.value(kWidth, 0.0));
    v.height = int(s.value(kHeight, 0.0));
    if (s.contains(kPixelAspectRatio) && s[kPixelAspectRatio].is_object()) {
        v.pixelAspectH = s[kPixelAspectRatio].value(kPixelAspectRatioHorizontalSpacing, 1);
        v.pixelAspectV = s[kPixelAspectRatio].value(kPixelAspectRatioVerticalSpacing, 1);
    }
    if (s.contains(kColorProperties) && s[kColorProperties].is_object()) {
        v.primaries = s[kColorProperties].value(kColorPrimaries, std::string());
        v.transfer = s[kColorProperties].value(kTransferFunction, std::string());
        v.matrix = s[kColorProperties].value(kYCbCrMatrix, std::string());
    }
    return v;
}

devices::AudioEncodeSettings toAudioSettings(const nlohmann::json& s) {
    devices::AudioEncodeSettings a;
    // A sample rate of 0 stands for any format other than AAC. Channels and bit rate fall back to
    // 2 and 262144.
    if (s.value("FormatID", std::string()) != "aac ")
        a.sampleRate = 0;  // only AAC is written
    else
        a.sampleRate = int(s.value("SampleRate", 48000.0));
    a.channels = int(s.value("NumberOfChannels", 2.0));
    a.bitRate = int(s.value("EncoderBitRate", 262144.0));
    return a;
}

}  // namespace

// --- Starting and stopping.

CaptureToFile::CaptureToFile(AVCaptureManager& manager) : manager_(manager) { manager_.setSampleOutput(this); }

// An open session is closed before this object stops being the manager's sample output, and then
// any decoder session is dropped.
CaptureToFile::~CaptureToFile() {
    if (manager_.hasSession()) manager_.closeSession();
    manager_.setSampleOutput(nullptr);
    if (decompressor_) decompressor_->invalidate();
}

// Forgetting the size lets the next video sample set it again.
void CaptureToFile::sessionRunningChanged() { videoSize_.reset(); }

// A camera frame is wrapped as an uncompressed video sample and then takes the same path as
// captured video.
void CaptureToFile::cameraFrame(const devices::RgbImage& image, double frameDuration) {
    MediaSample sample;
    sample.kind = MediaSample::Kind::Video;
    sample.presentationTime = image.presentationTime;
    sample.duration = frameDuration;
    sample.image = image;
    captureOutput(sample, false);
}

void CaptureToFile::sessionClosing() {
    // Recording is stopped before the decoder is dropped, because the writer's completion block
    // flushes delayed frames through decompressor_ while it is still set.
    std::lock_guard<std::recursive_mutex> writerLock(writerMutex_);
    if (isRecording()) stopRecording();
    if (decompressor_) {
        decompressor_->invalidate();
        decompressor_.reset();
    }
}

void CaptureToFile::sessionClosed() {
    // Returns every recording field to its starting value, so the next session learns its audio
    // format, video size and timecode readiness afresh.
    avAssetWriter_.reset();
    hasVideoDataOutput_ = false;
    hasAudioDataOutput_ = false;
    startTime_ = 0;
    endTime_ = 0;
    isInitialTSReady_ = false;
    duration_ = 0;
    smpteReady_ = false;
    isWriting_ = false;
    // An empty object counts as not learned yet, so captureOutput records the next session's audio
    // format.
    audioDeviceCompressedFormat_ = nlohmann::json::object();
    videoSize_.reset();
}

std::string CaptureToFile::debugInfo() const {
    std::string out;
    if (hasVideoDataOutput_)
        out += "captureVideoDataOutput: " + videoOutputSettings().dump() + "\n";
    else
        out += "captureVideoDataOutput is not ready.\n";
    if (hasAudioDataOutput_)
        out += "captureAudioDataOutput: " + audioOutputSettings().dump() + "\n";
    else
        out += "captureAudioDataOutput is not ready.\n";
    return out;
}

// These only mark an output as present; debugInfo reads the marks.
void CaptureToFile::addVideoDataOutput() { hasVideoDataOutput_ = true; }
void CaptureToFile::addAudioDataOutput() { hasAudioDataOutput_ = true; }

void CaptureToFile::startRecording(const std::filesystem::path& url) {
    std::lock_guard<std::recursive_mutex> writerLock(writerMutex_);
    // Does nothing unless the session runs and no recording is under way. Any existing file at the
    // path is removed first, and removal errors are ignored.
    if (!manager_.isRunning() || isWriting_) return;
    std::error_code ec;
    std::filesystem::remove(url, ec);
    // No movie-file output is made in this port; recording goes through the
    // asset writer.
    if (startAssetWriter(url))
        isWriting_ = true;
    else
        printError("ERROR: Start recording failed.");
}

void CaptureToFile::stopRecording() {
    std::lock_guard<std::recursive_mutex> writerLock(writerMutex_);
    // isWriting_ is cleared as soon as finishing has begun, while the writer's completion may
    // still be pending.
    if (!manager_.isRunning() || !isWriting_) return;
    finishAssetWriter();
    isWriting_ = false;
}

bool CaptureToFile::startAssetWriter(const std::filesystem::path& url) {
    // Each start discards the old writer and decoder and resets the times under monitor_, so the
    // first appended sample opens a new session.
    avAssetWriter_.reset();
    if (decompressor_) {
        decompressor_->invalidate();
        decompressor_.reset();
    }
    {
        std::lock_guard<std::mutex> g(monitor_);
        isInitialTSReady_ = false;
        startTime_ = 0;
        endTime_ = 0;
        duration_ = 0;
    }
    std::string error;
    auto writer = MovieWriter::create(url, &error);
    if (!writer) {
        printError("ERROR: Failed to init AVAssetWriter.");
        return false;
    }
    std::optional<devices::VideoEncodeSettings> video;
    if (encodeVideo) {
        video = toEncodeSettings(videoOutputSettings());
        // Settings the writer rejects end the start before any input is added.
        if (!writer->canApply(*video)) {
            printError("ERROR: videoOutputSettings is not OK");
            return false;
        }
    }
    std::optional<devices::AudioEncodeSettings> audio;
    if (encodeAudio) {
        audio = toAudioSettings(audioOutputSettings());
        if (!writer->canApply(*audio)) {
            printError("ERROR: audioOutputSettings is not OK");
            return false;
        }
    }
    bool videoAdded = writer->addVideoInput(video, sampleTimescaleVideo >= 1 ? sampleTimescaleVideo : 0);
    if (!videoAdded) printError("ERROR: avAssetWriter.addInput(avAssetWriterInputVideo)");
    bool audioAdded = writer->addAudioInput(audio);
    if (!audioAdded) printError("ERROR: avAssetWriter.addInput(avAssetWriterInputAudio)");
    // The timecode input is added only when a timecode format is set and the latest video sample
    // carried an SMPTE time, so it depends on video having arrived before the start.
    if (timeCodeFormatType && smpteReady_) {
        if (!writer->addTimecodeInput()) printError("ERROR: avAssetWriter.add(avAssetWriterInputTimeCode)");
    }
    // One working input is enough; the writer is given up only when both fail.
    if (!videoAdded && !audioAdded) {
        printError("ERROR: Failed to init AVAssetWriter.");
        return false;
    }
    avAssetWriter_ = std::move(writer);
    return avAssetWriter_->startWriting();
}

void CaptureToFile::finishAssetWriter() {
    if (!avAssetWriter_) return;
    // The writer finishes on this thread; it is released after its completion.
    std::unique_ptr<MovieWriter> writer = std::move(avAssetWriter_);
    writer->markAsFinished(MovieWriter::Input::Timecode);
    writer->markAsFinished(MovieWriter::Input::Video);
    writer->markAsFinished(MovieWriter::Input::Audio);
    // The session ends at the end time of the last appended sample.
    writer->endSession(endTime_);
    MovieWriter* w = writer.get();
    // On completion, the decoder is flushed and dropped, any status other than Completed is logged
    // with the writer's error text, and the times become the final duration.
    writer->finishWriting([this, w] {
        if (decompressor_) {
            decompressor_->finishDelayedFrames();
            decompressor_->invalidate();
            decompressor_.reset();
        }
        if (w->status() != MovieWriter::Status::Completed) {
            printError(std::string("ERROR: AVAssetWriter.finishWritingWithCompletionHandler() = ") +
                       writerStatusName(w->status()));
            printError("ERROR: " + w->errorText());
        }
        std::lock_guard<std::mutex> g(monitor_);
        // Example: a start of 10.0 and an end of 25.5 give a duration of 15.5 s, after which the
        // times are cleared.
        if (isInitialTSReady_) {
            duration_ = endTime_ - startTime_;
            isInitialTSReady_ = false;
            startTime_ = 0;
            endTime_ = 0;
        }
    });
}

// --- Samples.

void CaptureToFile::captureOutput(const MediaSample& sample, bool fromAudioOutput) {
    std::lock_guard<std::recursive_mutex> writerLock(writerMutex_);
    if (fromAudioOutput) {
        // The first audio sample that has both a rate and a channel count fixes the AAC format for
        // the session, keeping its own rate, channels and any channel layout.
        if (audioDeviceCompressedFormat_.empty() && sample.sampleRate > 0 && sample.channels > 0) {
            nlohmann::json f = {{"FormatID", "aac "},
                                {"SampleRate", sample.sampleRate},
                                {"NumberOfChannels", sample.channels},
                                {"EncoderBitRate", 262144},
                                {"EncoderBitRateStrategy", "Constant"}};
            if (!sample.channelLayout.empty()) f["ChannelLayout"] = nlohmann::json::binary(sample.channelLayout);
            audioDeviceCompressedFormat_ = f;
        }
    } else {
        // The video size comes from the first video sample that has either an image or compressed
        // data.
        if (!videoSize_) {
            if (sample.image)
                videoSize_ = std::make_pair(sample.image->width, sample.image->height);
            else if (sample.compressed)
                videoSize_ = std::make_pair(sample.compressed->width, sample.compressed->height);
        }
        // Timecode readiness follows the latest video sample, not the first one.
        smpteReady_ = sample.smpteTime.has_value();
    }
    // The format learning above happens even when nothing is being recorded; writing needs
    // isWriting_ and a sample whose data is ready.
    if (!isWriting_ || !sample.dataReady) return;
    if (fromAudioOutput) {
        if (avAssetWriter_ && avAssetWriter_->hasInput(MovieWriter::Input::Audio)) writeAudioSampleBuffer(sample);
        return;
    }
    if (!avAssetWriter_ || !avAssetWriter_->hasInput(MovieWriter::Input::Video)) return;
    // With encoding on, uncompressed frames are appended directly and compressed ones are decoded
    // first. With encoding off, the sample is appended as it comes.
    if (encodeVideo) {
        if (sample.image) {
            writeVideoSampleBuffer(sample);
        } else if (VideoDecompressor* d = prepareDecompressor(sample)) {
            d->decode(sample);
        } else {
            printError("ERROR: Internal error - No decompressor is ready.");
            return;
        }
    } else {
        writeVideoSampleBuffer(sample);
    }
    // Each video sample is followed by a timecode sample built from that sample's SMPTE time.
    if (timeCodeFormatType && smpteReady_) {
        if (auto tc = makeTimecodeSampleBuffer(sample)) writeTimecodeSampleBuffer(*tc);
    }
}

namespace {
bool writeSample(MovieWriter* writer, MovieWriter::Input input, const MediaSample& sample, CaptureToFile& m,
                 const char* what, const std::function<void(const std::string&)>& print) {
    // A sample is dropped without a log line when the writer lacks that input or is not ready for
    // more; only a failed append is logged.
    if (!writer || !writer->hasInput(input) || !writer->isReadyForMoreMediaData(input)) return false;
    // The times move before the append, so the first sample of any kind opens the writer's session
    // at its presentation time.
    m.updateTimeStamps(sample);
    if (!writer->append(input, sample)) {
        print(std::string("ERROR: Could not write ") + what + " sample buffer.(" + writerStatusName(writer->status()) +
              ")");
        return false;
    }
    return true;
}
}  // namespace

void CaptureToFile::writeAudioSampleBuffer(const MediaSample& sample) {
    writeSample(avAssetWriter_.get(), MovieWriter::Input::Audio, sample, *this, "audio", printError);
}
void CaptureToFile::writeVideoSampleBuffer(const MediaSample& sample) {
    writeSample(avAssetWriter_.get(), MovieWriter::Input::Video, sample, *this, "video", printError);
}
void CaptureToFile::writeTimecodeSampleBuffer(const MediaSample& sample) {
    writeSample(avAssetWriter_.get(), MovieWriter::Input::Timecode, sample, *this, "timecode", printError);
}

void CaptureToFile::updateTimeStamps(const MediaSample& sample) {
    std::lock_guard<std::mutex> g(monitor_);
    // Only the first sample after a start opens the session and fixes startTime_. Every sample
    // moves endTime_ to its presentation time plus its duration.
    if (!isInitialTSReady_) {
        if (avAssetWriter_) avAssetWriter_->startSession(sample.presentationTime);
        isInitialTSReady_ = true;
        startTime_ = sample.presentationTime;
    }
    endTime_ = sample.presentationTime + sample.duration;
    duration_ = endTime_ - startTime_;
}

std::optional<SmpteTime> CaptureToFile::smpteTime(const MediaSample& sample) const {
    if (!sample.smpteTime) return std::nullopt;
    return SmpteTime::fromBytes(*sample.smpteTime);
}

std::optional<MediaSample> CaptureToFile::makeTimecodeSampleBuffer(const MediaSample& video) {
    auto t = smpteTime(video);
    if (!t) return std::nullopt;
    const std::uint32_t format = timeCodeFormatType.value_or(0);
    if (format != devices::kTimeCodeFormatTmcd && format != devices::kTimeCodeFormatTc64) {
        printError("ERROR: Unsupported CMTimeCodeFormatType detected.");
        return std::nullopt;
    }
    const TimecodeQuanta q = timecodeQuanta(t->type);
    MediaSample s;
    s.kind = MediaSample::Kind::Timecode;
    s.presentationTime = video.presentationTime;
    s.duration = video.duration;
    s.frameNumber = timecodeFrameNumber(*t);
    // Example: a frame number of 2^32 + 5 becomes 5 after the truncation.
    if (format == devices::kTimeCodeFormatTmcd) s.frameNumber = std::int32_t(s.frameNumber);  // 4-byte frame number
    s.timecodeFormatType = format;
    s.quanta = q.quanta;
    s.timecodeFlags = q.flags;
    return s;
}

VideoDecompressor* CaptureToFile::prepareDecompressor(const MediaSample& sample) {
    // A ready decoder is reused. Otherwise a new one is built from this sample's format and kept
    // only if it became ready, with owner linking its frames back to writeVideoSampleBuffer.
    if (decompressor_ && decompressor_->ready) return decompressor_.get();
    if (decompressor_) decompressor_->invalidate();
    decompressor_ = std::make_unique<VideoDecompressor>(sample, encodeDeinterlace);
    if (decompressor_->ready) {
        decompressor_->owner = this;
        return decompressor_.get();
    }
    printError("ERROR: Failed to init decompressor. Not ready.");
    decompressor_.reset();
    return nullptr;
}

// --- VideoDecompressor.

VideoDecompressor::VideoDecompressor(const MediaSample& sample, bool deinterlace) {
    // ready stays false on every failure, and prepareDecompressor relies on that to discard the
    // decoder.
    if (!sample.compressed) {
        printError("ERROR: Failed to CMSampleBufferGetFormatDescription().");
        return;
    }
    std::string error;
    session = devices::FrameDecoder::create(*sample.compressed, &error);
    if (!session) {
        printError("ERROR: Failed to VTDecompressionSessionCreate(). error = " + error);
        return;
    }
    ready = true;
    // Temporal processing is switched on only when deinterlacing is asked for and the session
    // supports it.
    if (deinterlace && session) {
        // The decoder offers neither field nor deinterlace modes.
        if (session->supportsDeinterlaceMode()) temporalProcessing = true;
    }
}

VideoDecompressor::~VideoDecompressor() { invalidate(); }

void VideoDecompressor::invalidate() { session.reset(); }

bool VideoDecompressor::decode(const MediaSample& sample) {
    if (!ready || !session) {
        printError("ERROR: Failed to decode sampleBuffer - Not ready.");
        return false;
    }
    if (!sample.dataReady || !sample.compressed) {
        printError("ERROR: Failed to decode sampleBuffer - invalid sampleBuffer detected.");
        return false;
    }
    // The SMPTE bytes of the latest input are attached to every frame decoded afterwards,
    // including delayed ones.
    attachments_ = sample.smpteTime;
    int status = session->decode(*sample.compressed, sample.presentationTime, sample.duration,
                                 [this](int st, std::optional<devices::RgbImage> img, double pts, double dur) {
                                     output(st, std::move(img), pts, dur);
                                 });
    if (status < 0) {
        printError("ERROR: Failed to VTDecompressionSessionDecodeFrame(). error = " + std::to_string(status));
        return false;
    }
    return true;
}

void VideoDecompressor::output(int status, std::optional<devices::RgbImage> image, double pts, double duration) {
    // Frames that failed to decode are logged and skipped; the rest are written out as
    // uncompressed video carrying the stored SMPTE time.
    if (status < 0 || !image) {
        printError("ERROR: No imageBuffer is decoded. error = " + std::to_string(status));
        return;
    }
    MediaSample s;
    s.kind = MediaSample::Kind::Video;
    s.image = std::move(image);
    s.presentationTime = pts;
    s.duration = duration;
    s.smpteTime = attachments_;
    if (owner) owner->writeVideoSampleBuffer(s);
}

void VideoDecompressor::finishDelayedFrames() {
    if (!ready || !session) {
        printError("ERROR: Failed to decode sampleBuffer - Not ready.");
        return;
    }
    // Frames the decoder held back go through output just like normal ones.
    int status = session->finishDelayedFrames([this](int st, std::optional<devices::RgbImage> img, double pts,
                                                     double dur) { output(st, std::move(img), pts, dur); });
    if (status < 0) {
        printError("ERROR: VTDecompressionSessionFinishDelayedFrames(). error = " + std::to_string(status));
    }
}

}  // namespace pm
