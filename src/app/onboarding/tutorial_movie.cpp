#include "app/onboarding/tutorial_movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <QFile>
#include <QTemporaryFile>
#include <spdlog/spdlog.h>

#include "app/status/app_resources.h"

namespace pm {

std::vector<QImage> decodeMovieFrames(const QString& file, const QSize& box, double* frameDuration) {
    std::vector<QImage> frames;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.toLocal8Bit().constData(), nullptr, nullptr) < 0) return frames;
    AVCodecContext* dec = nullptr;
    SwsContext* sws = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const AVCodec* codec = nullptr;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream >= 0 && codec) {
            dec = avcodec_alloc_context3(codec);
            avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
            if (avcodec_open2(dec, codec, nullptr) < 0) {
                avcodec_free_context(&dec);
            }
            auto rate = av_guess_frame_rate(fmt, fmt->streams[stream], nullptr);
            if (frameDuration) *frameDuration = rate.num > 0 ? double(rate.den) / rate.num : 1.0 / 15;
        }
    }
    auto take = [&](AVFrame* f) {
        QSize size = QSize(f->width, f->height).scaled(box, Qt::KeepAspectRatio);
        if (size.isEmpty()) return;
        sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), size.width(),
                                   size.height(), AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) return;
        QImage image(size, QImage::Format_RGB32);
        uint8_t* dst[1] = {image.bits()};
        int stride[1] = {static_cast<int>(image.bytesPerLine())};
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
        frames.push_back(std::move(image));
    };
    constexpr std::size_t kMaxFrames = 600;  // a short movie only
    while (dec && frames.size() < kMaxFrames && av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(dec, packet) >= 0) {
            while (avcodec_receive_frame(dec, frame) >= 0) take(frame);
        }
        av_packet_unref(packet);
    }
    if (dec) {
        avcodec_send_packet(dec, nullptr);
        while (avcodec_receive_frame(dec, frame) >= 0 && frames.size() < kMaxFrames) take(frame);
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return frames;
}

TutorialMovieView::TutorialMovieView(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setMinimumSize(320, 200);
    auto bytes = readAppResource(QStringLiteral("Tutorial.mp4"));
    double frameDuration = 1.0 / 15;
    std::vector<QImage> frames;
    if (bytes) {
        QTemporaryFile file;
        if (file.open()) {
            file.write(*bytes);
            file.flush();
            frames = decodeMovieFrames(file.fileName(), QSize(320, 200), &frameDuration);
        }
    }
    if (frames.empty()) spdlog::info("[Onboarding] the tutorial movie could not be read");
    frameCount_ = static_cast<int>(frames.size());
    for (int i = 0; i < frameCount_; ++i) {
        if (!shots_.empty() && frames[i] == frames[i - 1]) {
            ++shots_.back().frames;
            continue;
        }
        shots_.push_back({QPixmap::fromImage(frames[i]), i, 1});
    }
    frameMs_ = std::max(10, static_cast<int>(frameDuration * 1000));
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &TutorialMovieView::step);
    if (!shots_.empty()) showShot(0);
}

void TutorialMovieView::showShot(std::size_t index) {
    current_ = index;
    setPixmap(shots_[index].picture);
    ++picturesShown_;
}

void TutorialMovieView::play() {
    wanted_ = true;
    if (shots_.empty() || !isVisible()) return;
    if (current_ + 1 >= shots_.size()) showShot(0);  // played to the end: from the start again
    timer_.start(shots_[current_].frames * frameMs_);
}

void TutorialMovieView::pause() {
    wanted_ = false;
    timer_.stop();
}

void TutorialMovieView::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    if (wanted_) play();
}

void TutorialMovieView::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    timer_.stop();  // off screen: nothing to play for (wanted_ stays)
}

void TutorialMovieView::step() {
    if (current_ + 1 >= shots_.size()) return;  // the last picture stays
    showShot(current_ + 1);
    if (current_ + 1 < shots_.size()) timer_.start(shots_[current_].frames * frameMs_);
}

}  // namespace pm
