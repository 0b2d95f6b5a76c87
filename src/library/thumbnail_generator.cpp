#include "library/thumbnail_generator.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstring>

#include <QImage>

#include "platform/dispatch.h"
#include "platform/folders.h"
#include "platform/media/ffmpeg_util.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace pm {

PixelSize videoSize(const std::filesystem::path& movie) {
    int err = 0;
    auto input = ff::openInput(movie.string(), &err);
    if (!input) return {};
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return {};
    const auto* par = input->streams[index]->codecpar;
    return PixelSize{static_cast<double>(std::abs(par->width)), static_cast<double>(std::abs(par->height))};
}

std::optional<QImage> readFrame(const std::filesystem::path& movie, double seconds, double* actual) {
    int err = 0;
    auto input = ff::openInput(movie.string(), &err);
    if (!input) return std::nullopt;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    AVStream* stream = input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return std::nullopt;
    ff::CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return std::nullopt;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
    const int64_t target = av_rescale_q(static_cast<int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
    if (seconds > 0) av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD);

    auto packet = ff::makePacket();
    auto frame = ff::makeFrame();
    ff::FramePtr chosen;
    bool draining = false;
    while (!chosen) {
        if (!draining) {
            const int r = av_read_frame(input.get(), packet.get());
            if (r < 0) {
                draining = true;
                avcodec_send_packet(ctx.get(), nullptr);
            } else {
                if (packet->stream_index == index) avcodec_send_packet(ctx.get(), packet.get());
                av_packet_unref(packet.get());
            }
        }
        while (true) {
            const int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r < 0) break;
            const int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE || pts >= target || seconds <= 0) {
                chosen.reset(av_frame_clone(frame.get()));
                break;
            }
            av_frame_unref(frame.get());
        }
        if (draining && !chosen) break;
    }
    if (!chosen || chosen->width <= 0 || chosen->height <= 0) return std::nullopt;
    if (actual) {
        const int64_t pts = chosen->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : chosen->best_effort_timestamp;
        *actual = pts * av_q2d(stream->time_base);
    }
    // The converter writes whole blocks: it may write past the end of a row
    // of any width. It writes into a frame buffer padded for that, and the
    // picture is copied out row by row.
    auto rgb = ff::makeFrame();
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = chosen->width;
    rgb->height = chosen->height;
    if (av_frame_get_buffer(rgb.get(), 0) < 0) return std::nullopt;
    SwsContext* sws = sws_getContext(chosen->width, chosen->height, static_cast<AVPixelFormat>(chosen->format),
                                     chosen->width, chosen->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr);
    if (!sws) return std::nullopt;
    sws_scale(sws, chosen->data, chosen->linesize, 0, chosen->height, rgb->data, rgb->linesize);
    sws_freeContext(sws);
    QImage image(chosen->width, chosen->height, QImage::Format_RGB888);
    if (image.isNull()) return std::nullopt;
    const std::size_t rowBytes = static_cast<std::size_t>(chosen->width) * 3;
    for (int y = 0; y < chosen->height; ++y)
        std::memcpy(image.scanLine(y), rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0], rowBytes);
    return image;
}

std::optional<QImage> scaledImage(const QImage& image, double maxWidth, double maxHeight) {
    if (image.isNull()) return std::nullopt;
    const float w = static_cast<float>(image.width());
    const float h = static_cast<float>(image.height());
    const float target = static_cast<float>(w > h ? maxWidth : maxHeight);
    const float factor = std::min(1.0f, target / std::max(w, h));
    const int nw = static_cast<int>(w * factor);
    const int nh = static_cast<int>(h * factor);
    if (nw <= 0 || nh <= 0) return std::nullopt;
    if (nw == image.width() && nh == image.height()) return image;
    return image.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::shared_ptr<ThumbnailGenerator> ThumbnailGenerator::make(std::filesystem::path movie) {
    return std::shared_ptr<ThumbnailGenerator>(new ThumbnailGenerator(std::move(movie)));
}

ThumbnailGenerator::ThumbnailGenerator(std::filesystem::path movie) : movie_(std::move(movie)) {
    dimension_ = videoSize(movie_);
    std::string pattern = (folders::temporaryDirectory() / "pelmarot-thumbnails-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) folder_ = made;
}

ThumbnailGenerator::~ThumbnailGenerator() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

void ThumbnailGenerator::generate(
    double seconds, std::function<void(double, const std::string&, const std::string&)> completion) {
    std::weak_ptr<ThumbnailGenerator> weak = weak_from_this();
    const auto movie = movie_;
    const auto dimension = dimension_;
    const auto folder = folder_;
    globalQueue().async([weak, movie, dimension, folder, seconds, completion] {
        double actual = seconds;
        std::string large, small;
        auto finish = [&] {
            mainQueue().async([completion, actual, large, small] {
                if (completion) completion(actual, large, small);
            });
        };
        if (!weak.lock() || folder.empty() || dimension.width <= 0 || dimension.height <= 0) return finish();
        auto frame = readFrame(movie, seconds, &actual);
        if (!frame) return finish();
        auto big = scaledImage(*frame, dimension.width, dimension.height);
        auto little = scaledImage(*frame, dimension.width * 260.0 / dimension.height, 260.0);
        if (!big || !little) return finish();
        const auto largePath = folder / "thumbnail.jpg";
        const auto smallPath = folder / "thumbnail_small.jpg";
        std::error_code ec;
        std::filesystem::remove(largePath, ec);
        std::filesystem::remove(smallPath, ec);
        if (big->save(QString::fromStdString(largePath.string()), "JPEG")) large = largePath.string();
        if (little->save(QString::fromStdString(smallPath.string()), "JPEG")) small = smallPath.string();
        if (large.empty() || small.empty()) {
            large.clear();
            small.clear();
        }
        finish();
    });
}

}  // namespace pm
