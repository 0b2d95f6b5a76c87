// FFmpeg's own messages, libx264's statistics after a file among them, reach
// the log at a level that fits and not the terminal.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}


#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "media/ffmpeg_messages.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace pm {
namespace {

// Encodes a few small pictures with libx264 and closes the encoder, which
// then tells its statistics ("frame I:..."), as after each recording.
void encodeWithX264() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 64;
    c->height = 64;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 30};
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    AVPacket* packet = av_packet_alloc();
    for (int i = 0; i <= 5; ++i) {
        ASSERT_EQ(av_frame_make_writable(frame), 0);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 32 : 64); ++y)
                for (int x = 0; x < (p ? 32 : 64); ++x)
                    frame->data[p][y * frame->linesize[p] + x] = static_cast<std::uint8_t>(x * 3 + y + i * 7);
        frame->pts = i;
        avcodec_send_frame(c, i < 5 ? frame : nullptr);
        while (avcodec_receive_packet(c, packet) == 0) av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
}

TEST(FfmpegMessages, GoToTheLogAtALevelThatFitsAndNotToTheTerminal) {
    // The media layer logs through spdlog's default logger: this test's sink.
    auto log = std::make_shared<test::LogLines>();
    const auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("ffmpeg-messages", log);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    routeFfmpegMessagesToLog();
    const std::string written = test::standardErrorOf([] {
        encodeWithX264();
        // A line in two pieces, a warning and an error.
        av_log(nullptr, AV_LOG_INFO, "first half, ");
        av_log(nullptr, AV_LOG_INFO, "second half\n");
        av_log(nullptr, AV_LOG_WARNING, "a warning\n");
        av_log(nullptr, AV_LOG_ERROR, "an error\n");
        av_log(nullptr, AV_LOG_DEBUG, "below the level\n");
    });
    EXPECT_EQ(written, "") << "FFmpeg wrote to the terminal";
    bool statistics = false;
    for (const auto& line : log->lines())
        statistics |= line.rfind("debug [FFmpeg] [libx264 @ ", 0) == 0 && line.find("frame I:") != std::string::npos;
    EXPECT_TRUE(statistics) << log->text();
    EXPECT_TRUE(log->hasLine("debug [FFmpeg] first half, second half"));
    EXPECT_TRUE(log->hasLine("warning [FFmpeg] a warning"));
    EXPECT_TRUE(log->hasLine("warning [FFmpeg] an error"));
    EXPECT_FALSE(log->contains("below the level"));
    spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace pm
