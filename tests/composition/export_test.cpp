// Renders of small recordings made here, decoded back and compared picture
// by picture (each picture carries its recording and frame number).
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "composition/clip_exporter.h"
#include "editor/media_fixture.h"
#include "media/damaged_movies.h"
#include "media/ffmpeg_util.h"
#include "media/h264_util.h"
#include "media/mp4_boxes.h"
#include "model/video_clip.h"
#include "platform/dispatch.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;
using test::DecodedMovie;
using test::RecordingRecipe;

struct Rendered {
    ExportResult result;
    // Whether the progress told, at some moment, that the render takes longer
    // (every picture encoded again).
    bool sawSlowerPace = false;
    bool finished = false;
    std::optional<MediaError> error;
    int callbacks = 0;
};

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<test::LogLines>();
        attachLogSink(sink_);
        exportFolder_ = test::makeTempDir("export");
        dataFolder_ = recordingsFolderPath() / fs::path(test::makeTempDir("rec")).filename();
        fs::create_directories(dataFolder_);
    }
    void TearDown() override { detachAllLogSinks(); }

    VideoClipPtr record(const RecordingRecipe& recipe, double startTime) {
        const fs::path file = dataFolder_ / ("pelmarot-screenrecord-" + std::to_string(++count_) + ".mp4");
        auto err = test::writeRecording(file, recipe);
        EXPECT_FALSE(err) << *err;
        auto clip = VideoClip::make(count_, file, ScreenRecordingType::screen, startTime);
        clip->setLength(double(recipe.frames) / recipe.fps);
        clip->setCompleted(true);
        return clip;
    }

    Rendered render(std::vector<VideoClipPtr> clips, ExportRange range, const fs::path& out,
                    ExportSettings settings = {}) {
        Rendered r;
        auto exporter = PelmarotClipExporter::make(clips, range, out, exportFolder_, settings);
        exporter->finishCallback = [&] {
            r.finished = true;
            ++r.callbacks;
        };
        exporter->errorCallback = [&](const MediaError& e) {
            r.error = e;
            ++r.callbacks;
        };
        r.result = exporter->exportClip();
        if (r.result.didStart) {
            std::vector<float> seen;
            EXPECT_TRUE(test::runMainLoopUntil(
                [&] {
                    seen.push_back(r.result.progressable ? r.result.progressable->progressValue() : 0.f);
                    if (r.result.progressable && r.result.progressable->pace() == ProgressPace::slower)
                        r.sawSlowerPace = true;
                    return r.callbacks > 0;
                },
                std::chrono::seconds(120)));
            // Progress never goes back, but once where a stream copy turns
            // out impossible: the re-encode after it starts from nothing
            // under a title of its own (the slower pace).
            size_t drops = 0;
            for (size_t i = 1; i < seen.size(); ++i)
                if (seen[i] < seen[i - 1]) ++drops;
            EXPECT_LE(drops, r.sawSlowerPace ? 1u : 0u);
        } else {
            test::runMainLoopFor(std::chrono::milliseconds(50));
        }
        return r;
    }

    static DecodedMovie decode(const fs::path& p) {
        std::string err;
        auto m = test::readMovie(p, &err);
        EXPECT_TRUE(m) << err;
        return m.value_or(DecodedMovie{});
    }

    std::string pathTaken(const Rendered& r) {
        auto s = std::dynamic_pointer_cast<AssetExportSession>(r.result.progressable);
        return s ? exportPathName(s->pathTaken()) : "";
    }

    std::shared_ptr<test::LogLines> sink_;
    fs::path exportFolder_;
    fs::path dataFolder_;
    int count_ = 0;
};

using Frames = std::vector<std::pair<int, int>>;  // recording, frame number
Frames framesOf(const DecodedMovie& m) {
    Frames f;
    for (const auto& d : m.frames) f.emplace_back(d.recordingId, d.frameNumber);
    return f;
}
Frames operator+(Frames a, const Frames& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr double kFrame = 1.0 / 30;

// The pictures of a recording that show inside [S, E) (seconds inside its
// file), read from the recording itself: a picture shows from its time to the
// next picture's.
Frames selectedFrames(const fs::path& recording, double S, double E, std::vector<double>* times = nullptr,
                      double offset = 0) {
    auto m = test::readMovie(recording);
    EXPECT_TRUE(m);
    Frames f;
    if (!m) return f;
    for (size_t i = 0; i < m->frames.size(); ++i) {
        const double t = m->frames[i].time;
        const double next = i + 1 < m->frames.size() ? m->frames[i + 1].time : t + kFrame;
        if (t < E - 1e-3 && next > S + 1e-3) {
            f.emplace_back(m->frames[i].recordingId, m->frames[i].frameNumber);
            if (times) times->push_back(offset + std::max(0.0, t - S));
        }
    }
    return f;
}
constexpr double kAudioFrame = 1024.0 / 48000;

// The stretch of one recording: from frame 15 to frame 74 of a 90-frame
// recording with groups of 30 pictures (both cuts fall inside a group).
TEST_F(ExportTest, OneRecordingIsCutFrameExactByEachPath) {
    struct Case {
        const char* name;
        std::string x264Params;
        bool allowCopy;
        const char* path;
    };
    const Case cases[] = {
        {"copy, no B-frames", "", true, "stream copy"},
        {"copy, B-frames", "bframes=3:b-pyramid=normal", true, "stream copy"},
        {"re-encode", "", false, "re-encode"},
        {"re-encode, B-frames", "bframes=3", false, "re-encode"},
    };
    for (const Case& c : cases) {
        RecordingRecipe recipe;
        recipe.x264Params = c.x264Params;
        recipe.preset = c.x264Params.empty() ? "ultrafast" : "veryfast";
        auto clip = record(recipe, 1000);
        ExportSettings settings;
        settings.allowStreamCopy = c.allowCopy;
        const fs::path out = exportFolder_ / (std::string("one-") + std::to_string(count_) + ".mp4");
        Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, std::nullopt}, out, settings);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(r.callbacks, 1);
        EXPECT_EQ(pathTaken(r), c.path) << c.name;
        DecodedMovie m = decode(out);
        const Frames want = selectedFrames(clip->localPath(), 0.5, 2.5);
        EXPECT_GE(want.size(), 60u);  // the recording's pictures start a little late: one may show briefly
        EXPECT_EQ(framesOf(m), want) << c.name;
        EXPECT_NEAR(m.videoDuration, 2.0, kFrame) << c.name;
        EXPECT_NEAR(m.frames.front().time, 0.0, 1e-3) << c.name;
        ASSERT_TRUE(m.hasAudio) << c.name;
        EXPECT_NEAR(m.audioEnd, m.videoDuration, kAudioFrame) << c.name;
        EXPECT_EQ(m.width, 320);
        EXPECT_EQ(m.height, 180);
        EXPECT_FLOAT_EQ(r.result.progressable->progressValue(), 1.0f);
    }
}

// A cut early in a group leaves most of its pictures to be encoded again:
// with and without B-frames, and with the recorder's own sliced encoder, the
// clip holds exactly the selected pictures and plays to the selection's end.
TEST_F(ExportTest, CutEarlyInAGroupKeepsEveryPictureOnEachEncoding) {
    struct Case {
        const char* name;
        std::string x264Params;
        bool asTheRecorderWrites;
        int fromFrame;
        bool rateFactor = false;
    };
    const Case cases[] = {
        {"no B-frames", "", false, 3},
        {"B-frames", "bframes=3:b-pyramid=normal", false, 2},
        {"the recorder's settings", "", true, 5},
        {"the recorder's settings before its constant quantizer", "", true, 5, true},
        {"the group's last sixteen pictures", "", false, 14},
    };
    for (const Case& c : cases) {
        RecordingRecipe recipe;
        recipe.x264Params = c.x264Params;
        recipe.preset = c.x264Params.empty() ? "ultrafast" : "veryfast";
        recipe.asTheRecorderWrites = c.asTheRecorderWrites;
        recipe.rateFactor = c.rateFactor;
        auto clip = record(recipe, 1000);
        const fs::path out = exportFolder_ / (std::string("early-") + std::to_string(count_) + ".mp4");
        const double from = c.fromFrame * kFrame, to = 80 * kFrame;
        Rendered r = render({clip}, ExportRange{0, 0, 1000 + from, 1000 + to, to - from, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        DecodedMovie m = decode(out);
        const Frames want = selectedFrames(clip->localPath(), from, to);
        EXPECT_GE(want.size(), static_cast<size_t>(80 - c.fromFrame)) << c.name;
        EXPECT_EQ(framesOf(m), want) << c.name;
        EXPECT_NEAR(m.videoDuration, to - from, kFrame) << c.name;
        EXPECT_NEAR(m.frames.front().time, 0.0, 1e-3) << c.name;
    }
}

// The same recordings and choices give the same clip, byte for byte (a user,
// a cache or a test compares clips by their hash): a stretch over sixteen
// recordings as the recorder writes them, cut inside a group of pictures at
// both ends (the cut points encoded again on threads of their own while the
// copy runs on, long enough that they finish before it does), copied and
// cropped.
TEST_F(ExportTest, TheSameSpanExportedAgainGivesTheSameBytes) {
    std::vector<VideoClipPtr> clips;
    for (int i = 0; i < 16; ++i) {
        RecordingRecipe recipe;
        recipe.recordingId = i + 1;
        recipe.asTheRecorderWrites = true;
        recipe.busy = true;
        recipe.frames = 150;
        recipe.keyGaps = {45, 17, 60};
        clips.push_back(record(recipe, 1000 + 5 * i));
    }
    auto sha256 = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    };
    struct Case {
        const char* name;
        std::optional<CropRect> crop;
        const char* path;
    };
    const Case cases[] = {
        {"copy", std::nullopt, "stream copy"},
        {"crop", CropRect{0, 0, 1, 0.5}, "re-encode"},
    };
    for (const Case& c : cases) {
        const ExportRange range{0, 15, 1000.3, 1078.9, 78.6, c.crop};
        std::vector<std::string> hashes;
        std::uintmax_t size = 0;
        for (int k = 0; k < 3; ++k) {
            const fs::path out = exportFolder_ / (std::string(c.name) + "-" + std::to_string(k) + ".mp4");
            Rendered r = render(clips, range, out);
            ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
            EXPECT_EQ(pathTaken(r), c.path) << c.name;
            hashes.push_back(sha256(out));
            if (k == 0) {
                size = fs::file_size(out);
                DecodedMovie m = decode(out);
                EXPECT_NEAR(m.videoDuration, 78.6, kFrame) << c.name;
            }
            EXPECT_EQ(fs::file_size(out), size) << c.name << " export " << k;
            EXPECT_EQ(hashes.back(), hashes.front()) << c.name << " export " << k;
        }
    }
    // The copy encoded its cut points again.
    EXPECT_TRUE(sink_->contains("cut-point re-encodes"));
    EXPECT_FALSE(sink_->contains("waiting for 0 cut-point re-encodes"));
}

// The copied stretches go from the recordings to the clip as they lie: the
// sample data of every fragment the selection keeps whole (its pictures and
// its sound, as the recorder stored them side by side) is found in the clip
// byte for byte, and the clip still holds the selection's pictures, cut
// frame-exact at both ends. Whether the clip lies on the recordings' file
// system (the kernel copies, or shares the blocks) or on another one (the
// bytes go through the program).
TEST_F(ExportTest, UnchangedFragmentsReachTheClipByteForByte) {
    std::vector<VideoClipPtr> clips;
    for (int i = 0; i < 3; ++i) {
        RecordingRecipe recipe;
        recipe.recordingId = i + 1;
        recipe.asTheRecorderWrites = true;
        recipe.busy = true;
        recipe.frames = 150;
        recipe.channels = 2;
        clips.push_back(record(recipe, 1000 + 5 * i));
    }
    // Each fragment's sample data (the payload of its "mdat" box).
    auto sampleData = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const mp4::MemoryBytes source(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::vector<std::string> payloads;
        mp4::BoxWalker top(source);
        while (const auto box = top.next())
            if (box->is("mdat")) payloads.push_back(bytes.substr(box->start, box->payloadSize()));
        return payloads;
    };
    const auto middle = sampleData(clips[1]->localPath());
    const auto first = sampleData(clips[0]->localPath());
    // One-second fragments of pictures and sound; the last ones also hold
    // sound past the last picture, which a part leaves out: the first four
    // are kept whole.
    constexpr size_t kWhole = 4;
    ASSERT_GE(middle.size(), 5u);
    ASSERT_GE(first.size(), 5u);
    struct Case {
        const char* name;
        fs::path folder;
    };
    const Case cases[] = {
        {"beside the recordings", exportFolder_},
        {"on another file system", fs::path("/dev/shm") / ("pm-export-" + std::to_string(::getpid()))},
    };
    fs::create_directories(cases[1].folder);
    for (const Case& c : cases) {
        exportFolder_ = c.folder;
        const fs::path out = c.folder / "whole-fragments.mp4";
        Rendered r = render(clips, ExportRange{0, 2, 1000.5, 1014.5, 14.0, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        std::ifstream in(out, std::ios::binary);
        const std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t k = 0; k < kWhole; ++k)
            EXPECT_NE(clip.find(middle[k]), std::string::npos) << c.name << ": fragment " << k << " of the second";
        // The first recording's first fragment holds the cut point; the others are whole.
        for (size_t k = 1; k < kWhole; ++k)
            EXPECT_NE(clip.find(first[k]), std::string::npos) << c.name << ": fragment " << k << " of the first";
        const DecodedMovie m = decode(out);
        EXPECT_EQ(framesOf(m), selectedFrames(clips[0]->localPath(), 0.5, 5.0) +
                                   selectedFrames(clips[1]->localPath(), 0, 5.0) +
                                   selectedFrames(clips[2]->localPath(), 0, 4.5))
            << c.name;
        EXPECT_NEAR(m.videoDuration, 14.0, kFrame) << c.name;
        fs::remove_all(c.folder / "whole-fragments.mp4");
    }
    fs::remove_all(cases[1].folder);
}

// What leaves the program holds only what the user kept. Recordings as the
// recorder writes them store each second's pictures, then its sound; a copy
// of a stretch of such a file from one kept sample to another would carry
// the pictures after an end cut, the recorded originals of a cut point's
// re-encoded pictures, or a second's sound twice. Over recordings of a
// mostly still screen (a fragment well under 1 MiB) and of a busy one (over
// it), and cuts inside fragments, on key pictures, inside a group (encoded
// again) and across two recordings: every byte of the clip's media data is
// one of its own samples or zero, no recorded sample outside the selection
// is found in it, it plays the selection frame-exact, and the same selection
// gives the same bytes again.
TEST_F(ExportTest, ClipHoldsOnlyTheSamplesOfTheSelection) {
    struct Shape {
        const char* name;
        RecordingRecipe recipe;
        bool busy;
    };
    RecordingRecipe still;
    still.asTheRecorderWrites = true;
    still.frames = 180;
    still.gopFrames = 60;
    RecordingRecipe busy = still;
    busy.noisy = true;
    busy.width = 640;
    busy.height = 360;
    busy.frames = 120;
    busy.gopFrames = 45;
    const Shape shapes[] = {{"still", still, false}, {"busy", busy, true}};
    struct Cut {
        const char* name;
        double from, to;  // seconds after the first recording's start
        bool two;         // across two recordings
    };
    for (const Shape& shape : shapes) {
        const double length = double(shape.recipe.frames) / shape.recipe.fps;
        const double key = double(shape.recipe.gopFrames) / shape.recipe.fps;
        std::vector<VideoClipPtr> clips;
        for (int i = 0; i < 2; ++i) {
            RecordingRecipe r = shape.recipe;
            r.recordingId = 1 + i;
            clips.push_back(record(r, 1000 + length * i));
        }
        // The shape is what it says: a second of the recording against 1 MiB.
        std::int64_t recorded = 0;
        for (const auto& s : test::readStoredSamples(clips[0]->localPath())) recorded += s.size;
        EXPECT_EQ(double(recorded) / length > (1 << 20), shape.busy) << shape.name << ": " << recorded << " bytes";
        const Cut cuts[] = {
            {"start and end inside fragments", 0.5 + 7 * kFrame, length - 0.5 - 11 * kFrame, false},
            {"on key pictures", key, 2 * key, false},
            {"inside a group to the end", key + 10 * kFrame, length, false},
            {"two recordings joined", length - 0.5 - 7 * kFrame, length + 0.5 + 4 * kFrame, true},
        };
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(shape.name) + ", " + cut.name);
            const std::int64_t last = cut.two ? 1 : 0;
            const ExportRange range{0, last, 1000 + cut.from, 1000 + cut.to, cut.to - cut.from, std::nullopt};
            // Each recording's part: [S, E) inside its file.
            struct PartOf {
                fs::path file;
                double S, E;
            };
            std::vector<PartOf> parts;
            if (cut.two) {
                parts = {{clips[0]->localPath(), cut.from, length}, {clips[1]->localPath(), 0, cut.to - length}};
            } else {
                parts = {{clips[0]->localPath(), cut.from, cut.to}};
            }
            std::vector<std::string> hashes;
            const fs::path out = exportFolder_ / "kept.mp4";
            for (int k = 0; k < 2; ++k) {
                Rendered r = render(clips, range, out);
                ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
                ASSERT_EQ(pathTaken(r), "stream copy");
                std::ifstream in(out, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                hashes.push_back(QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
                                     .toHex()
                                     .toStdString());
                if (k > 0) continue;
                EXPECT_EQ(test::foreignMediaBytes(out), 0);
                // The clip's own samples: a recorded sample whose bytes are
                // one of them (a second of a steady tone) is not a leak.
                std::set<std::string> own;
                for (const auto& s : test::readStoredSamples(out)) own.insert(bytes.substr(s.pos, s.size));
                for (const PartOf& part : parts) {
                    std::ifstream rin(part.file, std::ios::binary);
                    const std::string recording((std::istreambuf_iterator<char>(rin)),
                                                std::istreambuf_iterator<char>());
                    int outside = 0, found = 0;
                    for (const auto& s : test::readStoredSamples(part.file)) {
                        if (s.end > part.S + 1e-3 && s.time < part.E - 1e-3) continue;
                        ++outside;
                        const std::string sample = recording.substr(s.pos, s.size);
                        if (s.size < 16 || own.count(sample)) continue;
                        // A searcher that skips ahead: a naive find compares a whole
                        // picture at every byte that starts like it, which takes
                        // minutes over a busy recording's pictures under the sanitizers.
                        if (std::search(bytes.begin(), bytes.end(),
                                        std::boyer_moore_horspool_searcher(sample.begin(), sample.end())) !=
                            bytes.end()) {
                            ++found;
                            ADD_FAILURE() << (s.video ? "picture" : "sound") << " at " << s.time << " s of "
                                          << part.file.filename() << " (outside " << part.S << "-" << part.E
                                          << " s) is in the clip";
                        }
                    }
                    EXPECT_GT(outside, 0);
                    EXPECT_EQ(found, 0);
                }
                Frames expected;
                for (const PartOf& part : parts) expected = expected + selectedFrames(part.file, part.S, part.E);
                const DecodedMovie m = decode(out);
                EXPECT_EQ(framesOf(m), expected);
                EXPECT_NEAR(m.videoDuration, cut.to - cut.from, kFrame);
            }
            EXPECT_EQ(hashes[1], hashes[0]);
        }
    }
}

// Without B-frames, the pictures of the last group up to the selection's end
// decode on their own: they reach the clip as the recording stores them,
// byte for byte, and the clip still ends on the selection's last picture.
TEST_F(ExportTest, EndCutWithoutBFramesKeepsTheRecordedPictures) {
    auto clip = record(RecordingRecipe{}, 1000);  // groups of 30 pictures, no B-frames
    const fs::path out = exportFolder_ / "end-cut.mp4";
    Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, std::nullopt}, out);
    ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
    EXPECT_EQ(pathTaken(r), "stream copy");
    EXPECT_EQ(framesOf(decode(out)), selectedFrames(clip->localPath(), 0.5, 2.5));

    const auto recorded = test::readStoredPictures(clip->localPath());
    const auto clipped = test::readStoredPictures(out);
    ASSERT_EQ(recorded.size(), 90u);
    ASSERT_TRUE(recorded[60].key);
    size_t lastKey = clipped.size();
    for (size_t i = 0; i < clipped.size(); ++i)
        if (clipped[i].key) lastKey = i;
    ASSERT_LT(lastKey, clipped.size());
    // Frames 60 to 74 of the recording: 2.0 s up to the end at 2.5 s.
    ASSERT_EQ(clipped.size() - lastKey, 15u);
    for (size_t i = lastKey; i < clipped.size(); ++i)
        EXPECT_EQ(clipped[i].bytes, recorded[60 + i - lastKey].bytes) << "picture " << i;
}

// Only a cut that falls inside a group of pictures has pictures encoded
// again, and only then is an encoder opened (its settings searched): a
// selection from key picture to key picture, or one whose only cut inside a
// group is its end (pictures shown as decoded), is the recording's own
// pictures byte for byte, and the log says that none were encoded again.
TEST_F(ExportTest, OnlyCutsInsideAGroupOpenAnEncoder) {
    auto clip = record(RecordingRecipe{}, 1000);  // groups of 30 pictures, no B-frames
    const auto recorded = test::readStoredPictures(clip->localPath());
    ASSERT_EQ(recorded.size(), 90u);
    ASSERT_TRUE(recorded[30].key && recorded[60].key);
    const auto movie = test::readMovie(clip->localPath());
    ASSERT_TRUE(movie && movie->frames.size() == 90u);
    const double key1 = movie->frames[30].time, key2 = movie->frames[60].time;
    struct Case {
        const char* name;
        double from, to;   // seconds into the recording
        size_t reencoded;  // cut points whose pictures are encoded again
    };
    const Case cases[] = {
        {"from key picture to key picture", key1, key2, 0},
        {"from the start to inside a group", 0.0, 2.5, 0},
        {"from a key picture to the end", key2, 3.0, 0},
        {"from inside a group to the end", 0.5, 3.0, 1},
    };
    for (const Case& c : cases) {
        sink_->clear();
        const fs::path out = exportFolder_ / ("key-cuts-" + std::to_string(count_++) + ".mp4");
        Rendered r = render({clip}, ExportRange{0, 0, 1000 + c.from, 1000 + c.to, c.to - c.from, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        EXPECT_EQ(framesOf(decode(out)), selectedFrames(clip->localPath(), c.from, c.to)) << c.name;
        // The recorded picture showing at the start, and the key picture the
        // clip's pictures are the recording's own from (a new key picture and
        // its group counted on from it come before it).
        size_t first = 0;
        while (first + 1 < recorded.size() && recorded[first + 1].time <= c.from + 1e-3) ++first;
        size_t same = first;
        if (c.reencoded)
            while (same < recorded.size() && (same == first || !recorded[same].key)) ++same;
        const auto clipped = test::readStoredPictures(out);
        ASSERT_GT(clipped.size(), same - first) << c.name;
        EXPECT_TRUE(clipped[0].key) << c.name;
        for (size_t i = same - first; i < clipped.size(); ++i)
            ASSERT_EQ(clipped[i].bytes, recorded[first + i].bytes) << c.name << ", picture " << i;
        if (c.reencoded == 0) {
            EXPECT_TRUE(sink_->contains("every picture copied as recorded, none encoded again (1 parts)"))
                << c.name << "\n"
                << sink_->text();
            EXPECT_TRUE(sink_->contains("encoder settings not searched")) << c.name << "\n" << sink_->text();
        } else {
            EXPECT_TRUE(sink_->contains("whole groups of pictures copied, 1 cut point re-encoded (1 parts)"))
                << c.name << "\n"
                << sink_->text();
            EXPECT_FALSE(sink_->contains("encoder settings not searched")) << c.name;
            EXPECT_NE(clipped[0].bytes, recorded[first].bytes) << c.name;
        }
    }
}

// A cut inside a group of pictures that each refer to the one before: the
// first picture shown becomes a key picture of its own, and the rest of the
// group reaches the clip as the recording stores it, only counted on from
// that key picture; the next group is copied byte for byte.
TEST_F(ExportTest, StartCutKeepsTheRecordedPicturesAfterANewKeyPicture) {
    struct Case {
        const char* name;
        bool asTheRecorderWrites;
    };
    for (const Case c : {Case{"the tests' recordings", false}, Case{"the recorder's settings", true}}) {
        RecordingRecipe recipe;  // groups of 30 pictures, no B-frames
        recipe.asTheRecorderWrites = c.asTheRecorderWrites;
        auto clip = record(recipe, 1000);
        const fs::path out = exportFolder_ / (std::string("start-cut-") + std::to_string(count_) + ".mp4");
        const double from = 10 * kFrame, to = 80 * kFrame;
        Rendered r = render({clip}, ExportRange{0, 0, 1000 + from, 1000 + to, to - from, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        EXPECT_EQ(framesOf(decode(out)), selectedFrames(clip->localPath(), from, to)) << c.name;

        int err = 0;
        ff::InputPtr in = ff::openInput(clip->localPath().string(), &err);
        ASSERT_TRUE(in) << c.name;
        const AVCodecParameters* par =
            in->streams[av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)]->codecpar;
        const int lengthSize = h264::avccLengthSize(par->extradata, par->extradata_size);
        auto sets = h264::parameterSets(par->extradata, par->extradata_size);
        ASSERT_TRUE(sets && !sets->sps.empty()) << c.name;
        auto refs = h264::spsReferencing(sets->sps[0]);
        ASSERT_TRUE(refs) << c.name;

        const auto recorded = test::readStoredPictures(clip->localPath());
        const auto clipped = test::readStoredPictures(out);
        ASSERT_GE(recorded.size(), 90u) << c.name;
        ASSERT_GE(clipped.size(), 70u) << c.name;
        EXPECT_TRUE(clipped[0].key) << c.name;
        // The recorded picture showing at the cut, and the group's next key picture.
        size_t cut = 0, next = 1;
        while (cut + 1 < recorded.size() && recorded[cut + 1].time <= from + 1e-3) ++cut;
        while (next < recorded.size() && !recorded[next].key) ++next;
        ASSERT_GT(cut, 0u) << c.name;
        ASSERT_EQ(next, 30u) << c.name;
        // The pictures after it up to the next key picture, numbered 1, 2, ...
        for (size_t i = 1; cut + i < next; ++i) {
            const auto& bytes = recorded[cut + i].bytes;
            auto want = h264::withFrameNum(bytes.data(), static_cast<int>(bytes.size()), lengthSize,
                                           refs->log2MaxFrameNum, static_cast<std::uint32_t>(i));
            ASSERT_TRUE(want) << c.name << " picture " << i;
            EXPECT_FALSE(clipped[i].key) << c.name << " picture " << i;
            EXPECT_EQ(clipped[i].bytes, *want) << c.name << " picture " << i;
        }
        EXPECT_TRUE(clipped[next - cut].key) << c.name;
        EXPECT_EQ(clipped[next - cut].bytes, recorded[next].bytes) << c.name;
    }
}

// Three recordings with gaps between them; the stretch starts inside the
// first and ends inside the third.
TEST_F(ExportTest, StretchOverThreeRecordingsJoinsThemWithoutGaps) {
    std::vector<VideoClipPtr> clips;
    for (int i = 0; i < 3; ++i) {
        RecordingRecipe recipe;
        recipe.recordingId = i + 1;
        clips.push_back(record(recipe, 1000 + 5 * i));
    }
    const ExportRange range{0, 2, 1000.5, 1011.5, 7.0, std::nullopt};
    std::vector<double> times;
    Frames expected = selectedFrames(clips[0]->localPath(), 0.5, 3.0, &times, 0);
    expected = expected + selectedFrames(clips[1]->localPath(), 0, 3.0, &times, 2.5);
    expected = expected + selectedFrames(clips[2]->localPath(), 0, 1.5, &times, 5.5);
    EXPECT_EQ(expected.front(), std::make_pair(1, 14));  // the recordings' pictures start a little late
    EXPECT_EQ(expected.back(), std::make_pair(3, 44));
    for (bool copy : {true, false}) {
        ExportSettings settings;
        settings.allowStreamCopy = copy;
        const fs::path out = exportFolder_ / (copy ? "three-copy.mp4" : "three-encode.mp4");
        Rendered r = render(clips, range, out, settings);
        ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), copy ? "stream copy" : "re-encode");
        DecodedMovie m = decode(out);
        EXPECT_EQ(framesOf(m), expected) << pathTaken(r);
        EXPECT_NEAR(m.videoDuration, 7.0, kFrame);
        EXPECT_NEAR(m.audioEnd, m.videoDuration, kAudioFrame);
        // The first picture of each part sits exactly where the part begins.
        ASSERT_EQ(m.frames.size(), times.size());
        for (size_t i = 0; i < m.frames.size(); ++i) EXPECT_NEAR(m.frames[i].time, times[i], 1e-3) << i;
    }
    EXPECT_TRUE(sink_->contains("[PelmarotClipExporter] did start Merge"));
    EXPECT_FALSE(sink_->contains("[Export] video size"));  // same-size parts are left as they are
    EXPECT_TRUE(sink_->contains("[Export]  Export the video at "));
}

// The editor's check of each recording and the stream copy that follows share
// one reading of each recording's index (the recorder's fragmented movies are
// indexed by reading every fragment's header): an export over three
// recordings, the first without sound (its sound's format is looked for in
// the next), opens three movies, whether the cuts fall inside groups or on
// the recordings' ends.
TEST_F(ExportTest, EachRecordingsIndexIsReadOncePerExport) {
    struct Case {
        const char* name;
        ExportRange range;
        double length;
    };
    const Case cases[] = {
        {"cuts-inside-groups", {0, 2, 1000.5, 1011.5, 7.0, std::nullopt}, 7.0},
        {"whole-recordings", {0, 2, 1000, 1013, 9.0, std::nullopt}, 9.0},
    };
    for (const Case& c : cases) {
        // Recordings the process has not seen: nothing of them is kept from before.
        std::vector<VideoClipPtr> clips;
        for (int i = 0; i < 3; ++i) {
            RecordingRecipe recipe;
            recipe.recordingId = i + 1;
            recipe.audio = i != 0;
            clips.push_back(record(recipe, 1000 + 5 * i));
        }
        const fs::path out = exportFolder_ / (std::string(c.name) + ".mp4");
        const std::uint64_t before = ff::moviesOpened();
        Rendered r = render(clips, c.range, out);
        const std::uint64_t opened = ff::moviesOpened() - before;
        ASSERT_TRUE(r.finished) << c.name << ": " << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        EXPECT_EQ(opened, 3u) << c.name;
        DecodedMovie m = decode(out);
        EXPECT_NEAR(m.videoDuration, c.length, kFrame) << c.name;
        EXPECT_NEAR(m.audioEnd, m.videoDuration, kAudioFrame) << c.name;
    }
}

// A recording whose picture headers state a pixel aspect ratio (as a
// recording from another program, or an earlier or later release of the
// encoder's library, may): the cut points are encoded with headers equal to
// the recording's, so the clip is a stream copy, frame-exact, with the
// recording's headers. With the recorder's settings, its key pictures placed
// irregularly (a screen that changes only now and then).
TEST_F(ExportTest, RecordingWithAPixelAspectRatioInItsHeadersIsCopiedFrameExact) {
    struct Case {
        const char* name;
        int sarNum, sarDen;
        bool asTheRecorderWrites;
    };
    const Case cases[] = {
        {"square pixels, the recorder's settings", 1, 1, true},
        {"square pixels", 1, 1, false},
        {"4:3, a ratio of the standard's table", 4, 3, false},
        {"7:5, a ratio of its own", 7, 5, true},
    };
    for (const Case& c : cases) {
        RecordingRecipe recipe;
        recipe.sampleAspectNum = c.sarNum;
        recipe.sampleAspectDen = c.sarDen;
        recipe.asTheRecorderWrites = c.asTheRecorderWrites;
        recipe.keyGaps = {17, 40, 9};  // key pictures at 0, 17, 57, 66, 83
        auto clip = record(recipe, 1000);
        const fs::path out = exportFolder_ / ("aspect-" + std::to_string(count_) + ".mp4");
        const double from = 20 * kFrame, to = 75 * kFrame;  // both cuts inside a group
        Rendered r = render({clip}, ExportRange{0, 0, 1000 + from, 1000 + to, to - from, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        EXPECT_FALSE(r.sawSlowerPace) << c.name;
        EXPECT_EQ(framesOf(decode(out)), selectedFrames(clip->localPath(), from, to)) << c.name;
        // The clip's headers are the recording's, pixel aspect ratio and all.
        auto headersOf = [](const fs::path& f) {
            int err = 0;
            ff::InputPtr in = ff::openInput(f.string(), &err);
            EXPECT_TRUE(in);
            if (!in) return h264::ParameterSets{};
            const AVCodecParameters* par =
                in->streams[av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)]->codecpar;
            return h264::parameterSets(par->extradata, par->extradata_size).value_or(h264::ParameterSets{});
        };
        const h264::ParameterSets recorded = headersOf(clip->localPath());
        ASSERT_EQ(recorded.sps.size(), 1u) << c.name;
        EXPECT_EQ(headersOf(out), recorded) << c.name;
        auto vui = h264::spsSignal(recorded.sps[0]);
        ASSERT_TRUE(vui) << c.name;
        EXPECT_EQ(vui->sarWidth * c.sarDen, vui->sarHeight * c.sarNum) << c.name;
    }
}

// Whether the first recording's cut falls on a key picture or inside a
// group (whose re-encode starts before the second recording is checked,
// and is dropped with the copy).
TEST_F(ExportTest, RecordingsWithDifferentEncodingsAreReencodedAndTheLogSaysSo) {
    for (const double start : {2.0, 2.5}) {
        SCOPED_TRACE(start);
        RecordingRecipe a;
        RecordingRecipe b;
        b.preset = "veryfast";  // other parameter sets
        b.recordingId = 2;
        std::vector<VideoClipPtr> clips{record(a, 1000), record(b, 1005)};
        const fs::path out = exportFolder_ / "mixed.mp4";
        Rendered r = render(clips, ExportRange{0, 1, 1000 + start, 1006, 4.0 - start, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "re-encode");
        EXPECT_TRUE(r.sawSlowerPace);                                   // the user is told that this one takes longer
        EXPECT_EQ(r.result.progressable->pace(), ProgressPace::usual);  // once it has ended
        EXPECT_TRUE(
            sink_->contains("[Export] Stream copy not possible (the recordings' video headers differ); re-encoding"));
        DecodedMovie m = decode(out);
        EXPECT_EQ(framesOf(m),
                  selectedFrames(clips[0]->localPath(), start, 3) + selectedFrames(clips[1]->localPath(), 0, 1));
        EXPECT_NEAR(m.videoDuration, 4.0 - start, kFrame);
    }
}

// A recording whose encoder left no settings in it: no settings reproduce its
// headers, so the pictures at a cut inside a group of pictures are encoded
// with headers of their own, which the clip's header carries beside the
// recording's; the rest is copied. The clip is frame-exact either way and
// the export is no slower (nothing else is encoded again). Cuts on
// keyframes need no settings and leave the recording's headers alone.
TEST_F(ExportTest, RecordingWithoutEncoderSettingsIsReencodedOnlyAtItsCuts) {
    RecordingRecipe recipe;  // groups of 30 pictures at 30 per second
    recipe.withoutEncoderSettings = true;
    auto clip = record(recipe, 1000);
    auto recorded = test::readMovie(clip->localPath());
    ASSERT_TRUE(recorded && recorded->frames.size() == 90u);
    auto headersOf = [](const fs::path& f) {
        int err = 0;
        ff::InputPtr in = ff::openInput(f.string(), &err);
        EXPECT_TRUE(in);
        if (!in) return h264::ParameterSets{};
        const AVCodecParameters* par =
            in->streams[av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)]->codecpar;
        return h264::parameterSets(par->extradata, par->extradata_size).value_or(h264::ParameterSets{});
    };
    const h264::ParameterSets recordedHeaders = headersOf(clip->localPath());
    ASSERT_EQ(recordedHeaders.sps.size(), 1u);
    struct Case {
        const char* name;
        double from, to;    // seconds into the recording
        size_t headerSets;  // sequence parameter sets in the clip's header
    };
    const Case cases[] = {
        {"cut inside a group", 0.5, 2.5, 2},
        // The pictures of the second group, from its keyframe to the third's.
        {"cuts on keyframes", recorded->frames[30].time, recorded->frames[60].time, 1},
    };
    for (const Case& c : cases) {
        const fs::path out = exportFolder_ / (std::string("no-settings-") + std::to_string(count_++) + ".mp4");
        Rendered r = render({clip}, ExportRange{0, 0, 1000 + c.from, 1000 + c.to, c.to - c.from, std::nullopt}, out);
        ASSERT_TRUE(r.finished) << c.name << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "stream copy") << c.name;
        EXPECT_FALSE(r.sawSlowerPace) << c.name;
        DecodedMovie m = decode(out);
        EXPECT_EQ(framesOf(m), selectedFrames(clip->localPath(), c.from, c.to)) << c.name;
        EXPECT_NEAR(m.videoDuration, c.to - c.from, kFrame) << c.name;
        const h264::ParameterSets headers = headersOf(out);
        ASSERT_EQ(headers.sps.size(), c.headerSets) << c.name;
        EXPECT_EQ(headers.sps[0], recordedHeaders.sps[0]) << c.name;
        EXPECT_EQ(headers.pps[0], recordedHeaders.pps[0]) << c.name;
    }
    EXPECT_TRUE(sink_->contains("the cut points carry headers of their own"));
    EXPECT_FALSE(sink_->contains("re-encoding"));
}

// The same with key pictures other than IDR pictures (an encoder's recovery
// points, here of a periodic intra refresh): the recording's groups after
// a cut point could not switch back from the cut points' own headers, so
// the clip is encoded again, and is frame-exact.
TEST_F(ExportTest, KeyPicturesOtherThanIdrWithoutEncoderSettingsAreEncodedAgainAtACutInsideAGroup) {
    RecordingRecipe recipe;  // groups of 30 pictures at 30 per second
    recipe.withoutEncoderSettings = true;
    recipe.x264Params = "intra-refresh=1";
    auto clip = record(recipe, 1000);
    const fs::path out = exportFolder_ / "recovery-points.mp4";
    Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, std::nullopt}, out);
    ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
    EXPECT_EQ(pathTaken(r), "re-encode");
    EXPECT_TRUE(sink_->contains("key pictures that are not IDR pictures cannot follow the cut points"));
    DecodedMovie m = decode(out);
    EXPECT_EQ(framesOf(m), selectedFrames(clip->localPath(), 0.5, 2.5));
    EXPECT_NEAR(m.videoDuration, 2.0, kFrame);
}

TEST_F(ExportTest, CropRendersThePartsShareAndKeepsFramesExact) {
    RecordingRecipe recipe;
    auto clip = record(recipe, 1000);
    struct Case {
        CropRect crop;
        int width, height;
    };
    const Case cases[] = {
        {{0, 0, 1, 0.5}, 320, 90},
        {{0.25, 0.25, 0.5, 0.5}, 160, 90},
        {{0.1, 0, 0.333, 0.5}, 106, 90},  // 106.56 wide: cut down to an even size
    };
    for (const Case& c : cases) {
        const fs::path out = exportFolder_ / ("crop" + std::to_string(c.width) + ".mp4");
        Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, c.crop}, out);
        ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), "re-encode");
        ASSERT_TRUE(r.result.composition);
        EXPECT_EQ(r.result.composition->renderSize, (Size{double(c.width), double(c.height)}));
        DecodedMovie m = decode(out);
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.frames.size(), 61u);
        EXPECT_NEAR(m.videoDuration, 2.0, kFrame);
        if (c.crop.x == 0 && c.crop.width == 1) {  // the bar code stays whole in the picture
            EXPECT_EQ(framesOf(m), selectedFrames(clip->localPath(), 0.5, 2.5));
        }
    }
}

TEST_F(ExportTest, PartsOfAnotherSizeAreFilledIntoTheFirstPartsSize) {
    RecordingRecipe a;
    RecordingRecipe b;
    b.width = 480;
    b.height = 270;
    b.recordingId = 2;
    auto clips = std::vector<VideoClipPtr>{record(a, 1000), record(b, 1005)};
    const fs::path out = exportFolder_ / "sizes.mp4";
    Rendered r = render(clips, ExportRange{0, 1, 1002, 1006, 2.0, std::nullopt}, out);
    ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
    EXPECT_EQ(pathTaken(r), "re-encode");
    ASSERT_EQ(r.result.composition->instructions.size(), 2u);
    EXPECT_FALSE(r.result.composition->instructions[0].layer.transform);
    EXPECT_EQ(r.result.composition->instructions[1].layer.transform, (LayerTransform{320.0 / 480, 0, 0}));
    DecodedMovie m = decode(out);
    EXPECT_EQ(m.width, 320);
    EXPECT_EQ(framesOf(m), selectedFrames(clips[0]->localPath(), 2, 3) + selectedFrames(clips[1]->localPath(), 0, 1));

    EXPECT_TRUE(sink_->contains("[Export] video size(480.0, 270.0) targetXize:(320.0, 180.0) aspectFillRatio:"));
}

TEST_F(ExportTest, RecordingWithoutAudioLeavesSilenceAndKeepsLaterAudioLevel) {
    std::vector<VideoClipPtr> clips;
    for (int i = 0; i < 3; ++i) {
        RecordingRecipe recipe;
        recipe.recordingId = i + 1;
        recipe.audio = i != 1;
        clips.push_back(record(recipe, 1000 + 5 * i));
    }
    for (bool copy : {true, false}) {
        ExportSettings settings;
        settings.allowStreamCopy = copy;
        const fs::path out = exportFolder_ / (copy ? "silent-copy.mp4" : "silent-encode.mp4");
        Rendered r = render(clips, ExportRange{0, 2, 1001, 1011, 6.0, std::nullopt}, out, settings);
        ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
        ASSERT_EQ(r.result.movie->audioSegments.size(), 2u);
        EXPECT_EQ(r.result.movie->audioSegments[1].insertTime, MediaTime::withSeconds(5));  // level with its video
        EXPECT_EQ(r.result.movie->videoSegments[2].insertTime, MediaTime::withSeconds(5));
        DecodedMovie m = decode(out);
        EXPECT_NEAR(m.videoDuration, 6.0, kFrame);
        EXPECT_NEAR(m.audioEnd, m.videoDuration, kAudioFrame) << (copy ? "copy" : "encode");
        EXPECT_NEAR(double(m.audioSamples) / 48000, 6.0, kAudioFrame);
    }
}

// The first recording has no sound, the next one has: the clip's sound track
// takes the format of the first part with sound (opened ahead of its turn
// for it), starts with silence and reaches the second part level with its
// picture.
TEST_F(ExportTest, FirstRecordingWithoutAudioStillGivesTheClipTheLaterSound) {
    std::vector<VideoClipPtr> clips;
    for (int i = 0; i < 2; ++i) {
        RecordingRecipe recipe;
        recipe.recordingId = i + 1;
        recipe.audio = i == 1;
        clips.push_back(record(recipe, 1000 + 5 * i));
    }
    const fs::path out = exportFolder_ / "silent-first.mp4";
    Rendered r = render(clips, ExportRange{0, 1, 1001, 1007, 4.0, std::nullopt}, out);
    ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
    EXPECT_EQ(pathTaken(r), "stream copy");
    DecodedMovie m = decode(out);
    EXPECT_EQ(framesOf(m), selectedFrames(clips[0]->localPath(), 1, 3) + selectedFrames(clips[1]->localPath(), 0, 2));
    ASSERT_TRUE(m.hasAudio);
    EXPECT_NEAR(m.audioStart, 0.0, kAudioFrame);
    EXPECT_NEAR(m.audioEnd, m.videoDuration, kAudioFrame);
    EXPECT_NEAR(double(m.audioSamples) / 48000, 4.0, kAudioFrame);
}

TEST_F(ExportTest, VariableFrameRateRecordingKeepsItsLength) {
    RecordingRecipe recipe;
    for (int i = 40; i < 55; ++i) recipe.droppedFrames.push_back(i);  // half a second without pictures
    auto clip = record(recipe, 1000);
    const fs::path out = exportFolder_ / "vfr.mp4";
    Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, std::nullopt}, out);
    ASSERT_TRUE(r.finished);
    DecodedMovie m = decode(out);
    EXPECT_NEAR(m.videoDuration, 2.0, kFrame);
    const Frames want = selectedFrames(clip->localPath(), 0.5, 2.5);
    EXPECT_EQ(want.size(), 60u - 15u + 1u);  // the picture before the gap shows through it
    EXPECT_EQ(framesOf(m), want);
    EXPECT_NEAR(m.audioEnd, m.videoDuration, kAudioFrame);
}

// A still screen records few pictures: the last one before the selection's
// end lasts up to it. Every export, copied or re-encoded (a crop), is as
// long as the selection.
TEST_F(ExportTest, TheLastPictureLastsToTheSelectionsEndOnEachPath) {
    RecordingRecipe recipe;
    recipe.frames = 180;  // six seconds
    recipe.picturesLastToTheNext = true;
    // The last second holds three pictures: 5.0, 5.333 and 5.667 s.
    for (int i = 150; i < 180; ++i)
        if (i % 10 != 0) recipe.droppedFrames.push_back(i);
    auto clip = record(recipe, 1000);
    clip->setLength(6.0);
    struct Case {
        const char* name;
        double start, end;
        std::optional<CropRect> crop;
        const char* path;
    };
    const Case cases[] = {
        {"copy-whole", 1000, 1006, std::nullopt, "stream copy"},
        {"crop-whole", 1000, 1006, CropRect{0, 0, 1, 0.5}, "re-encode"},
        {"copy-inside-last-picture", 1001, 1005.9, std::nullopt, "stream copy"},
        {"crop-inside-last-picture", 1001, 1005.9, CropRect{0, 0, 1, 0.5}, "re-encode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double length = c.end - c.start;
        const fs::path out = exportFolder_ / (std::string(c.name) + ".mp4");
        Rendered r = render({clip}, ExportRange{0, 0, c.start, c.end, length, c.crop}, out);
        ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
        EXPECT_EQ(pathTaken(r), c.path);
        DecodedMovie m = decode(out);
        EXPECT_NEAR(m.videoDuration, length, kFrame);
        EXPECT_NEAR(m.formatDuration, length, kFrame);
        EXPECT_NEAR(m.audioEnd, length, kAudioFrame);
        ASSERT_FALSE(m.frames.empty());
        EXPECT_EQ(m.frames.back().frameNumber, 170);
    }
}

TEST_F(ExportTest, TimesOutsideTheRecordingsStayInsideTheMovies) {
    std::vector<VideoClipPtr> clips{record(RecordingRecipe{}, 1000), record(RecordingRecipe{}, 1005)};
    // Starts 2 s before the first recording, ends 4 s after the second.
    const fs::path out = exportFolder_ / "outside.mp4";
    Rendered r = render(clips, ExportRange{0, 1, 998, 1012, 14.0, std::nullopt}, out);
    ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
    const double movieLength = probeMediaAsset(clips[0]->localPath())->durationSeconds;
    for (const auto& seg : r.result.movie->videoSegments) {
        EXPECT_GE(seg.sourceStart, MediaTime::zero());
        EXPECT_LE((seg.sourceStart + seg.duration).seconds(), movieLength + 1e-9);
    }
    DecodedMovie m = decode(out);
    EXPECT_NEAR(m.videoDuration, 2 * movieLength, 2 * kFrame);
    EXPECT_EQ(m.frames.size(), 180u);

    // A part that holds nothing of its movie is left out, with the load error.
    const fs::path out2 = exportFolder_ / "beyond.mp4";
    Rendered r2 = render(clips, ExportRange{0, 1, 1004, 1007, 3.0, std::nullopt}, out2);
    ASSERT_TRUE(r2.finished);
    EXPECT_TRUE(sink_->contains("[Error] Load track error "));
    EXPECT_EQ(decode(out2).frames.size(), 60u);
}

TEST_F(ExportTest, EmptyCropFailsBeforeAnythingIsWritten) {
    auto clip = record(RecordingRecipe{}, 1000);
    const fs::path out = exportFolder_ / "empty.mp4";
    std::ofstream(out) << "keep";
    Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, CropRect{0, 0, 0, 1}}, out);
    EXPECT_FALSE(r.result.progressable);
    EXPECT_EQ(r.callbacks, 1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "The picture size (0.0, 180.0) is empty");
    EXPECT_TRUE(sink_->contains("[Export] Invalid Video size(0.0, 180.0)!"));
    EXPECT_TRUE(fs::exists(out));
}

// Damaged recordings in the selection: each is named, with what is wrong with
// it, in the log and in the error the user sees when nothing else is left;
// beside usable recordings it is left out and the rest is saved.
TEST_F(ExportTest, DamagedRecordingsAreNamedAndLeftOut) {
    RecordingRecipe soundOnly;
    soundOnly.video = false;
    const fs::path wholeMovie = dataFolder_ / "whole.mp4";
    ASSERT_FALSE(test::writeRecording(wholeMovie, RecordingRecipe{}));
    std::string bytes;
    {
        std::ifstream in(wholeMovie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string why;  // as the log and the error say it
    };
    const std::vector<Case> cases = {
        {"zero bytes", [](const fs::path& p) { std::ofstream(p, std::ios::binary); }, "cannot be read"},
        // (A recording cut after its header keeps what it holds: its
        // fragments are readable on their own.)
        {"truncated inside its header",
         [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << bytes.substr(0, 300); }, "has no picture"},
        {"text, not a movie", [](const fs::path& p) { std::ofstream(p) << "not a movie at all\n"; }, "cannot be read"},
        {"sound only", [&](const fs::path& p) { ASSERT_FALSE(test::writeRecording(p, soundOnly)); },
         "has no picture, only sound"},
        // Never copied half: a fragment's samples placed past the file's end.
        {"an index that does not hold together",
         [&](const fs::path& p) {
             const std::string damaged = test::damagedIndex(bytes, test::IndexDamage::samplesOutsideFile);
             ASSERT_FALSE(damaged.empty());
             std::ofstream(p, std::ios::binary) << damaged;
         },
         "cannot be read: Invalid data found when processing input"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path damagedFile = dataFolder_ / ("damaged-" + std::to_string(++n) + ".mp4");
        c.make(damagedFile);
        auto damaged = VideoClip::make(100 + n, damagedFile, ScreenRecordingType::screen, 1005);
        damaged->setLength(3);
        damaged->setCompleted(true);

        // Alone: refused, saying which recording and why.
        const fs::path alone = exportFolder_ / ("alone-" + std::to_string(n) + ".mp4");
        Rendered r = render({damaged}, ExportRange{0, 0, 1005.5, 1007.5, 2.0, std::nullopt}, alone);
        EXPECT_EQ(r.callbacks, 1);
        EXPECT_FALSE(r.finished);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, MediaErrorCode::invalidSourceMedia);
        EXPECT_NE(r.error->message.find(damagedFile.filename().string() + " " + c.why), std::string::npos)
            << r.error->message;
        EXPECT_TRUE(sink_->contains("[Export] Leaving out the recording " + damagedFile.string() + ": it " + c.why));
        EXPECT_FALSE(fs::exists(alone));

        // Between two usable recordings: left out, the others saved whole.
        auto first = record(RecordingRecipe{}, 1000);
        auto last = record(RecordingRecipe{}, 1010);
        const fs::path out = exportFolder_ / ("between-" + std::to_string(n) + ".mp4");
        r = render({first, damaged, last}, ExportRange{0, 2, 1000, 1013, 6.0, std::nullopt}, out);
        EXPECT_EQ(r.callbacks, 1);
        EXPECT_TRUE(r.finished) << (r.error ? r.error->description() : "");
        EXPECT_EQ(decode(out).frames.size(), 180u);
    }
}

TEST_F(ExportTest, RangesThatSelectNothingAreRefusedWithoutStoppingTheProgram) {
    auto a = record(RecordingRecipe{}, 1000);
    auto b = record(RecordingRecipe{}, 1010);
    struct Case {
        const char* name;
        ExportRange range;
    };
    const std::vector<Case> cases = {
        {"indices the wrong way round", ExportRange{1, 0, 1011, 1001, 2.0, std::nullopt}},
        {"end before start", ExportRange{0, 0, 1002, 1001, 1.0, std::nullopt}},
        {"empty", ExportRange{0, 0, 1001, 1001, 0.0, std::nullopt}},
        {"negative index", ExportRange{-1, 0, 1000, 1001, 1.0, std::nullopt}},
        {"index past the list", ExportRange{0, 2, 1000, 1021, 1.0, std::nullopt}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = exportFolder_ / ("nothing-" + std::to_string(++n) + ".mp4");
        Rendered r = render({a, b}, c.range, out);
        EXPECT_EQ(r.callbacks, 1);
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->message.find("holds no footage"), std::string::npos) << r.error->message;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ExportTest, OutputOutsideTheExportFolderIsRefusedAndLeftAlone) {
    auto clip = record(RecordingRecipe{}, 1000);
    const fs::path elsewhere = test::makeTempDir("elsewhere") / "precious.mp4";
    std::ofstream(elsewhere) << "precious";
    for (const fs::path& target :
         {elsewhere, exportFolder_ / ".." / fs::path(elsewhere).parent_path().filename() / "precious.mp4"}) {
        Rendered r = render({clip}, ExportRange{0, 0, 1000.5, 1002.5, 2.0, std::nullopt}, target);
        EXPECT_FALSE(r.result.progressable);
        EXPECT_EQ(r.callbacks, 1);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, MediaErrorCode::outputNotAllowed);
    }
    std::string content;
    std::ifstream(elsewhere) >> content;
    EXPECT_EQ(content, "precious");
    EXPECT_TRUE(sink_->contains("[Export] Refusing to write outside the export folder"));
}

TEST_F(ExportTest, ExistingFileIsReplacedAndReleasedExporterStillWrites) {
    auto clip = record(RecordingRecipe{}, 1000);
    const fs::path out = exportFolder_ / "replace.mp4";
    std::ofstream(out) << "old";
    int callbacks = 0;
    std::shared_ptr<AssetExportSession> session;
    {
        auto exporter =
            PelmarotClipExporter::make({clip}, ExportRange{0, 0, 1000, 1001, 1, std::nullopt}, out, exportFolder_);
        exporter->finishCallback = [&] { ++callbacks; };
        exporter->errorCallback = [&](const MediaError&) { ++callbacks; };
        auto result = exporter->exportClip();
        ASSERT_TRUE(result.didStart);
        session = std::dynamic_pointer_cast<AssetExportSession>(result.progressable);
    }  // the exporter is gone before the export ends
    session->waitUntilFinished();
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(decode(out).frames.size(), 30u);
}

TEST_F(ExportTest, CancelledExportReportsAndRemovesItsFile) {
    RecordingRecipe recipe;
    recipe.frames = 300;
    auto clip = record(recipe, 1000);
    const fs::path out = exportFolder_ / "cancel.mp4";
    ExportSettings settings;
    settings.allowStreamCopy = false;
    auto exporter = PelmarotClipExporter::make({clip}, ExportRange{0, 0, 1000, 1010, 10, std::nullopt}, out,
                                               exportFolder_, settings);
    std::optional<MediaError> error;
    bool finished = false;
    exporter->finishCallback = [&] { finished = true; };
    exporter->errorCallback = [&](const MediaError& e) { error = e; };
    auto result = exporter->exportClip();
    ASSERT_TRUE(result.didStart);
    exporter->session()->cancelExport();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return finished || error.has_value(); }, std::chrono::seconds(60)));
    if (error) {
        EXPECT_EQ(error->code, MediaErrorCode::cancelled);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ExportTest, FullHdRecordingIsCopiedFrameExact) {
    RecordingRecipe recipe;
    recipe.width = 1920;
    recipe.height = 1080;
    recipe.frames = 75;
    recipe.gopFrames = 30;
    recipe.preset = "superfast";
    auto clip = record(recipe, 1000);
    const fs::path out = exportFolder_ / "hd.mp4";
    Rendered r =
        render({clip}, ExportRange{0, 0, 1000 + 10 * kFrame, 1000 + 65 * kFrame, 55 * kFrame, std::nullopt}, out);
    ASSERT_TRUE(r.finished) << (r.error ? r.error->description() : "");
    EXPECT_EQ(pathTaken(r), "stream copy");
    DecodedMovie m = decode(out);
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    EXPECT_EQ(framesOf(m), selectedFrames(clip->localPath(), 10 * kFrame, 65 * kFrame));
    EXPECT_NEAR(m.videoDuration, 55 * kFrame, kFrame);
}

}  // namespace
}  // namespace pm
