/*
 * Runs a camera input through FFmpeg. open() opens the named input format, picks its best video
 * stream, opens a decoder and starts a reader thread. On that thread, run() reads packets, decodes
 * them, converts each frame to packed RGB24 and hands it to the frame handler. The destructor, the
 * read loop and FFmpeg's interrupt callback all share the stop flag, so a blocking read ends once
 * the stream is destroyed. openFfmpegCamera returns null when open fails.
 */
#include "platform/devices/camera_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/scale_rows.h"

namespace pm::devices {
namespace {

class FfmpegCameraStream : public CameraStream {
public:
    explicit FfmpegCameraStream(FrameHandler onFrame) : onFrame_(std::move(onFrame)) {}
    // The thread is joined before any context is freed, because run() uses fmt_, dec_ and sws_
    // until it returns. This also cleans up what a failed open() left allocated.
    ~FfmpegCameraStream() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (sws_) sws_freeContext(sws_);
        if (dec_) avcodec_free_context(&dec_);
        if (fmt_) avformat_close_input(&fmt_);
    }

    bool open(const std::string& inputFormat, const std::string& url,
              const std::map<std::string, std::string>& options) {
        // Device formats are registered once per process, even when streams open concurrently.
        static std::once_flag once;
        std::call_once(once, [] { avdevice_register_all(); });
        const AVInputFormat* ifmt = av_find_input_format(inputFormat.c_str());
        if (!ifmt) return false;
        fmt_ = avformat_alloc_context();
        // The lambda captures nothing, so it converts to the plain callback pointer. Returning 1
        // aborts the pending FFmpeg call once stop_ is set.
        fmt_->interrupt_callback.callback = [](void* self) -> int {
            return static_cast<FfmpegCameraStream*>(self)->stop_.load() ? 1 : 0;
        };
        fmt_->interrupt_callback.opaque = this;
        AVDictionary* opts = nullptr;
        for (auto& [k, v] : options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
        int r = avformat_open_input(&fmt_, url.c_str(), ifmt, &opts);
        av_dict_free(&opts);
        if (r < 0) {
            fmt_ = nullptr;  // freed by avformat_open_input
            return false;
        }
        // Live inputs fill their parameters while opening; no stream probing.
        stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // Failing with no video stream leaves fmt_ open for the destructor to close.
        if (stream_ < 0) return false;
        AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) return false;
        dec_ = avcodec_alloc_context3(codec);
        if (!dec_ || avcodec_parameters_to_context(dec_, par) < 0) return false;
        if (avcodec_open2(dec_, codec, nullptr) < 0) return false;
        // The stream's time base is kept to turn frame timestamps into seconds.
        timeBase_ = fmt_->streams[stream_]->time_base;
        // running_ is set before the thread starts, so running() is already true when open()
        // returns.
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    bool running() const override { return running_; }

private:
    void run() {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        int64_t firstPts = AV_NOPTS_VALUE;
        while (!stop_) {
            // A read error or the end of input ends the loop, and running_ is then cleared.
            if (av_read_frame(fmt_, pkt) < 0) break;
            if (pkt->stream_index == stream_ && avcodec_send_packet(dec_, pkt) >= 0) {
                while (!stop_ && avcodec_receive_frame(dec_, frame) >= 0) {
                    int64_t pts = frame->best_effort_timestamp;
                    // The first timestamp seen becomes time zero. With time base 1/1000000,
                    // timestamps 5000000 and 5033333 give 0 and 0.033333 s.
                    if (pts != AV_NOPTS_VALUE && firstPts == AV_NOPTS_VALUE) firstPts = pts;
                    RgbImage img;
                    img.width = frame->width;
                    img.height = frame->height;
                    // A frame with no timestamp gets 0.
                    img.presentationTime = pts == AV_NOPTS_VALUE ? 0 : double(pts - firstPts) * av_q2d(timeBase_);
                    img.rgb.resize(size_t(img.width) * size_t(img.height) * 3);
                    // Only the pixel format changes, never the size. The cached context is reused
                    // while the frame's size and format stay the same and is rebuilt when they
                    // change.
                    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format),
                                                frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                                nullptr, nullptr);
                    if (sws_) {
                        const auto row = static_cast<std::size_t>(img.width) * 3;
                        // The stride equals width×3, matching RgbImage's rows without padding. A
                        // frame is handed over only when scaleIntoRows reports success; otherwise
                        // it is dropped.
                        if (ff::scaleIntoRows(sws_, frame, img.width, img.height, AV_PIX_FMT_RGB24, img.rgb.data(),
                                              static_cast<std::ptrdiff_t>(row), row))
                            onFrame_(std::move(img));
                    }
                    av_frame_unref(frame);
                }
            }
            // Every packet is released, including packets from other streams or ones the decoder
            // refused.
            av_packet_unref(pkt);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        // Cleared on every exit from the loop, so running() also reports a camera that stopped by
        // itself.
        running_ = false;
    }

    FrameHandler onFrame_;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVRational timeBase_{1, 1};
    int stream_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<CameraStream> openFfmpegCamera(const std::string& inputFormat, const std::string& url,
                                               const std::map<std::string, std::string>& options,
                                               FrameHandler onFrame) {
    auto s = std::make_unique<FfmpegCameraStream>(std::move(onFrame));
    // On failure the stream's destructor frees whatever open() had allocated.
    if (!s->open(inputFormat, url, options)) return nullptr;
    return s;
}

}  // namespace pm::devices
