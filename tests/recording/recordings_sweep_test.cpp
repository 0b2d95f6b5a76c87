// The recordings sweep over the folder as the program lists it, with what a
// damaged or hostile folder holds: links that lead out of it, sidecars that
// name another recording's movie, a folder or a FIFO in a movie's place, the
// export folder chosen inside it. Only recordings past the limits go, each
// with its own sidecar; nothing outside the folder, in the export folder or
// being recorded is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "model/video_clip.h"
#include "recording/record_manager.h"
#include "recording_fakes.h"
#include "support/file_sweeper.h"
#include "support/test_util.h"
#include "support/util.h"

namespace fs = std::filesystem;

namespace pm::test {
namespace {

constexpr double kNow = 1900000000;
constexpr double kOld = kNow - FileSweeper::kRetention - 3600;  // six hours ago
constexpr double kYoung = kNow - 600;

class InlineQueue final : public Queue {
public:
    const std::string& label() const override { return label_; }
    void async(Task task) override { task(); }
    void sync(Task task) override { task(); }
    void asyncAfter(double, Task task) override { task(); }
    bool isCurrent() const override { return true; }

private:
    std::string label_ = "inline";
};

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sidecar of a movie at `relative` (from the Application Support folder).
std::string sidecar(const std::string& relative, double start, bool completed) {
    static int id = 0;
    auto clip = VideoClip::make(++id, applicationSupportFolder() / relative, ScreenRecordingType::screen, start);
    clip->setLength(5);
    clip->setCompleted(completed);
    return clip->sidecarText();
}

// A movie with its sidecar in the recordings folder.
void recording(const fs::path& data, const std::string& name, double start, bool completed = true) {
    write(data / (name + ".mp4"), "movie " + name);
    write(data / (name + ".json"), sidecar("Pelmarot/data/" + name + ".mp4", start, completed));
}

// Every file below `folder` (links not followed) with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[e.path().string()] = read(e.path());
    return out;
}

TEST(RecordingsSweep, OnlyRecordingsPastTheLimitsGoAndNothingElse) {
    const fs::path data = Util::dataDirectory();
    fs::remove_all(data);
    fs::create_directories(data);

    // Past the limits: they go, each with its sidecar.
    recording(data, "old", kOld);
    recording(data, "killed", kOld, false);  // a program killed while it recorded
    recording(data, "sub/older", kOld - 3600);
    // Young: it stays.
    recording(data, "young", kYoung);
    // Recording for six hours now: it stays.
    recording(data, "recording", kOld, false);

    // The user's files outside the folder.
    const fs::path outside = makeTempDir("outside");
    write(outside / "holiday.mp4", "the user's movie");
    write(outside / "side.json", sidecar("Pelmarot/data/linkedside.mp4", kOld, true));
    write(outside / "dir" / "x.mp4", "the user's other movie");
    write(outside / "dir" / "x.json", sidecar("Pelmarot/data/away/x.mp4", kOld, true));
    const auto outsideBefore = snapshot(outside);
    // A movie that is a link to the user's movie, with an old sidecar.
    fs::create_symlink(outside / "holiday.mp4", data / "linked.mp4");
    write(data / "linked.json", sidecar("Pelmarot/data/linked.mp4", kOld, true));
    // An old movie whose sidecar is a link to a file outside.
    write(data / "linkedside.mp4", "movie linkedside");
    fs::create_symlink(outside / "side.json", data / "linkedside.json");
    // A folder link out of the folder, and a sidecar naming a movie through it.
    fs::create_symlink(outside / "dir", data / "away");
    write(data / "through.json", sidecar("Pelmarot/data/away/x.mp4", kOld, true));
    // A sidecar that names the young recording's movie, with an old start.
    write(data / "trap.json", sidecar("Pelmarot/data/young.mp4", kOld, true));
    // A folder and a FIFO where movies belong, a FIFO named like a sidecar.
    write(data / "folder.mp4" / "inside", "kept");
    write(data / "folder.json", sidecar("Pelmarot/data/folder.mp4", kOld, true));
    ASSERT_EQ(::mkfifo((data / "fifo.mp4").c_str(), 0600), 0);
    write(data / "fifo.json", sidecar("Pelmarot/data/fifo.mp4", kOld, true));
    ASSERT_EQ(::mkfifo((data / "pipe.json").c_str(), 0600), 0);
    // The export folder, chosen inside the recordings folder: a clip and an
    // old sidecar beside it.
    const fs::path exports = data / "clips";
    recording(data, "clips/clip", kOld);

    FakeClock clock(kNow);
    FakeTimers timers(clock);
    UserDefaults settings(makeTempDir("settings") / "defaults.json");
    FileSweeper sweeper(settings, clock, timers, mainQueue(), globalQueue(), data, std::make_shared<InlineQueue>());
    sweeper.setClipLister<VideoClipPtr>(
        [](bool includeIncomplete) { return RecordManager::allRecordedVideos(includeIncomplete); });
    sweeper.setRecordingInUse([&](const fs::path& movie) { return movie == data / "recording.mp4"; });
    sweeper.setExportFolder([&] { return std::optional<fs::path>(exports); });
    sweeper.start();

    for (const char* gone : {"old", "killed", "sub/older"}) {
        EXPECT_FALSE(fs::exists(data / (std::string(gone) + ".mp4"))) << gone;
        EXPECT_FALSE(fs::exists(data / (std::string(gone) + ".json"))) << gone;
    }
    for (const char* kept : {"young", "recording", "clips/clip", "linkedside"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / (std::string(kept) + ".mp4")))) << kept;
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / (std::string(kept) + ".json")))) << kept;
    }
    EXPECT_EQ(read(data / "young.mp4"), "movie young");
    EXPECT_TRUE(fs::is_symlink(data / "linked.mp4"));
    EXPECT_TRUE(fs::is_symlink(data / "away"));
    EXPECT_EQ(read(data / "folder.mp4" / "inside"), "kept");
    EXPECT_TRUE(fs::is_fifo(data / "fifo.mp4"));
    EXPECT_TRUE(fs::is_fifo(data / "pipe.json"));
    EXPECT_EQ(snapshot(outside), outsideBefore) << "a file outside the recordings folder was touched";
}

}  // namespace
}  // namespace pm::test
