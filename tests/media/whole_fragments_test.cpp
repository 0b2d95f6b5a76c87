// A fragmented movie whose writing stopped midway (a full disk, a kill) is
// cut back to its last whole fragment, after which every packet decodes.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "editor/media_fixture.h"
#include "media/fragmented_movie.h"
#include "media/whole_fragments.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;

// A top-level box and the bytes it claims, [at, end), with end taken from its 32-bit size.
struct Box {
    std::string type;
    std::uint64_t at = 0, end = 0;
};

// Lists boxes from offset 0 while a whole 8-byte header fits in the file. A size below 8
// (including 0 and the 64-bit marker 1) stops the list. Only the header has to fit, so the last
// box may claim an end past the file's size.
std::vector<Box> topBoxes(const fs::path& movie) {
    std::vector<Box> boxes;
    std::ifstream in(movie, std::ios::binary);
    const auto size = fs::file_size(movie);
    for (std::uint64_t at = 0; at + 8 <= size;) {
        unsigned char h[8];
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(h), 8);
        // Joins the four size bytes big-endian: 00 00 01 00 gives 256.
        const std::uint64_t n = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (n < 8) break;
        boxes.push_back({std::string(reinterpret_cast<char*>(h + 4), 4), at, at + n});
        at += n;
    }
    return boxes;
}

// Counts from 0, so nth(boxes, "mdat", 2) is the third mdat. When the box is absent, it records a
// test failure and returns a Box with at and end 0, so the test goes on.
Box nth(const std::vector<Box>& boxes, const std::string& type, int n) {
    for (const auto& b : boxes)
        if (b.type == type && n-- == 0) return b;
    ADD_FAILURE() << "no " << type << " box";
    return {};
}

struct Decoded {
    int packets = 0;
    int errors = 0;  // packets the decoders refused or flagged as damaged
    int pictures = 0;
};

// Every packet of every track, decoded with damage counted as an error.
Decoded decodeAll(const fs::path& movie) {
    Decoded d;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, movie.c_str(), nullptr, nullptr) < 0) {
        d.errors = -1;
        return d;
    }
    std::vector<AVCodecContext*> decoders(fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodec* c = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
        if (!c) continue;
        decoders[i] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(decoders[i], fmt->streams[i]->codecpar);
        // These flags make the decoders report damage they would otherwise conceal, so a packet
        // cut short shows up in the error count.
        decoders[i]->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
        avcodec_open2(decoders[i], c, nullptr);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes every frame the decoder has ready. EAGAIN and EOF end the drain normally; any other
    // failure counts once and ends it.
    auto drain = [&](AVCodecContext* dec) {
        for (;;) {
            const int r = avcodec_receive_frame(dec, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) {
                ++d.errors;
                return;
            }
            // A frame that was produced but carries error flags or the corrupt mark still counts
            // as an error.
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++d.errors;
            if (dec->codec_type == AVMEDIA_TYPE_VIDEO) ++d.pictures;
            av_frame_unref(frame);
        }
    };
    for (;;) {
        const int r = av_read_frame(fmt, pkt);
        if (r == AVERROR_EOF) break;
        // A read failure other than EOF counts as one error and ends reading, so a damaged tail is
        // not silently skipped.
        if (r < 0) {
            ++d.errors;
            break;
        }
        AVCodecContext* dec = decoders[pkt->stream_index];
        if (dec) {
            ++d.packets;
            // A packet the demuxer marked corrupt counts as an error even though it is still sent;
            // the drain runs either way.
            if ((pkt->flags & AV_PKT_FLAG_CORRUPT) || avcodec_send_packet(dec, pkt) < 0) ++d.errors;
            drain(dec);
        }
        av_packet_unref(pkt);
    }
    // A null packet flushes each decoder, so pictures held back for reordering come out and are
    // counted before the decoder is freed.
    for (auto* dec : decoders) {
        if (!dec) continue;
        avcodec_send_packet(dec, nullptr);
        drain(dec);
        avcodec_free_context(&dec);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return d;
}

TEST(WholeFragments, AMovieCutOffEndsAtItsLastWholeFragmentAndDecodesToItsEnd) {
    const fs::path dir = test::makeTempDir("fragments");
    // Four seconds as the recorder writes them: one fragment a second.
    test::RecordingRecipe recipe;
    recipe.frames = 120;
    recipe.asTheRecorderWrites = true;
    const fs::path whole = dir / "whole.mp4";
    ASSERT_FALSE(test::writeRecording(whole, recipe));
    // Cut points are computed from the intact file's boxes. This stays valid because every case
    // starts again from a copy of that file.
    const auto boxes = topBoxes(whole);
    const auto size = fs::file_size(whole);
    // At least three mdat boxes are needed so that nth(boxes, "mdat", 2), the third fragment's
    // pictures, exists.
    ASSERT_GE(std::count_if(boxes.begin(), boxes.end(), [](const Box& b) { return b.type == "mdat"; }), 3);

    struct Case {
        const char* name;
        std::function<std::uint64_t()> cut;   // the file's size after the stop
        std::function<std::uint64_t()> kept;  // where it should end; 0: nothing to keep (left as it is)
    };
    // The end of the second mdat, where the second whole fragment ends. Every cut inside the third
    // fragment, down to 3 bytes into its moof's size field, must trim back to this point.
    const auto secondEnd = [&] { return nth(boxes, "mdat", 1).end; };
    const Case cases[] = {
        {"inside the third fragment's pictures", [&] { return nth(boxes, "mdat", 2).at + 300; }, secondEnd},
        {"one byte short of the third fragment's end", [&] { return nth(boxes, "mdat", 2).end - 1; }, secondEnd},
        {"inside the third fragment's header", [&] { return nth(boxes, "moof", 2).at + 20; }, secondEnd},
        {"inside a box's own size field", [&] { return nth(boxes, "moof", 2).at + 3; }, secondEnd},
        {"between the third header and its pictures", [&] { return nth(boxes, "moof", 2).end; }, secondEnd},
        {"right after a whole fragment", secondEnd, secondEnd},
        {"the whole movie", [&] { return size; }, [&] { return size; }},
        {"inside the movie header", [&] { return nth(boxes, "moov", 0).end - 10; }, [] { return 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path movie = dir / "cut.mp4";
        // Overwrites the previous case's cut file, so each case trims a fresh copy.
        fs::copy_file(whole, movie, fs::copy_options::overwrite_existing);
        const auto cut = c.cut();
        fs::resize_file(movie, cut);
        const auto trim = trimToWholeFragments(movie);
        if (c.kept() == 0) {
            EXPECT_FALSE(trim);
            EXPECT_EQ(fs::file_size(movie), cut) << "a file without its movie header is left alone";
            continue;
        }
        ASSERT_TRUE(trim);
        EXPECT_EQ(trim->kept, c.kept());
        // `cut` is the number of bytes removed. A stop 300 bytes into the third mdat removes those
        // 300 bytes plus the third moof.
        EXPECT_EQ(trim->cut, cut - c.kept());
        ASSERT_EQ(fs::file_size(movie), c.kept());
        const auto measured = measureFragmentedMovie(movie);
        ASSERT_TRUE(measured);
        EXPECT_FALSE(measured->truncated);
        const Decoded d = decodeAll(movie);
        EXPECT_EQ(d.errors, 0);
        EXPECT_GT(d.pictures, 0);
        // A second look finds nothing more to cut.
        EXPECT_EQ(trimToWholeFragments(movie)->cut, 0u);
    }
}

TEST(WholeFragments, OnlyTheFragmentCutOffIsLost) {
    const fs::path dir = test::makeTempDir("fragments");
    test::RecordingRecipe recipe;
    recipe.frames = 120;
    recipe.asTheRecorderWrites = true;
    const fs::path movie = dir / "cut.mp4";
    ASSERT_FALSE(test::writeRecording(movie, recipe));
    const Decoded whole = decodeAll(movie);
    ASSERT_EQ(whole.errors, 0);
    const auto boxes = topBoxes(movie);
    // A stop 500 bytes into the fourth mdat. At one fragment a second and 30 pictures a second,
    // the three whole fragments left hold about 90 pictures.
    fs::resize_file(movie, nth(boxes, "mdat", 3).at + 500);
    ASSERT_TRUE(trimToWholeFragments(movie));
    const Decoded d = decodeAll(movie);
    EXPECT_EQ(d.errors, 0);
    // Three of the four one-second fragments remain.
    EXPECT_NEAR(d.pictures, 90, 2);
}

}  // namespace
}  // namespace pm
