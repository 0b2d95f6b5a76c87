// The export's own movie writer: samples whose bytes arrive late (a cut
// point's re-encode) still play in their place, and the index ends up where
// it was asked for, whether the room kept for it was enough or not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/export/mp4_writer.h"
#include "media/ffmpeg_util.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;
using media_export::Mp4Writer;

constexpr AVRational kVideoTb{1, 15360};
constexpr int kFrame = 512;  // one picture at 30 per second
constexpr int kRate = 48000;

std::shared_ptr<AVCodecParameters> videoParameters() {
    std::shared_ptr<AVCodecParameters> p(avcodec_parameters_alloc(),
                                         [](AVCodecParameters* x) { avcodec_parameters_free(&x); });
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = AV_CODEC_ID_H264;
    p->width = 640;
    p->height = 360;
    // avcC: baseline, 4-byte lengths, one SPS and one PPS.
    const std::uint8_t avcc[] = {1,    0x42, 0xc0, 0x1e, 0xff, 0xe1, 0x00, 0x04, 0x67, 0x42,
                                 0xc0, 0x1e, 0x01, 0x00, 0x04, 0x68, 0xce, 0x3c, 0x80};
    p->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof avcc + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(p->extradata, avcc, sizeof avcc);
    p->extradata_size = sizeof avcc;
    return p;
}

std::shared_ptr<AVCodecParameters> audioParameters() {
    std::shared_ptr<AVCodecParameters> p(avcodec_parameters_alloc(),
                                         [](AVCodecParameters* x) { avcodec_parameters_free(&x); });
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = AV_CODEC_ID_AAC;
    p->sample_rate = kRate;
    p->frame_size = 1024;
    av_channel_layout_default(&p->ch_layout, 2);
    const std::uint8_t asc[] = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
    p->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof asc + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(p->extradata, asc, sizeof asc);
    p->extradata_size = sizeof asc;
    return p;
}

// A packet whose bytes say which track and sample it is.
ff::PacketPtr packet(char track, int n, std::int64_t pts, std::int64_t duration, bool key, int size = 300) {
    ff::PacketPtr p = ff::makePacket();
    av_new_packet(p.get(), size);
    const std::string text = std::string(1, track) + std::to_string(n);
    std::memset(p->data, '.', static_cast<size_t>(size));
    std::memcpy(p->data, text.data(), text.size());
    p->pts = p->dts = pts;
    p->duration = duration;
    if (key) p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

struct ReadBack {
    std::vector<std::string> video, audio;  // each sample's label, in the order read
    std::vector<std::int64_t> videoPts;
    std::vector<bool> videoKey;
    double videoSeconds = 0, audioSeconds = 0;
    std::vector<std::string> topBoxes;
};

std::vector<std::string> topLevelBoxes(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    const auto length = static_cast<std::int64_t>(fs::file_size(file));
    std::int64_t pos = 0;
    while (pos + 8 <= length) {
        in.seekg(pos);
        unsigned char h[16] = {};
        in.read(reinterpret_cast<char*>(h), 16);
        std::uint64_t size = (std::uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (size == 1) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        }
        out.emplace_back(reinterpret_cast<char*>(h) + 4, 4);
        if (size < 8) break;
        pos += static_cast<std::int64_t>(size);
    }
    return out;
}

// The movie read as stored: no probing, no parsing (the samples are labels,
// not pictures).
ff::InputPtr openStored(const fs::path& file) {
    AVFormatContext* raw = avformat_alloc_context();
    raw->flags |= AVFMT_FLAG_NOPARSE;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return nullptr;
    return ff::InputPtr(raw);
}

ReadBack readBack(const fs::path& file) {
    ReadBack r;
    r.topBoxes = topLevelBoxes(file);
    ff::InputPtr in = openStored(file);
    if (!in) return r;
    ff::PacketPtr p = ff::makePacket();
    while (av_read_frame(in.get(), p.get()) >= 0) {
        const AVStream* st = in->streams[p->stream_index];
        std::string label(reinterpret_cast<const char*>(p->data), static_cast<size_t>(std::min(p->size, 6)));
        label = label.substr(0, label.find('.'));
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            r.video.push_back(label);
            r.videoPts.push_back(av_rescale_q(p->pts, st->time_base, kVideoTb));
            r.videoKey.push_back((p->flags & AV_PKT_FLAG_KEY) != 0);
        } else {
            r.audio.push_back(label);
        }
        av_packet_unref(p.get());
    }
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        const double s = st->duration > 0 ? st->duration * av_q2d(st->time_base) : 0;
        (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? r.videoSeconds : r.audioSeconds) = s;
    }
    return r;
}

struct Layout {
    const char* name;
    std::int64_t room;  // kept for the index at the front
    std::vector<std::string> boxes;
    bool moved;
};

class Mp4WriterLayout : public ::testing::TestWithParam<Layout> {};

// 2 s of 30 fps pictures and sound; pictures 0-14 (a cut point's re-encode,
// starting with a key picture) arrive after everything else was written.
TEST_P(Mp4WriterLayout, LateSamplesPlayInTheirPlaceAndTheIndexLandsWhereAsked) {
    const Layout& l = GetParam();
    const fs::path file = test::makeTempDir("mp4-writer") / (std::string(l.name) + ".mp4");
    Mp4Writer w;
    ASSERT_EQ(w.open(file.string()), 0);
    auto vp = videoParameters();
    auto ap = audioParameters();
    const int v = w.addStream(vp.get(), kVideoTb);
    const int a = w.addStream(ap.get(), AVRational{1, kRate});
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    ASSERT_EQ(w.writeHeader(l.room), 0);

    const int place = w.reserve(v);
    ASSERT_GE(place, 0);
    std::vector<ff::PacketPtr> late;
    for (int n = 0; n < 15; ++n) late.push_back(packet('v', n, std::int64_t{n} * kFrame, kFrame, n == 0, 2000 + n));
    int audioN = 0;
    for (int n = 15; n < 60; ++n) {
        ASSERT_EQ(w.write(packet('v', n, std::int64_t{n} * kFrame, kFrame, n == 30).get(), v, kVideoTb), 0);
        // The sound of the same stretch, 1024 samples a frame, in time order.
        while (audioN * 1024 * 30 < (n - 14) * kRate) {
            ASSERT_EQ(w.write(packet('a', audioN, std::int64_t{audioN} * 1024, 1024, true, 200).get(), a,
                              AVRational{1, kRate}),
                      0);
            ++audioN;
        }
    }
    ASSERT_EQ(w.fill(place, late, kVideoTb), 0);
    ASSERT_EQ(w.finish(), 0);
    EXPECT_EQ(w.movedMediaData(), l.moved);

    const ReadBack r = readBack(file);
    EXPECT_EQ(r.topBoxes, l.boxes);
    ASSERT_EQ(r.video.size(), 60u);
    for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(r.video[static_cast<size_t>(n)], "v" + std::to_string(n));
        EXPECT_EQ(r.videoPts[static_cast<size_t>(n)], std::int64_t{n} * kFrame);
        EXPECT_EQ(r.videoKey[static_cast<size_t>(n)], n == 0 || n == 30);
    }
    ASSERT_EQ(r.audio.size(), static_cast<size_t>(audioN));
    EXPECT_EQ(r.audio.front(), "a0");
    EXPECT_EQ(r.audio.back(), "a" + std::to_string(audioN - 1));
    EXPECT_DOUBLE_EQ(r.videoSeconds, 2.0);
    EXPECT_NEAR(r.audioSeconds, audioN * 1024.0 / kRate, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Mp4WriterLayout,
    ::testing::Values(Layout{"Enough", Mp4Writer::indexRoomFor(60 + 100), {"ftyp", "moov", "free", "mdat"}, false},
                      Layout{"TooLittle", 64, {"ftyp", "moov", "mdat"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer of one video track into a file of the test's own.
class Mp4WriterTest : public ::testing::Test {
protected:
    // Opens `name` with `room` kept for the index; the video track's index.
    int openVideo(const std::string& name, std::int64_t room) {
        file_ = test::makeTempDir("mp4-writer") / name;
        EXPECT_EQ(w_.open(file_.string()), 0);
        const int v = w_.addStream(video_.get(), kVideoTb);
        EXPECT_EQ(w_.writeHeader(room), 0);
        return v;
    }
    // Pictures `from` to `to` - 1 at 30 per second, the first one key.
    void writePictures(int v, int from, int to) {
        for (int n = from; n < to; ++n)
            ASSERT_EQ(w_.write(packet('v', n, std::int64_t{n} * kFrame, kFrame, n == from).get(), v, kVideoTb), 0);
    }

    std::shared_ptr<AVCodecParameters> video_ = videoParameters();
    fs::path file_;
    Mp4Writer w_;
};

// Room 0 means no room: the index follows the media data, which stays put.
TEST_F(Mp4WriterTest, WithoutRoomTheIndexFollowsTheMediaData) {
    const int v = openVideo("end.mp4", 0);
    writePictures(v, 0, 30);
    ASSERT_EQ(w_.finish(), 0);
    EXPECT_FALSE(w_.movedMediaData());
    const ReadBack r = readBack(file_);
    EXPECT_EQ(r.topBoxes, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    ASSERT_EQ(r.video.size(), 30u);
    EXPECT_EQ(r.video.back(), "v29");
    EXPECT_DOUBLE_EQ(r.videoSeconds, 1.0);
}

// Samples copied from a file laid out as a recording's fragments (a header,
// then each fragment's pictures and sound side by side) and handed over as a
// reader meets them, by time, the first five pictures a cut point's that
// come later: each sample plays in its place, and the fragments' sample data
// lies in the movie as it lay in the file, at the same place within a block
// (so that a file system that shares blocks can share it). Whether the movie
// lies on the file's file system or on another one.
TEST(Mp4WriterCopy, CopiedSamplesPlayInTheirPlaceAndLieAsInTheirFile) {
    const fs::path folder = test::makeTempDir("mp4-writer-copy");
    const fs::path source = folder / "recording.bin";
    struct Stored {
        std::string bytes;
        std::int64_t at;
    };
    std::vector<Stored> video, audio;
    std::string file(1234, 'h');  // the movie's header
    for (int f = 0; f < 2; ++f) {
        file += std::string(700, 'm');  // the fragment's header
        for (int n = 15 * f; n < 15 * (f + 1); ++n) {
            ff::PacketPtr p = packet('v', n, 0, 0, false, 3000 + 10 * n);
            video.push_back({std::string(reinterpret_cast<const char*>(p->data), p->size), std::int64_t(file.size())});
            file += video.back().bytes;
        }
        for (int n = 24 * f; n < 24 * (f + 1); ++n) {
            ff::PacketPtr p = packet('a', n, 0, 0, true, 200);
            audio.push_back({std::string(reinterpret_cast<const char*>(p->data), p->size), std::int64_t(file.size())});
            file += audio.back().bytes;
        }
    }
    {
        std::ofstream out(source, std::ios::binary);
        out << file;
    }
    const int sourceFd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sourceFd, 0);
    struct Case {
        const char* name;
        fs::path movie;
    };
    const fs::path elsewhere = fs::path("/dev/shm") / ("pm-mp4-writer-" + std::to_string(::getpid()));
    fs::create_directories(elsewhere);
    const Case cases[] = {
        {"beside the file", folder / "copied.mp4"},
        {"on another file system", elsewhere / "copied.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4Writer w;
        ASSERT_EQ(w.open(c.movie.string()), 0);
        auto vp = videoParameters();
        auto ap = audioParameters();
        const int v = w.addStream(vp.get(), kVideoTb);
        const int a = w.addStream(ap.get(), AVRational{1, kRate});
        ASSERT_EQ(w.writeHeader(Mp4Writer::indexRoomFor(100)), 0);
        const int place = w.reserve(v);
        std::vector<ff::PacketPtr> late;
        for (int n = 0; n < 5; ++n) late.push_back(packet('v', n, std::int64_t{n} * kFrame, kFrame, n == 0, 2000));
        int audioN = 0;
        for (int n = 0; n <= 30; ++n) {
            // The sound up to this picture's time first, as a reader by time meets it.
            while (audioN < 48 && (n == 30 || audioN * 1024 * 30 <= n * kRate)) {
                ff::PacketPtr p = packet('a', audioN, std::int64_t{audioN} * 1024, 1024, true, 200);
                ASSERT_EQ(w.copy(p.get(), a, AVRational{1, kRate}, sourceFd, audio[audioN].at), 0);
                ++audioN;
            }
            if (n < 5 || n == 30) continue;
            ff::PacketPtr p = packet('v', n, std::int64_t{n} * kFrame, kFrame, n == 15, 3000 + 10 * n);
            ASSERT_EQ(w.copy(p.get(), v, kVideoTb, sourceFd, video[n].at), 0);
        }
        ASSERT_EQ(w.endSource(), 0);
        ASSERT_EQ(w.fill(place, late, kVideoTb), 0);
        ASSERT_EQ(w.finish(), 0);

        const ReadBack r = readBack(c.movie);
        ASSERT_EQ(r.video.size(), 30u);
        for (int n = 0; n < 30; ++n) {
            EXPECT_EQ(r.video[static_cast<size_t>(n)], "v" + std::to_string(n));
            EXPECT_EQ(r.videoPts[static_cast<size_t>(n)], std::int64_t{n} * kFrame);
        }
        ASSERT_EQ(r.audio.size(), 48u);
        for (int n = 0; n < 48; ++n) EXPECT_EQ(r.audio[static_cast<size_t>(n)], "a" + std::to_string(n));
        // The second fragment's sample data, whole, at the same place within a block.
        std::ifstream in(c.movie, std::ios::binary);
        const std::string movie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::int64_t from = video[15].at, to = audio[47].at + 200;
        const std::size_t at = movie.find(file.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(static_cast<std::int64_t>(at) % 4096, from % 4096);
        // Nothing else of the file: neither the fragments' headers between
        // the samples nor the recorded pictures whose place others took.
        EXPECT_EQ(movie.find(std::string(100, 'm')), std::string::npos);
        for (int n = 0; n < 5; ++n)
            EXPECT_EQ(movie.find(video[static_cast<size_t>(n)].bytes), std::string::npos) << "v" << n;
    }
    ::close(sourceFd);
    fs::remove_all(elsewhere);
}

// A place never filled (a re-encode that never reported) is an error, not a
// movie with a hole in it; so is a track the writer cannot describe.
TEST_F(Mp4WriterTest, RefusesAnUnfilledPlaceAndTracksItCannotDescribe) {
    const int v = openVideo("unfilled.mp4", 4096);
    ASSERT_GE(w_.reserve(v), 0);
    writePictures(v, 1, 2);
    EXPECT_LT(w_.finish(), 0);

    auto annexB = videoParameters();
    annexB->extradata[0] = 0;  // a start code, not an avcC
    Mp4Writer other;
    ASSERT_EQ(other.open((file_.parent_path() / "annexb.mp4").string()), 0);
    EXPECT_LT(other.addStream(annexB.get(), kVideoTb), 0);
}

// A sample without a time (neither decoding nor showing time: FFmpeg's "no
// value", the smallest 64-bit number), or with times no index can sum, is
// refused on the way in, by write and fill alike; the movie written around it
// stays whole.
TEST_F(Mp4WriterTest, RefusesSamplesWhoseTimesItCannotIndex) {
    const int v = openVideo("untimed.mp4", 4096);
    writePictures(v, 0, 10);
    struct Case {
        const char* name;
        std::int64_t pts, dts, duration;
        AVRational tb;
    };
    const Case cases[] = {
        {"neither time", AV_NOPTS_VALUE, AV_NOPTS_VALUE, kFrame, kVideoTb},
        {"a decoding time at the 64-bit edge", INT64_MAX, INT64_MAX - 1, kFrame, kVideoTb},
        {"a showing time past the writer's range", Mp4Writer::kMaxSampleTime + 1, 10 * kFrame, kFrame, kVideoTb},
        {"a duration past the writer's range", 10 * kFrame, 10 * kFrame, Mp4Writer::kMaxSampleTime + 1, kVideoTb},
        {"a negative duration", 10 * kFrame, 10 * kFrame, -5, kVideoTb},
        {"a time base of nothing", 10, 10, 1, AVRational{0, 0}},
        {"a time in seconds that overflows the track's scale", INT64_MAX / 2, INT64_MAX / 2, 1, AVRational{1, 1}},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ff::PacketPtr p = packet('x', 0, 0, c.duration, false);
        p->pts = c.pts;
        p->dts = c.dts;
        EXPECT_EQ(w_.write(p.get(), v, c.tb), AVERROR(EINVAL));
        const int place = w_.reserve(v);
        std::vector<ff::PacketPtr> late;
        late.push_back(packet('x', 1, 0, c.duration, false));
        late.back()->pts = c.pts;
        late.back()->dts = c.dts;
        EXPECT_EQ(w_.fill(place, late, c.tb), AVERROR(EINVAL));
        // The place then gets a proper picture.
        std::vector<ff::PacketPtr> good;
        good.push_back(packet('v', n, std::int64_t{n} * kFrame, kFrame, false));
        ASSERT_EQ(w_.fill(place, good, kVideoTb), 0);
        ++n;
    }
    writePictures(v, n, 30);
    ASSERT_EQ(w_.finish(), 0);
    const ReadBack r = readBack(file_);
    ASSERT_EQ(r.video.size(), 30u);
    for (int k = 0; k < 30; ++k) EXPECT_EQ(r.video[static_cast<size_t>(k)], "v" + std::to_string(k));
    EXPECT_DOUBLE_EQ(r.videoSeconds, 1.0);
}

// The index keeps each sample as it was handed over, however irregular: a
// variable frame rate (steps and durations that change from picture to
// picture), pictures shown after they are decoded, sizes that differ, key
// pictures at uneven distances, samples of another track between them in the
// file, a kept place filled late, and a last picture without a duration,
// which lasts as long as the step before it.
TEST_F(Mp4WriterTest, KeepsEverySamplesTimesSizeAndKeyMarkHoweverIrregular) {
    struct Want {
        std::int64_t dts, pts, duration;
        int size;
        bool key;
    };
    std::vector<Want> want;
    std::int64_t dts = 0;
    for (int n = 0; n < 200; ++n) {
        const std::int64_t step = n % 7 == 3 ? 3 * kFrame : n % 11 == 5 ? kFrame / 2 : kFrame;
        want.push_back({dts, dts + (n % 3) * kFrame, n == 199 ? 0 : step, 100 + (n * 37) % 900, n % 45 == 0 || n == 7});
        dts += step;
    }
    const fs::path file = test::makeTempDir("mp4-writer") / "irregular.mp4";
    Mp4Writer w;
    ASSERT_EQ(w.open(file.string()), 0);
    auto vp = videoParameters();
    auto ap = audioParameters();
    const int v = w.addStream(vp.get(), kVideoTb);
    const int a = w.addStream(ap.get(), AVRational{1, kRate});
    ASSERT_EQ(w.writeHeader(Mp4Writer::indexRoomFor(400)), 0);
    auto picture = [&](int n) {
        const Want& x = want[static_cast<size_t>(n)];
        ff::PacketPtr p = packet('v', n, x.pts, x.duration, x.key, x.size);
        p->dts = x.dts;
        return p;
    };
    int place = -1;
    std::vector<ff::PacketPtr> late;
    for (int n = 0; n < 200; ++n) {
        if (n == 90) place = w.reserve(v);
        if (n >= 90 && n < 95) {
            late.push_back(picture(n));
            continue;
        }
        ASSERT_EQ(w.write(picture(n).get(), v, kVideoTb), 0);
        if (n % 4 == 0) {
            ASSERT_EQ(
                w.write(packet('a', n / 4, std::int64_t{n / 4} * 1024, 1024, true, 150).get(), a, AVRational{1, kRate}),
                0);
        }
    }
    ASSERT_EQ(w.fill(place, late, kVideoTb), 0);
    ASSERT_EQ(w.finish(), 0);

    ff::InputPtr in = openStored(file);
    ASSERT_TRUE(in);
    ff::PacketPtr p = ff::makePacket();
    int n = 0;
    std::int64_t firstDts = 0;
    while (av_read_frame(in.get(), p.get()) >= 0) {
        const AVStream* st = in->streams[p->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            SCOPED_TRACE(n);
            ASSERT_LT(n, 200);
            const Want& x = want[static_cast<size_t>(n)];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data), 2 + (n > 9) + (n > 99)),
                      "v" + std::to_string(n));
            EXPECT_EQ(p->size, x.size);
            EXPECT_EQ((p->flags & AV_PKT_FLAG_KEY) != 0, x.key);
            // Decoding times as handed over, counted from the first one.
            if (n == 0) firstDts = av_rescale_q(p->dts, st->time_base, kVideoTb);
            EXPECT_EQ(av_rescale_q(p->dts, st->time_base, kVideoTb) - firstDts, x.dts);
            EXPECT_EQ(av_rescale_q(p->pts - p->dts, st->time_base, kVideoTb), x.pts - x.dts);
            ++n;
        }
        av_packet_unref(p.get());
    }
    EXPECT_EQ(n, 200);
    // The track lasts to the end of its last picture, which lasts a step.
    const AVStream* vs = in->streams[v];
    EXPECT_EQ(av_rescale_q(vs->duration, vs->time_base, kVideoTb), want[199].dts + (want[199].dts - want[198].dts));
}

// A picture that starts later than the track (a late first picture) keeps
// its time: an empty stretch goes before it.
TEST_F(Mp4WriterTest, ATrackThatStartsLateKeepsItsStart) {
    const int v = openVideo("late.mp4", Mp4Writer::indexRoomFor(30));
    writePictures(v, 15, 30);
    ASSERT_EQ(w_.finish(), 0);
    ff::InputPtr in = openStored(file_);
    ASSERT_TRUE(in);
    ff::PacketPtr p = ff::makePacket();
    ASSERT_GE(av_read_frame(in.get(), p.get()), 0);
    EXPECT_NEAR(p->pts * av_q2d(in->streams[p->stream_index]->time_base), 0.5, 1e-3);
}

}  // namespace
}  // namespace pm
