// A movie open for its index hands out its samples from the index alone
// exactly as the demuxer hands them out as packets, where the index tells
// them all, and says so only there; the headers of a recording's fragments
// are asked for at once from the index of its random access points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "editor/media_fixture.h"
#include "media/damaged_movies.h"
#include "media/indexed_movie.h"
#include "media/mp4_boxes.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;

struct Sample {
    int stream;
    std::int64_t pts, dts, pos;
    int size;
    bool key;
    bool operator==(const Sample&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Sample& s) {
    return o << "{stream " << s.stream << ", pts " << s.pts << ", dts " << s.dts << ", pos " << s.pos << ", size "
             << s.size << ", key " << s.key << "}";
}

Sample sampleOf(const AVPacket* p) {
    return Sample{p->stream_index, p->pts, p->dts, p->pos, p->size, (p->flags & AV_PKT_FLAG_KEY) != 0};
}

// The samples from `seconds` of the video on (backward to its key picture),
// as the demuxer reads them, and as the cursor gives them (with each one's
// duration and the first bytes of the first video sample, filled).
struct Read {
    std::vector<Sample> demuxed, indexed;
    std::vector<std::int64_t> durations, gaps;  // the cursor's durations; the gaps to each stream's next sample
    bool filledAsDemuxed = false;
};

Read readBoth(const fs::path& file, double seconds) {
    Read r;
    int err = 0;
    auto demuxed = ff::IndexedMovie::open(file.string(), &err);
    auto indexed = ff::IndexedMovie::open(file.string(), &err);
    if (!demuxed || !indexed) return r;
    // Packets as the export reads them: as the file stores them, no parser
    // looking into their (unread) bytes.
    AVFormatContext* d = demuxed->movie();
    d->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    const int v = av_find_best_stream(d, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const auto ts = static_cast<std::int64_t>(seconds / av_q2d(d->streams[v]->time_base));
    av_seek_frame(d, v, ts, AVSEEK_FLAG_BACKWARD);
    ff::PacketPtr pkt = ff::makePacket();
    std::vector<std::uint8_t> firstVideo;
    while (av_read_frame(d, pkt.get()) >= 0) {
        if (firstVideo.empty() && pkt->stream_index == v && demuxed->fill(pkt.get()) == 0)
            firstVideo.assign(pkt->data, pkt->data + pkt->size);
        r.demuxed.push_back(sampleOf(pkt.get()));
        av_packet_unref(pkt.get());
    }
    ff::SampleCursor cursor(*indexed);
    cursor.seek(v, ts);
    std::vector<std::int64_t> lastDts(indexed->movie()->nb_streams, AV_NOPTS_VALUE);
    std::vector<size_t> lastAt(indexed->movie()->nb_streams, 0);
    bool filled = false;
    while (cursor.next(pkt.get()) >= 0) {
        const Sample s = sampleOf(pkt.get());
        if (pkt->data || pkt->buf) return r;  // no bytes are read for a sample
        if (!filled && s.stream == v) {
            filled = true;
            r.filledAsDemuxed = indexed->fill(pkt.get()) == 0 &&
                                std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size) == firstVideo;
        }
        // Each sample lasts until the next one of its stream.
        if (lastDts[static_cast<size_t>(s.stream)] != AV_NOPTS_VALUE)
            r.gaps[lastAt[static_cast<size_t>(s.stream)]] = s.dts - lastDts[static_cast<size_t>(s.stream)];
        lastDts[static_cast<size_t>(s.stream)] = s.dts;
        lastAt[static_cast<size_t>(s.stream)] = r.indexed.size();
        r.indexed.push_back(s);
        r.durations.push_back(pkt->duration);
        r.gaps.push_back(-1);
        av_packet_unref(pkt.get());
    }
    return r;
}

// `from` written again as one movie header for all its samples (no fragments).
bool remux(const fs::path& from, const fs::path& to) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) return false;
    ff::InputPtr input(in);
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", to.c_str()) < 0) return false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(out, [](AVFormatContext* c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    for (unsigned k = 0; k < in->nb_streams; ++k) {
        AVStream* st = avformat_new_stream(out, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, in->streams[k]->codecpar) < 0) return false;
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[k]->time_base;
    }
    if (avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0) return false;
    ff::PacketPtr pkt = ff::makePacket();
    while (av_read_frame(in, pkt.get()) >= 0) {
        av_packet_rescale_ts(pkt.get(), in->streams[pkt->stream_index]->time_base,
                             out->streams[pkt->stream_index]->time_base);
        pkt->pos = -1;
        if (av_interleaved_write_frame(out, pkt.get()) < 0) return false;
    }
    return av_write_trailer(out) == 0;
}

// Five seconds as the recorder writes them (fragments of a second, the
// index of random access points last), at `dir`/recording.mp4; empty when
// it could not be written.
fs::path recorded(const fs::path& dir) {
    const fs::path movie = dir / "recording.mp4";
    test::RecordingRecipe recipe;
    recipe.frames = 150;
    recipe.asTheRecorderWrites = true;
    return test::writeRecording(movie, recipe) ? fs::path() : movie;
}

struct CursorCase {
    const char* name;
    bool fragments;  // as the recorder writes them (fragments of a second); else one movie header for all
    double from;     // seconds
};

class SampleCursorTest : public ::testing::TestWithParam<CursorCase> {};

TEST_P(SampleCursorTest, GivesTheDemuxersPacketsInItsOrderWithoutReadingThem) {
    const CursorCase& c = GetParam();
    const fs::path dir = test::makeTempDir("sample-cursor");
    const fs::path recording = recorded(dir);
    ASSERT_FALSE(recording.empty());
    const fs::path movie = c.fragments ? recording : dir / "whole.mp4";
    if (!c.fragments) {
        ASSERT_TRUE(remux(recording, movie));
    }
    int err = 0;
    auto opened = ff::IndexedMovie::open(movie.string(), &err);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->indexTellsAll());

    const Read r = readBoth(movie, c.from);
    ASSERT_GT(r.demuxed.size(), 10u);
    EXPECT_EQ(r.indexed, r.demuxed);
    EXPECT_TRUE(r.filledAsDemuxed);
    // Every sample but each stream's last lasts until the next of its stream.
    for (size_t k = 0; k < r.indexed.size(); ++k) {
        if (r.gaps[k] >= 0) {
            EXPECT_EQ(r.durations[k], r.gaps[k]) << "sample " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, SampleCursorTest,
                         ::testing::Values(CursorCase{"OneHeaderFromTheStart", false, 0.0},
                                           CursorCase{"OneHeaderFromInsideAGroup", false, 2.5},
                                           CursorCase{"FragmentsFromTheStart", true, 0.0},
                                           CursorCase{"FragmentsFromInsideAGroup", true, 2.5},
                                           CursorCase{"FragmentsFromPastTheEnd", true, 60.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleCursorTest, DiscardedStreamsAreLeftOutOfTheOrderTheOthersKeep) {
    const fs::path dir = test::makeTempDir("sample-cursor-discard");
    const fs::path movie = dir / "recording.mp4";
    test::RecordingRecipe recipe;
    recipe.asTheRecorderWrites = true;
    ASSERT_FALSE(test::writeRecording(movie, recipe));
    int err = 0;
    auto m = ff::IndexedMovie::open(movie.string(), &err);
    ASSERT_TRUE(m);
    const Read all = readBoth(movie, 0);
    const int a = av_find_best_stream(m->movie(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(a, 0);
    m->movie()->streams[a]->discard = AVDISCARD_ALL;
    ff::SampleCursor cursor(*m);
    cursor.seek(av_find_best_stream(m->movie(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0), 0);
    ff::PacketPtr pkt = ff::makePacket();
    std::vector<Sample> video;
    while (cursor.next(pkt.get()) >= 0) video.push_back(sampleOf(pkt.get()));
    std::vector<Sample> expected;
    for (const Sample& s : all.demuxed)
        if (s.stream != a) expected.push_back(s);
    EXPECT_EQ(video, expected);
}

TEST(SampleCursorTest, SamplesTheFileDoesNotHoldWholeAreLeftOut) {
    // A recording cut off inside its last fragment (the recorder killed):
    // that fragment's header is whole, its samples are not all there.
    const fs::path dir = test::makeTempDir("sample-cursor-cut");
    const fs::path movie = recorded(dir);
    ASSERT_FALSE(movie.empty());
    std::uint64_t lastData = 0, lastDataEnd = 0;
    {
        const mp4::FileBytes bytes(movie);
        mp4::BoxWalker top(bytes);
        while (const auto box = top.next())
            if (box->is("mdat") && box->payloadSize() > 1000) lastData = box->start, lastDataEnd = box->end;
    }
    ASSERT_GT(lastDataEnd, lastData);
    const auto size = static_cast<std::int64_t>((lastData + lastDataEnd) / 2);
    fs::resize_file(movie, static_cast<std::uintmax_t>(size));
    int err = 0;
    auto opened = ff::IndexedMovie::open(movie.string(), &err);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->indexTellsAll());

    const Read r = readBoth(movie, 0);
    // The demuxer's packets the file holds whole: not the one it read up to
    // the file's end, nor any after it.
    std::vector<Sample> whole;
    for (const Sample& x : r.demuxed)
        if (x.pos + x.size < size) whole.push_back(x);
    ASSERT_LT(whole.size(), r.demuxed.size());
    EXPECT_EQ(r.indexed, whole);
}

// A recording whose index does not hold together is refused as it opens,
// never copied or shown half: FFmpeg's reader would take a decoding time
// that does not fit for one far before the others, a size of 2^29 or more
// for a negative one, a run placed past the file's end for samples left out
// in the middle, and a track number of 2^31 or more for seconds of work at
// each fragment.
TEST(IndexedMovieTest, AnIndexThatDoesNotHoldTogetherIsRefused) {
    const fs::path dir = test::makeTempDir("indexed-damaged");
    const fs::path movie = recorded(dir);
    ASSERT_FALSE(movie.empty());
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    int err = 0;
    ASSERT_TRUE(ff::IndexedMovie::open(movie.string(), &err));
    struct Case {
        const char* name;
        test::IndexDamage damage;
    };
    const Case cases[] = {
        {"decoding time past microseconds", test::IndexDamage::decodeTimeOverflow},
        {"sample size of 2^29", test::IndexDamage::hugeSampleSize},
        {"samples outside the file", test::IndexDamage::samplesOutsideFile},
        {"track number of 2^31 + 1", test::IndexDamage::trackNumberTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = test::damagedIndex(bytes, c.damage);
        ASSERT_EQ(damaged.size(), bytes.size());
        const fs::path file = dir / "damaged.mp4";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
        err = 0;
        EXPECT_FALSE(ff::IndexedMovie::open(file.string(), &err));
        EXPECT_EQ(err, AVERROR_INVALIDDATA);
    }
}

TEST(IndexedMovieTest, PicturesShownOutOfDecodingOrderAreLeftToTheDemuxer) {
    // Composition offsets are the demuxer's to apply: the index alone does
    // not tell when such pictures are shown.
    const fs::path dir = test::makeTempDir("indexed-reordered");
    const fs::path movie = dir / "bframes.mp4";
    test::RecordingRecipe recipe;
    recipe.preset = "veryfast";
    recipe.x264Params = "bframes=3";
    ASSERT_FALSE(test::writeRecording(movie, recipe));
    int err = 0;
    auto m = ff::IndexedMovie::open(movie.string(), &err);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->indexTellsAll());
}

// Where the file's index of random access points says the fragments begin.
std::vector<std::uint64_t> fragmentsOf(const fs::path& file) {
    const mp4::FileBytes bytes(file);
    mp4::BoxWalker top(bytes);
    std::vector<std::uint64_t> out;
    while (const auto box = top.next())
        if (box->is("moof")) out.push_back(box->at);
    return out;
}

std::size_t readAhead(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const std::size_t n = mp4::readAheadFragmentHeaders(fd, std::filesystem::file_size(file));
    ::close(fd);
    return n;
}

TEST(FragmentReadAheadTest, AsksForEveryFragmentTheIndexListsAndNothingWithoutAWholeIndex) {
    const fs::path dir = test::makeTempDir("fragment-read-ahead");
    const fs::path movie = recorded(dir);
    ASSERT_FALSE(movie.empty());
    const std::vector<std::uint64_t> fragments = fragmentsOf(movie);
    ASSERT_GE(fragments.size(), 5u);
    EXPECT_EQ(readAhead(movie), fragments.size());

    // A recording cut off before its index (the recorder killed), one whose
    // index claims more than the file holds, and one without fragments.
    std::vector<char> bytes(fs::file_size(movie));
    std::ifstream(movie, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto write = [&](const char* name, const std::vector<char>& b) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
        return p;
    };
    EXPECT_EQ(readAhead(write("cut.mp4", std::vector<char>(bytes.begin(), bytes.end() - 100))), 0u);
    std::vector<char> claims = bytes;
    claims[claims.size() - 4] = 0x7f;  // the index's own size, from its last four bytes
    EXPECT_EQ(readAhead(write("claims.mp4", claims)), 0u);
    const fs::path whole = dir / "whole.mp4";
    ASSERT_TRUE(remux(movie, whole));
    EXPECT_EQ(readAhead(whole), 0u);
}

}  // namespace
}  // namespace pm
