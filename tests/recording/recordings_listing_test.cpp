#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/damaged_movies.h"
#include "model/video_clip.h"
#include "recording/record_manager.h"
#include "recording_fakes.h"
#include "support/log.h"
#include "support/util.h"

namespace fs = std::filesystem;
using namespace pm;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string sidecar(const std::string& relative, bool completed, int id) {
    auto clip = VideoClip::make(id, applicationSupportFolder() / relative, ScreenRecordingType::screen, 1000.0 + id);
    clip->setLength(5);
    clip->setCompleted(completed);
    return clip->sidecarText();
}

}  // namespace

TEST(RecordedVideos, ListsOnlyUsableSidecars) {
    const fs::path data = Util::dataDirectory();
    fs::remove_all(data);
    fs::create_directories(data);
    initLogging();
    auto log = std::make_shared<test::LogLines>();
    attachLogSink(log);

    // 1: a finished clip with its movie.
    write(data / "a.mp4", "m");
    write(data / "a.json", sidecar("Pelmarot/data/a.mp4", true, 1));
    // 2: its movie was deleted.
    write(data / "gone.json", sidecar("Pelmarot/data/gone.mp4", true, 2));
    // 3: still being recorded.
    write(data / "c.mp4", "m");
    write(data / "c.json", sidecar("Pelmarot/data/c.mp4", false, 3));
    // 4: in a subfolder.
    write(data / "sub" / "d.mp4", "m");
    write(data / "sub" / "d.json", sidecar("Pelmarot/data/sub/d.mp4", true, 4));
    // Hidden files and folders, other extensions, broken or hostile sidecars.
    write(data / ".e.mp4", "m");
    write(data / ".e.json", sidecar("Pelmarot/data/.e.mp4", true, 5));
    write(data / ".hidden" / "f.mp4", "m");
    write(data / ".hidden" / "f.json", sidecar("Pelmarot/data/.hidden/f.mp4", true, 6));
    write(data / "notes.txt", "x");
    write(data / "a.JSON", sidecar("Pelmarot/data/a.mp4", true, 7));
    write(data / "bad.json", "{\"id\": 8, \"length\": ");
    write(data / "nolength.json", R"({"id": 9, "relative_path": "Pelmarot\/data\/a.mp4", "start_time": 1})");
    write(applicationSupportFolder() / "secret.mp4", "outside");
    write(data / "escape.json",
          R"({"id": 10, "length": 3, "start_time": 1, "relative_path": "Pelmarot/data/../../secret.mp4"})");

    auto ids = [](const std::vector<VideoClipPtr>& clips) {
        std::vector<std::int64_t> out;
        for (const auto& c : clips) out.push_back(c->id());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids(RecordManager::allRecordedVideos(false)), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(ids(RecordManager::allRecordedVideos(true)), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_TRUE(log->hasLine("warning [Recorder] Video deosn't exist at " + (data / "gone.json").string()));
    EXPECT_TRUE(log->hasLine("debug [Recorder] video " + (data / "c.mp4").string() + " is not completed"));
    for (const char* bad : {"bad.json", "nolength.json", "escape.json"}) {
        const auto l = log->lines();
        EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const std::string& s) {
            return s.rfind("warning [Recorder] Skipping sidecar", 0) == 0 && s.find(bad) != std::string::npos;
        })) << bad;
    }
    detachAllLogSinks();

    // A missing folder lists nothing.
    EXPECT_TRUE(RecordManager::recordedVideos(data / "none", true).empty());
}

// The listing runs over a folder anyone with the user's rights can write
// into: special files and huge sidecars must not hold it up.
TEST(RecordedVideos, SkipsSpecialFilesAndHugeSidecarsWithoutBlocking) {
    const fs::path data = Util::dataDirectory();
    fs::remove_all(data);
    fs::create_directories(data);
    initLogging();
    auto log = std::make_shared<test::LogLines>();
    attachLogSink(log);

    write(data / "a.mp4", "m");
    write(data / "a.json", sidecar("Pelmarot/data/a.mp4", true, 1));
    // A FIFO named like a movie; its sidecar has no length, so reading it
    // would ask the movie for its duration.
    ASSERT_EQ(::mkfifo((data / "fifo.mp4").c_str(), 0600), 0);
    write(data / "fifo.json",
          R"({"id":2,"length":0,"relative_path":"Pelmarot\/data\/fifo.mp4","start_time":1002,"completed":true})");
    // A FIFO named like a sidecar.
    ASSERT_EQ(::mkfifo((data / "pipe.json").c_str(), 0600), 0);
    // 8 MB of "[" named like a sidecar.
    write(data / "huge.json", std::string(8u << 20, '['));

    // Guarded: a listing that blocks must fail the test, not hang it.
    auto listing = std::async(std::launch::async, [] { return RecordManager::allRecordedVideos(true); });
    if (listing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let a blocked open go on (a writer unblocks a reader), then fail.
        for (const char* fifo : {"fifo.mp4", "pipe.json"}) {
            const int fd = ::open((data / fifo).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        listing.wait();
        detachAllLogSinks();
        FAIL() << "the listing blocked";
    }
    const auto clips = listing.get();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]->id(), 1);
    EXPECT_TRUE(log->hasLine("warning [Recorder] Skipping recording whose movie is not a regular file: " +
                             (data / "fifo.mp4").string()));
    EXPECT_TRUE(log->hasLine("warning [Recorder] Skipping sidecar that is not a regular file: " +
                             (data / "pipe.json").string()));
    EXPECT_TRUE(log->hasLine("warning [Recorder] Skipping sidecar that does not describe a recording: " +
                             (data / "huge.json").string()));
    detachAllLogSinks();
    fs::remove_all(data);
}

// A clip whose sidecar has no usable length is measured from its movie while
// the listing waits: a few hundred damaged bytes must not cost it seconds
// and gigabytes.
TEST(RecordedVideos, ADamagedMovieWithoutAStoredLengthDoesNotHoldUpTheListing) {
    const fs::path data = Util::dataDirectory();
    fs::remove_all(data);
    fs::create_directories(data);
    write(data / "a.mp4", "m");
    write(data / "a.json", sidecar("Pelmarot/data/a.mp4", true, 1));
    write(data / "damaged.mp4", test::hugeSampleCountMovie());
    write(data / "damaged.json",
          R"({"id":2,"length":0,"relative_path":"Pelmarot\/data\/damaged.mp4","start_time":1002,"completed":true})");

    auto peakMiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss / 1024;
    };
    const long before = peakMiB();
    const auto start = std::chrono::steady_clock::now();
    const auto clips = RecordManager::allRecordedVideos(true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both clips are listed, the damaged one without a length.
    ASSERT_EQ(clips.size(), 2u);
    for (const auto& clip : clips) EXPECT_EQ(clip->length(), clip->id() == 1 ? 5.0 : 0.0) << clip->id();
    // Unlimited, the movie reader built a 2 GB index for it (2.5 s on an idle machine).
    EXPECT_LT(peakMiB() - before, 400) << "MiB more at the peak";
    EXPECT_LT(seconds, 20);
    fs::remove_all(data);
}
