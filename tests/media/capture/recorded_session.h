#pragma once
// What the tests that record with the real capture session share: the
// sessions as the program makes them for the test desktop, the session's
// reports gathered from whatever thread they come on, a session set up for
// one screen (and a microphone) into movie files, and the pictures of a
// recorded file read back one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/capture/capture_session.h"
#include "media/capture/screen_overlay.h"
#include "platform/x11/x11_input_watch.h"

namespace pm::test {

// The overlay the test desktop's capture lays in, as the program's one.
inline const std::shared_ptr<ScreenOverlay>& desktopScreenOverlay() {
    static const auto overlay = std::make_shared<ScreenOverlay>();
    return overlay;
}

// The capture sessions as the program makes them on the test desktop: click
// rings from the X server's presses ($DISPLAY), drawings from
// desktopScreenOverlay().
inline CaptureSessionFactory& desktopCaptureSessions() {
    static const auto sessions = makeFfmpegCaptureSessions({desktopScreenOverlay(), x11::makeInputWatch({})});
    return *sessions;
}

// The reports of a session, in order: "start:<file name>", "finish:<file
// name>" (":<error>" after a file that failed) and "runtime:<description>".
class SessionReports {
public:
    // How a failed file's error is written (its code by default).
    explicit SessionReports(std::function<std::string(const CaptureError&)> errorText = {})
        : errorText_(errorText ? std::move(errorText) : [](const CaptureError& e) { return std::to_string(e.code); }) {}

    CaptureOutputCallbacks callbacks() {
        CaptureOutputCallbacks c;
        c.didStartRecording = [this](const std::filesystem::path& p) { add("start:" + p.filename().string()); };
        c.didFinishRecording = [this](const std::filesystem::path& p, const std::optional<CaptureError>& e) {
            add("finish:" + p.filename().string() + (e ? ":" + errorText_(*e) : ""));
        };
        c.runtimeError = [this](const CaptureError& e) { add("runtime:" + e.description); };
        return c;
    }
    void add(std::string s) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::vector<std::string> items() {
        std::lock_guard lock(m_);
        return items_;
    }
    bool waitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    }

private:
    std::function<std::string(const CaptureError&)> errorText_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// A session of the capture layer recording `screen` (and `mic`) into movie
// files, reporting to `reports`; not running yet.
inline std::unique_ptr<CaptureSession> makeRecordingSession(const ScreenInputSettings& screen,
                                                            const std::optional<CaptureDevice>& mic,
                                                            SessionReports& reports) {
    auto s = desktopCaptureSessions().makeSession();
    EXPECT_TRUE(s->canCaptureDisplay(screen.displayId));
    EXPECT_TRUE(s->addScreenInput(screen));
    if (mic) {
        EXPECT_TRUE(s->addMicInput(*mic));
    }
    EXPECT_TRUE(s->addMovieFileOutput(MovieOutputSettings{}));
    s->setOutputCallbacks(reports.callbacks());
    return s;
}

// What reading a file's video found.
struct VideoRead {
    bool opened = false;  // the file opened and has a video stream
    int width = 0, height = 0;
    double end = 0;  // where its last picture ends, by the packets (seconds)
};

// Decodes the video of `file` and hands each picture, in order, to `picture`
// with its time in seconds.
inline VideoRead forEachPicture(const std::filesystem::path& file,
                                const std::function<void(const AVFrame& frame, double seconds)>& picture) {
    VideoRead read;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return read;
    avformat_find_stream_info(fmt, nullptr);
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) {
        avformat_close_input(&fmt);
        return read;
    }
    AVStream* st = fmt->streams[vi];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    avcodec_open2(dec, codec, nullptr);
    read.opened = true;
    read.width = st->codecpar->width;
    read.height = st->codecpar->height;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            picture(*frame, frame->best_effort_timestamp * av_q2d(st->time_base));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            read.end = std::max(read.end, (pkt->pts + pkt->duration) * av_q2d(st->time_base));
            avcodec_send_packet(dec, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return read;
}

}  // namespace pm::test
