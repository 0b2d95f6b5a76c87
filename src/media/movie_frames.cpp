/*
 * Turns a movie's video pictures into QImages with FFmpeg: each entry point opens the file, picks
 * the best video stream, and, except movieVideoSize, which reads only the stream's parameters,
 * decodes packets into frames and converts them with swscale through convertedImage. readFrame
 * seeks back to a key picture and decodes forward to the first frame at or after the asked time,
 * at the picture's own size. decodeMovieFrames decodes frames from the start, up to a cap, each
 * scaled to fit a box, and reports the frame duration.
 */
#include "media/movie_frames.h"

#include <cstdlib>

#include "media/ffmpeg_util.h"
#include "platform/scale_rows.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace pm {

QImage convertedImage(SwsContext* sws, const AVFrame* source, QSize size, int format, QImage::Format imageFormat) {
    QImage image(size, imageFormat);
    if (image.isNull()) return {};
    // The count passed last is the image's own row stride, padding included.
    const auto rowBytes = static_cast<std::size_t>(image.bytesPerLine());
    if (!ff::scaleIntoRows(sws, source, size.width(), size.height(), static_cast<AVPixelFormat>(format), image.bits(),
                           image.bytesPerLine(), rowBytes))
        return {};
    return image;
}

QSize movieVideoSize(const std::filesystem::path& movie) {
    int err = 0;
    auto input = ff::openInput(movie.string(), &err);
    if (!input) return {};
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return {};
    const auto* par = input->streams[index]->codecpar;
    // Absolute values, so a negative dimension in the parameters still gives a positive size.
    return QSize(std::abs(par->width), std::abs(par->height));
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
    // For example 2.5 s is 2500000 in AV_TIME_BASE units, which becomes 225000 ticks in a 1/90000
    // time base.
    const int64_t target =
        av_rescale_q(static_cast<int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
    // A backward seek lands on a key picture at or before the target, from which decoding can
    // reach it; at 0 s or before, decoding starts from the file's beginning.
    if (seconds > 0) av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD);

    auto packet = ff::makePacket();
    auto frame = ff::makeFrame();
    ff::FramePtr chosen;
    bool draining = false;
    // Each round reads one packet, or, at the end of the file, sends a null packet so the decoder
    // gives up the frames it still holds; then it takes every frame the decoder has ready.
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
            // A frame without a timestamp, or any first frame when the time asked is 0 or less, is
            // taken as it comes.
            if (pts == AV_NOPTS_VALUE || pts >= target || seconds <= 0) {
                // Cloned because `frame` is reused and unreferenced for the frames that follow.
                chosen.reset(av_frame_clone(frame.get()));
                break;
            }
            av_frame_unref(frame.get());
        }
        // After the flush the inner loop has taken every remaining frame, so another round would
        // find none.
        if (draining && !chosen) break;
    }
    if (!chosen || chosen->width <= 0 || chosen->height <= 0) return std::nullopt;
    if (actual) {
        // For example 225000 ticks at 1/90000 is 2.5 s; a frame without a timestamp reports 0.
        const int64_t pts = chosen->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : chosen->best_effort_timestamp;
        *actual = pts * av_q2d(stream->time_base);
    }
    SwsContext* sws =
        sws_getContext(chosen->width, chosen->height, static_cast<AVPixelFormat>(chosen->format), chosen->width,
                       chosen->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return std::nullopt;
    QImage image = convertedImage(sws, chosen.get(), QSize(chosen->width, chosen->height), AV_PIX_FMT_RGB24,
                                  QImage::Format_RGB888);
    sws_freeContext(sws);
    if (image.isNull()) return std::nullopt;
    return image;
}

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
            // A guessed rate of 30000/1001 gives 1001/30000, about 0.0334 s; an unknown rate
            // (numerator 0) gives 1/15 s.
            if (frameDuration) *frameDuration = rate.num > 0 ? double(rate.den) / rate.num : 1.0 / 15;
        }
    }
    auto take = [&](AVFrame* f) {
        // For example 1920x1080 in a 320x320 box becomes 320x180; a frame or box with a zero side
        // gives an empty size and the frame is skipped.
        QSize size = QSize(f->width, f->height).scaled(box, Qt::KeepAspectRatio);
        if (size.isEmpty()) return;
        // The cached context is kept while the frame's size, format and the target stay the same,
        // and replaced otherwise.
        sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), size.width(),
                                   size.height(), AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) return;
        QImage image = convertedImage(sws, f, size, AV_PIX_FMT_RGB32, QImage::Format_RGB32);
        if (!image.isNull()) frames.push_back(std::move(image));
    };
    // Checked only between packets, so all frames that one packet yields are taken.
    constexpr std::size_t kMaxFrames = 600;  // a short movie only
    while (dec && frames.size() < kMaxFrames && av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(dec, packet) >= 0) {
            while (avcodec_receive_frame(dec, frame) >= 0) take(frame);
        }
        av_packet_unref(packet);
    }
    if (dec) {
        // The null packet makes the decoder hand out the frames it still holds.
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

}  // namespace pm
