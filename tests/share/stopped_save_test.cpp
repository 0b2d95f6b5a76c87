// A save stopped at any moment (SIGTERM, as at a logout, or SIGKILL) by the
// end of the program, and the program started again: the clip is whole in the
// export folder, the backend holds exactly one video of it (its bytes, one
// share), "My videos" shows it once and its link is said again; or, when the
// save cannot be finished, the user is told so. The program's save runs in a
// process of its own (save_probe.cpp) against the local backend here, which
// holds the answer of the step at which the process is stopped.
#include <gtest/gtest.h>

#include <QProcess>

#include <signal.h>

#include <fstream>
#include <regex>

#include "library/library_fixture.h"
#include "platform/files.h"
#include "share/interrupted_uploads.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;
using nlohmann::json;

class StoppedSaveTest;

// A moment of a save at which the program is stopped.
struct Moment {
    const char* name;
    bool trimmed = true;                    // a rendered clip; else the recording as it is
    bool large = false;                     // a movie of several upload pieces (untrimmed) or a long render
    bool recordingsGoneAfterwards = false;  // the recordings are gone by the next start
    bool recordingReplacedAfterwards = false;  // another movie has the first recording's name by the next start
    bool stopAfterClipboard = false;        // the program stops itself once the link is on the clipboard
    // Readies the backend before the save (holds the step's answer).
    std::function<void(StoppedSaveTest&)> arm{};
    // True once the save is at the moment.
    std::function<bool(StoppedSaveTest&)> reached{};
};

void PrintTo(const Moment& moment, std::ostream* os) { *os << moment.name; }

// The route's answer waits: the request was done (or, `before`, not even
// begun) when the program is stopped.
localbackend::Fault holding(bool before = false) {
    localbackend::Fault f;
    f.holdReply = !before;
    f.status = 503;
    f.delayMs = 60000;
    f.times = 1;
    return f;
}

// The route's answer goes out at once (a fault used up by an earlier request).
localbackend::Fault passing() {
    localbackend::Fault f;
    f.holdReply = true;
    f.delayMs = 0;
    f.times = 1;
    return f;
}

class StoppedSaveTest : public LibraryFixture, public ::testing::WithParamInterface<std::tuple<Moment, int>> {
public:
    void SetUp() override {
        LibraryFixture::SetUp();
        // Both runs are one installation: the same keyring, settings and library.
        installation = makeTempDir("installation");
    }
    void TearDown() override {
        if (probe && probe->state() != QProcess::NotRunning) {
            probe->kill();
            probe->waitForFinished(10000);
        }
        if (HasFailure()) std::fprintf(stderr, "---- program log ----\n%s\n", readLog().c_str());
        LibraryFixture::TearDown();
    }

    std::string readLog() const {
        std::ifstream in(installation / "probe.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The backend's records of the videos and shares.
    std::vector<json> videos() {
        std::vector<json> out;
        std::lock_guard lock(server.dbMutex());
        store::Statement q(server.database(), "SELECT record FROM videos");
        while (q.step()) out.push_back(json::parse(q.text(0), nullptr, false));
        return out;
    }
    std::int64_t shares() { return server.count("shares"); }
    localbackend::LocalBackend& backend() { return server; }
    localbackend::StorageRoutes& storageHost() { return *storage; }
    bool requested(const std::string& method, const std::string& pathPattern) {
        const std::regex path(pathPattern);
        for (const auto& e : server.journal())
            if (e.method == method && std::regex_match(e.path, path)) return true;
        return false;
    }
    // The request came and its route has long been done.
    bool requestedAndDone(const std::string& method, const std::string& pathPattern) {
        if (!requested(method, pathPattern)) return false;
        if (!since) since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *since > std::chrono::milliseconds(300);
    }
    std::optional<std::chrono::steady_clock::time_point> since;

    std::vector<fs::path> clipsInExportFolder(bool hidden = false) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(exportFolder)) {
            const bool dot = e.path().filename().string().front() == '.';
            if (dot == hidden) out.push_back(e.path());
        }
        return out;
    }

    // Runs one start of the program with `orders`; false when it did not start.
    bool run(json orders) {
        orders["folder"] = installation.string();
        orders["backend"] = server.baseURL();
        orders["exportFolder"] = exportFolder.string();
        const fs::path file = installation / ("orders-" + orders.value("mode", "") + ".json");
        std::ofstream(file) << orders.dump();
        probe = std::make_unique<QProcess>();
        probe->setProcessChannelMode(QProcess::ForwardedChannels);
        probe->start(QStringLiteral(PM_SAVE_PROBE), {QString::fromStdString(file.string())});
        return probe->waitForStarted(10000);
    }

    fs::path installation;
    std::unique_ptr<QProcess> probe;
    std::vector<VideoClipPtr> recordings;
};

TEST_P(StoppedSaveTest, TheNextStartFinishesTheSaveOnceOrSaysItCannot) {
    const Moment& moment = std::get<0>(GetParam());
    const int signal = std::get<1>(GetParam());

    // ---- The recordings and the save.
    json orders = {{"mode", "save"}, {"signInToken", server.issueSignInToken()}, {"name", "Stopped clip.mp4"}};
    json list = json::array();
    if (moment.large && !moment.trimmed) {
        RecordingRecipe big;
        big.width = 1280;
        big.height = 720;
        big.frames = 90;
        big.busy = true;
        big.x264Params = "qp=0";  // lossless: several pieces
        recordings = {record(big, 1000)};
        ASSERT_GT(fs::file_size(recordings[0]->localPath()), 2 * FileStream::kChunkSize);
    } else if (moment.trimmed) {
        // A render that lasts long enough to be stopped in the middle.
        RecordingRecipe first;
        first.frames = 150;
        if (moment.large) {
            first.width = 1280;
            first.height = 720;
            first.busy = true;
        }
        RecordingRecipe second = first;
        second.recordingId = 2;
        recordings = {record(first, 1000), record(second, 1005)};
        orders["range"] = {{"startIndex", 0},
                           {"endIndex", 1},
                           {"startTime", 1001},
                           {"endTime", 1008},
                           {"crop", {0.25, 0.25, 0.5, 0.5}}};
    } else {
        recordings = {record(RecordingRecipe{}, 1000)};
    }
    for (const auto& r : recordings)
        list.push_back({{"path", r->localPath().string()}, {"start", r->startTime()}, {"length", r->length()}});
    orders["recordings"] = list;
    if (moment.stopAfterClipboard) orders["stopAfterClipboard"] = signal == SIGKILL ? "KILL" : "TERM";
    if (moment.arm) moment.arm(*this);
    if (moment.large && !moment.trimmed) storage->setPieceDelay(std::chrono::milliseconds(400));

    // ---- The first run, stopped at the moment.
    ASSERT_TRUE(run(orders));
    if (moment.stopAfterClipboard) {
        ASSERT_TRUE(probe->waitForFinished(120000)) << "the save did not end";
    } else {
        ASSERT_TRUE(runMainLoopUntil([&] { return moment.reached(*this) || probe->state() == QProcess::NotRunning; },
                                     std::chrono::seconds(120)));
        ASSERT_EQ(probe->state(), QProcess::Running) << "the program ended before the moment";
        ::kill(static_cast<pid_t>(probe->processId()), signal);
        ASSERT_TRUE(probe->waitForFinished(30000)) << "the program did not end on the signal";
        if (signal == SIGTERM) {
            EXPECT_EQ(probe->exitStatus(), QProcess::NormalExit) << "SIGTERM did not end the program cleanly";
            EXPECT_EQ(probe->exitCode(), 0);
        }
    }
    server.clearFaults();
    storage->setPieceDelay(std::chrono::milliseconds(0));
    if (moment.recordingsGoneAfterwards)
        for (const auto& r : recordings) fs::remove(r->localPath());
    if (moment.recordingReplacedAfterwards) {
        RecordingRecipe other;
        other.frames = 40;
        const auto replacement = record(other, 3000);
        fs::copy_file(replacement->localPath(), recordings[0]->localPath(), fs::copy_options::overwrite_existing);
    }

    // ---- The next start.
    ASSERT_TRUE(run({{"mode", "start"}}));
    ASSERT_TRUE(probe->waitForFinished(180000)) << "the next start did not settle";
    std::ifstream resultFile(installation / "result.json");
    const json result = json::parse(resultFile, nullptr, false);
    ASSERT_TRUE(result.is_object()) << "the next start wrote no result";

    // Nothing half-written is left in the export folder.
    EXPECT_TRUE(clipsInExportFolder(true).empty()) << clipsInExportFolder(true).front();
    if (moment.recordingsGoneAfterwards || moment.recordingReplacedAfterwards) {
        // Said plainly, once; nothing kept that is not the clip, nothing uploaded.
        ASSERT_EQ(result["lost"].size(), 1u) << result.dump(1);
        const std::string said = result["lost"][0].get<std::string>();
        EXPECT_NE(said.find("\u201cStopped clip\u201d"), std::string::npos) << said;
        EXPECT_NE(said.find(moment.recordingsGoneAfterwards ? "are no longer there" : "has changed since you saved it"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(clipsInExportFolder().empty());
        EXPECT_TRUE(videos().empty());
        EXPECT_TRUE(result["rows"].empty()) << result.dump(1);
        EXPECT_TRUE(result["entries"].empty()) << "a lost save came back again";
        return;
    }
    EXPECT_TRUE(result["failures"].empty()) << result.dump(1);
    EXPECT_TRUE(result["lost"].empty()) << result.dump(1);

    // The clip, whole, in the export folder.
    const auto clips = clipsInExportFolder();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].filename(), "Stopped clip.mp4");
    EXPECT_TRUE(mp4Duration(clips[0]).has_value()) << "the clip has no movie header";
    if (!moment.trimmed) {
        EXPECT_EQ(sha256File(clips[0]), sha256File(recordings[0]->localPath()));
    }

    // Exactly one video at the backend, its movie the clip, one share.
    const auto all = videos();
    ASSERT_EQ(all.size(), 1u) << "videos at the backend";
    const std::string videoId = all[0].value("videoId", "");
    EXPECT_EQ(all[0].value("status", ""), "uploaded");
    const auto stored = storage->uploadedVideo(videoId);
    ASSERT_TRUE(stored) << "the backend holds no movie";
    EXPECT_EQ(sha256File(*stored), sha256File(clips[0]));
    EXPECT_EQ(shares(), 1);
    const std::string link = server.baseURL() + "/share/" + all[0].value("shareId", "");

    // One row in "My videos"; the link said again and on the clipboard.
    ASSERT_EQ(result["rows"].size(), 1u) << result.dump(1);
    EXPECT_EQ(result["rows"][0]["identifier"], videoId);
    EXPECT_EQ(result["rows"][0]["status"], "uploaded");
    EXPECT_EQ(result["rows"][0]["shareId"], all[0].value("shareId", ""));
    EXPECT_EQ(result["links"], json::array({link}));
    EXPECT_EQ(result["clipboard"], json::array({link}));
    // Only the finished save stays noted, for a little while.
    for (const auto& entry : result["entries"]) EXPECT_TRUE(entry["done"].get<bool>()) << entry.dump();
}

bool somethingInTheExportFolder(StoppedSaveTest& t) {
    return !t.clipsInExportFolder(true).empty() || !t.clipsInExportFolder().empty();
}

const Moment kMoments[] = {
    {.name = "rendering", .large = true, .reached = somethingInTheExportFolder},
    {.name = "rendering_and_the_recordings_are_gone_by_the_next_start",
     .large = true,
     .recordingsGoneAfterwards = true,
     .reached = somethingInTheExportFolder},
    {.name = "rendering_and_a_recording_is_replaced_by_the_next_start",
     .large = true,
     .recordingReplacedAfterwards = true,
     .reached = somethingInTheExportFolder},
    {.name = "placing_the_recording",
     .trimmed = false,
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("POST", R"(/v1/videos)", holding(true)); },
     .reached = [](StoppedSaveTest& t) { return t.requested("POST", R"(/v1/videos)"); }},
    {.name = "creating_the_video",
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("POST", R"(/v1/videos)", holding()); },
     .reached = [](StoppedSaveTest& t) { return t.videos().size() == 1; }},
    {.name = "asking_for_the_picture_places",
     .arm =
         [](StoppedSaveTest& t) { t.backend().setFault("GET", R"(/v1/videos/[^/]+/upload/thumbnail_url)", holding()); },
     .reached =
         [](StoppedSaveTest& t) { return t.requestedAndDone("GET", R"(/v1/videos/[^/]+/upload/thumbnail_url)"); }},
    {.name = "writing_the_pictures_into_the_video",
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("PATCH", R"(/v1/videos/[^/]+)", holding()); },
     .reached =
         [](StoppedSaveTest& t) {
             const auto v = t.videos();
             return v.size() == 1 && v[0].contains("thumbnailId");
         }},
    {.name = "asking_for_the_upload_address",
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("GET", R"(/v1/videos/[^/]+/upload/video_url)", holding()); },
     .reached = [](StoppedSaveTest& t) { return t.requestedAndDone("GET", R"(/v1/videos/[^/]+/upload/video_url)"); }},
    {.name = "opening_the_upload_session",
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("POST", R"(/storage/upload/[^/]+)", holding()); },
     .reached = [](StoppedSaveTest& t) { return !t.storageHost().sessions().empty(); }},
    {.name = "sending_the_movie",
     .trimmed = false,
     .large = true,
     .reached =
         [](StoppedSaveTest& t) {
             const auto s = t.storageHost().sessions();
             return !s.empty() && s.front().committed >= FileStream::kChunkSize;
         }},
    {.name = "sharing",
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("POST", R"(/v1/shares)", holding()); },
     .reached = [](StoppedSaveTest& t) { return t.shares() == 1; }},
    {.name = "setting_the_status",
     .arm =
         [](StoppedSaveTest& t) {
             // The first change of the video writes its pictures; the second its status.
             t.backend().setFault("PATCH", R"(/v1/videos/[^/]+)", passing());
             t.backend().setFault("PATCH", R"(/v1/videos/[^/]+)", holding());
         },
     .reached =
         [](StoppedSaveTest& t) {
             const auto v = t.videos();
             return v.size() == 1 && v[0].value("status", "") == "uploaded";
         }},
    {.name = "reading_the_video_back",
     .arm = [](StoppedSaveTest& t) { t.backend().setFault("GET", R"(/v1/videos/[^/]+)", holding()); },
     .reached = [](StoppedSaveTest& t) { return t.requestedAndDone("GET", R"(/v1/videos/[^/]+)"); }},
    {.name = "putting_the_link_on_the_clipboard", .stopAfterClipboard = true},
};

INSTANTIATE_TEST_SUITE_P(Moments, StoppedSaveTest,
                         ::testing::Combine(::testing::ValuesIn(kMoments), ::testing::Values(SIGTERM, SIGKILL)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == SIGKILL ? "_kill" : "_term");
                         });

}  // namespace
}  // namespace pm
