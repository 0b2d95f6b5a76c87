// A cut point's decoder takes its pictures from blocks of its own on huge
// pages: what it decodes there must be what it decodes with FFmpeg's own
// allocator, byte for byte, in a few blocks used again and again, and a
// picture kept after the decoder and its blocks' owner are gone stays whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "editor/media_fixture.h"
#include "media/export/picture_pages.h"
#include "media/ffmpeg_util.h"
#include "support/test_util.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace pm {
namespace {
namespace fs = std::filesystem;
using media_export::PicturePages;

// The visible bytes of a picture (its rows without their padding), hashed.
std::uint64_t pictureHash(const AVFrame* f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    std::uint64_t h = 1469598103934665603ull;
    for (int plane = 0; plane < 3 && f->data[plane]; ++plane) {
        const int w = plane == 0 ? f->width : AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w);
        const int rows = plane == 0 ? f->height : AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x)
                h = (h ^ f->data[plane][static_cast<std::ptrdiff_t>(y) * f->linesize[plane] + x]) * 1099511628211ull;
    }
    return h;
}

struct Decoded {
    std::vector<std::uint64_t> hashes;
    bool laidOutWell = true;  // every plane 64-byte aligned, inside the picture's block
    ff::FramePtr kept;        // the last picture, still referenced
};

// Decodes every picture of the movie's video, from `pages` when given.
Decoded decodeAll(const fs::path& movie, PicturePages* pages) {
    Decoded d;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, movie.c_str(), nullptr, nullptr) < 0) return d;
    ff::InputPtr in(raw);
    avformat_find_stream_info(in.get(), nullptr);
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return d;
    const AVCodec* codec = avcodec_find_decoder(in->streams[v]->codecpar->codec_id);
    ff::CodecPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), in->streams[v]->codecpar);
    dec->thread_count = 2;
    dec->thread_type = FF_THREAD_SLICE;
    if (pages) pages->serve(dec.get());
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return d;
    ff::PacketPtr pkt = ff::makePacket();
    ff::FramePtr frame = ff::makeFrame();
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            d.hashes.push_back(pictureHash(frame.get()));
            if (pages) {
                const AVBufferRef* block = frame->buf[0];
                for (int p = 0; p < 3; ++p) {
                    const std::uint8_t* at = frame->data[p];
                    d.laidOutWell = d.laidOutWell && block && at && reinterpret_cast<std::uintptr_t>(at) % 64 == 0 &&
                                    at >= block->data && at < block->data + block->size;
                }
            }
            d.kept = ff::makeFrame();
            av_frame_move_ref(d.kept.get(), frame.get());
        }
    };
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == v) avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        drain();
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return d;
}

TEST(PicturePagesTest, PicturesDecodeAsWithTheLibrarysAllocatorInAFewBlocksAndOutliveTheirOwner) {
    const fs::path dir = test::makeTempDir("picture-pages");
    const fs::path movie = dir / "recording.mp4";
    test::RecordingRecipe r;
    r.width = 640;
    r.height = 360;
    r.frames = 40;
    r.gopFrames = 20;
    r.noisy = true;  // every picture differs from the one before
    r.audio = false;
    ASSERT_FALSE(test::writeRecording(movie, r));

    const Decoded expected = decodeAll(movie, nullptr);
    ASSERT_EQ(expected.hashes.size(), 40u);

    Decoded got;
    std::size_t blocks = 0;
    {
        PicturePages pages;
        got = decodeAll(movie, &pages);
        blocks = pages.blocksMapped();
    }
    EXPECT_EQ(got.hashes, expected.hashes);
    EXPECT_TRUE(got.laidOutWell);
    // The decoder holds a reference picture and the one it decodes; the
    // blocks come round again rather than one per picture.
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(blocks, 4u);
    // The last picture, kept past its decoder and the blocks' owner.
    ASSERT_TRUE(got.kept && got.kept->buf[0]);
    EXPECT_EQ(pictureHash(got.kept.get()), expected.hashes.back());
}

}  // namespace
}  // namespace pm
