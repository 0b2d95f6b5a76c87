// End to end on the test desktop: starts of the real program whose folders
// or clock are not as usual.
//   - today's log file cannot be opened: the program runs with its log on
//     standard error and tells the user so;
//   - the recordings folder cannot be made: an alert names the folder and
//     says what to do, and the program ends cleanly once it is closed;
//   - recordings an earlier run left past the sweeper's limits go at the
//     start; young ones, the export folder and files outside stay;
//   - the wall clock jumps two hours ahead during a recording (libfaketime,
//     the monotonic clock untouched): the recording keeps its true length,
//     ends at once on SIGTERM with its sidecar complete, and its pictures'
//     timestamps rise;
//   - the clock, six hours behind, is set right during a recording
//     (libfaketime): the next start's sweep keeps the recording that ended
//     moments ago, though its start reads six hours back;
//   - a recording dated two years ahead, across launches on a clock moved
//     on (libfaketime): it stays four hours after the first launch saw it
//     and goes at the launch six hours after, while one that ended ten
//     minutes before a launch stays.
#include <signal.h>

#include <QProcess>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

namespace pm {
namespace {

using namespace pm::e2e;

// libfaketime's library: its clock follows a file the test rewrites.
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

void writeStartUpFile(const fs::path& p, const std::string& text);

class StartUpEndToEnd : public AppShellEndToEnd {
protected:
    // The recordings' sidecars.
    std::vector<fs::path> sidecars() const {
        std::vector<fs::path> out;
        for (const auto& s : profile.files(".json"))
            if (s.parent_path() == recordingsFolder()) out.push_back(s);
        return out;
    }
    // Starts the program as one that was recording when it ended (it records
    // at once), its wall clock the offset `clockFile` holds, rewritable.
    void startRecordingOnAMovedClock(const fs::path& clockFile, const std::string& offset) {
        ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, recordingWhenEnded()));
        ASSERT_NO_FATAL_FAILURE(startOnAMovedClock(clockFile, offset));
    }
    // Starts the program, its wall clock the offset `clockFile` holds,
    // rewritable. Only the clock moves: files keep the dates on disk.
    void startOnAMovedClock(const fs::path& clockFile, const std::string& offset) {
        writeStartUpFile(clockFile, offset);
        auto env = profile.env();
        env.insert(QStringLiteral("LD_PRELOAD"), QString::fromLatin1(kFakeTime));
        env.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), QString::fromStdString(clockFile.string()));
        env.insert(QStringLiteral("FAKETIME_CACHE_DURATION"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        env.insert(QStringLiteral("NO_FAKE_STAT"), QStringLiteral("1"));
        env.remove(QStringLiteral("FAKETIME"));
        app = std::make_unique<QProcess>();
        app->setProcessEnvironment(env);
        app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app->start(QStringLiteral(PELMAROT_BINARY), {});
        ASSERT_TRUE(app->waitForStarted(10000));
    }
    // Known once the profile is made (SetUp).
    fs::path recordingsFolder() const { return profile.root / "data" / "Pelmarot" / "data"; }
};

// The program with standard output and error read by the test (without a log
// file, that is where its log goes).
std::unique_ptr<QProcess> startReadingOutput(const QProcessEnvironment& env) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(QStringLiteral(PELMAROT_BINARY), {});
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
}

bool terminatesWithin(QProcess& p, std::chrono::milliseconds timeout) {
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    return p.waitForFinished(static_cast<int>(timeout.count()));
}

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A sidecar as the program writes it.
std::string startUpSidecar(const std::string& name, double start, bool completed = true) {
    return nlohmann::json{{"id", 1},
                          {"length", 5.0},
                          {"relative_path", "Pelmarot/data/" + name + ".mp4"},
                          {"start_time", start},
                          {"completed", completed},
                          {"type", 0},
                          {"viewed", false}}
        .dump();
}

void writeStartUpFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Dates a file as last written at `seconds` since 1970.
void setModified(const fs::path& p, double seconds) {
    using namespace std::chrono;
    fs::last_write_time(p, file_clock::from_sys(system_clock::time_point(
                               duration_cast<system_clock::duration>(duration<double>(seconds)))));
}

TEST_F(StartUpEndToEnd, WithoutItsLogFileTheProgramRunsAndSaysSo) {
    // A file where the log folder belongs: today's log cannot be opened.
    writeStartUpFile(profile.root / "state" / "Pelmarot" / "logs", "not a folder");
    app = startReadingOutput(profile.env());
    std::string out;
    const bool launched = test::runMainLoopUntil(
        [&] {
            out += app->readAll().toStdString();
            return contains(out, "[AppDelegate] Application did Finish Launch") || app->state() == QProcess::NotRunning;
        },
        kLaunch);
    ASSERT_EQ(app->state(), QProcess::Running) << "the program ended at its start:\n" << out;
    ASSERT_TRUE(launched) << out;
    EXPECT_TRUE(contains(out, "[warning] [Core] No log file (Failed opening file " +
                                  (profile.root / "state" / "Pelmarot" / "logs").string()))
        << out;
    EXPECT_TRUE(contains(out, "the log goes to standard error only")) << out;
    EXPECT_TRUE(contains(out, "[AppDelegate] Told the user: Pelmarot keeps no log file")) << out;
    ASSERT_TRUE(terminatesWithin(*app, 30s));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
}

TEST_F(StartUpEndToEnd, WithoutItsRecordingsFolderTheProgramSaysWhichAndEnds) {
    // A file where the program's data folder belongs: its recordings folder
    // cannot be made below it.
    writeStartUpFile(profile.root / "data" / "Pelmarot", "not a folder");
    const fs::path folder = profile.root / "data" / "Pelmarot" / "data";
    app = startReadingOutput(profile.env());
    const qint64 pid = app->processId();
    std::string out;
    std::optional<XWindow> alert;
    test::runMainLoopUntil(
        [&] {
            out += app->readAll().toStdString();
            if (app->state() == QProcess::NotRunning) return true;
            const auto windows = visibleWindows(pid);
            if (!windows.empty()) alert = windows.front();
            return alert.has_value();
        },
        kLaunch);
    ASSERT_EQ(app->state(), QProcess::Running) << "the program ended without a word on screen:\n" << out;
    ASSERT_TRUE(alert) << "no alert on screen";
    raise(*alert);
    test::runMainLoopFor(500ms);
    savePicture(alert->frame, QStringLiteral("e2e_recordings_folder_alert.png"));
    out += app->readAll().toStdString();
    EXPECT_TRUE(contains(out, "the recordings folder " + folder.string() + " cannot be made: Not a directory")) << out;
    EXPECT_EQ(visibleWindows(pid).size(), 1u) << "only the alert shows: no tray icon, no other window";
    // The alert's button ends the program.
    for (int attempt = 0; attempt < 5 && app->state() != QProcess::NotRunning; ++attempt) {
        raise(*alert);
        clickAt(alert->frame.center());
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        app->waitForFinished(3000);
    }
    out += app->readAll().toStdString();
    ASSERT_EQ(app->state(), QProcess::NotRunning) << "the alert did not end the program";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(app->exitCode(), 1);
    EXPECT_FALSE(contains(out, "Fatal error")) << out;
}

TEST_F(StartUpEndToEnd, RecordingsPastTheLimitsGoAtTheStart) {
    const fs::path data = profile.root / "data" / "Pelmarot" / "data";
    const fs::path clips = profile.root / "videos" / "Pelmarot";
    const double now = wallClockNow();
    // An earlier run's recordings: six hours old, one killed while it
    // recorded, and a young one.
    // Each was last written when it ended (5 s after its start).
    for (const auto& [name, start, completed] : {std::tuple<std::string, double, bool>{"old", now - 6 * 3600, true},
                                                 {"killed", now - 6 * 3600, false},
                                                 {"young", now - 600, true}}) {
        writeStartUpFile(data / (name + ".mp4"), "movie " + name);
        writeStartUpFile(data / (name + ".json"), startUpSidecar(name, start, completed));
        for (const char* extension : {".mp4", ".json"}) setModified(data / (name + extension), start + 5);
    }
    // A link to the user's own movie elsewhere, with an old sidecar (which
    // the listing refuses: its movie is not in the recordings folder).
    const fs::path outside = profile.root / "elsewhere";
    writeStartUpFile(outside / "holiday.mp4", "the user's movie");
    fs::create_symlink(outside / "holiday.mp4", data / "linked.mp4");
    writeStartUpFile(data / "linked.json", startUpSidecar("linked", now - 6 * 3600));
    // A clip exported long ago.
    writeStartUpFile(clips / "clip.mp4", "a clip");

    app = startProgram(profile);
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    ASSERT_TRUE(logShows(profile, "[Core] Old videos, ready to be deleted found: 2", kStep)) << "no sweep at the start";
    // The sweep deletes one recording after the other: wait for both.
    const auto gone = [&] {
        for (const char* name : {"old", "killed"})
            for (const char* extension : {".mp4", ".json"})
                if (fs::exists(data / (std::string(name) + extension))) return false;
        return true;
    };
    test::runMainLoopUntil(gone, kStep);
    for (const char* name : {"old", "killed"}) {
        EXPECT_FALSE(fs::exists(data / (std::string(name) + ".mp4"))) << name;
        EXPECT_FALSE(fs::exists(data / (std::string(name) + ".json"))) << name;
    }
    EXPECT_EQ(readText(data / "young.mp4"), "movie young");
    EXPECT_TRUE(fs::exists(data / "young.json"));
    EXPECT_EQ(readText(outside / "holiday.mp4"), "the user's movie");
    EXPECT_TRUE(fs::is_symlink(data / "linked.mp4"));
    EXPECT_EQ(readText(clips / "clip.mp4"), "a clip");
}

// The video packets of a movie: their decode times must rise.
struct StartUpVideoRead {
    bool opened = false;
    int packets = 0;
    bool rising = true;
    double end = 0;  // where the last picture ends, in seconds
};

StartUpVideoRead readStartUpVideo(const fs::path& file) {
    StartUpVideoRead read;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return read;
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) {
        avformat_close_input(&fmt);
        return read;
    }
    read.opened = true;
    const AVRational tb = fmt->streams[vi]->time_base;
    AVPacket* pkt = av_packet_alloc();
    std::int64_t lastDts = INT64_MIN;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            ++read.packets;
            if (pkt->dts <= lastDts) read.rising = false;
            lastDts = pkt->dts;
            read.end = std::max(read.end, (pkt->pts + pkt->duration) * av_q2d(tb));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return read;
}

TEST_F(StartUpEndToEnd, AWallClockJumpDuringARecordingChangesNothingOfIt) {
    if (!fs::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
    const fs::path recordings = recordingsFolder();
    const fs::path clockFile = profile.root / "faketime";
    ASSERT_NO_FATAL_FAILURE(startRecordingOnAMovedClock(clockFile, "+0\n"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return sidecars().size() == 1; }, kLaunch))
        << "the recording did not start";
    const auto started = std::chrono::steady_clock::now();
    const double startedOnTheWall = wallClockNow();
    const fs::path movie = fs::path(sidecars().front()).replace_extension("mp4");

    // Two hours ahead, a few seconds in; a few seconds more on the new time.
    test::runMainLoopFor(3s);
    writeStartUpFile(clockFile, "+2h\n");
    test::runMainLoopFor(5s);
    const auto stopAsked = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminatesWithin(*app, 60s)) << "SIGTERM did not end the program";
    const double stopTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAsked).count();
    const double recorded = std::chrono::duration<double>(stopAsked - started).count();
    std::printf("recorded %.1f s, the stop took %.1f s\n", recorded, stopTook);
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    // A stop that writes two hours of lost pictures and silence takes many
    // seconds; a whole stop takes one or two.
    EXPECT_LT(stopTook, 8.0);

    fs::path sidecarFile = movie;
    sidecarFile.replace_extension("json");
    const auto sidecar = nlohmann::json::parse(readText(sidecarFile), nullptr, false);
    ASSERT_TRUE(sidecar.is_object()) << readText(sidecarFile);
    EXPECT_TRUE(sidecar.value("completed", false)) << sidecar.dump();
    const double length = sidecar.value("length", 0.0);
    EXPECT_GT(length, recorded - 3.0) << sidecar.dump();
    EXPECT_LT(length, recorded + 1.5) << sidecar.dump();
    // The file is dated by the wall clock the recording started on.
    EXPECT_NEAR(sidecar.value("start_time", 0.0), startedOnTheWall, 5.0) << sidecar.dump();

    const auto video = readStartUpVideo(movie);
    ASSERT_TRUE(video.opened);
    EXPECT_GT(video.packets, 0);
    EXPECT_TRUE(video.rising) << "the pictures' timestamps do not rise";
    EXPECT_NEAR(video.end, length, 1.5);
}

// A clock kept six hours behind (a hardware clock in local time) is set
// right while the program records; it ends on SIGTERM. At the next start,
// the sweep judges the recording by when it ended: it stays, and a
// recording that truly ended hours ago goes.
TEST_F(StartUpEndToEnd, ARecordingOverAClockCorrectionStaysAtTheNextStart) {
    if (!fs::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
    const fs::path recordings = recordingsFolder();
    const fs::path clockFile = profile.root / "faketime";
    ASSERT_NO_FATAL_FAILURE(startRecordingOnAMovedClock(clockFile, "-6h\n"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return sidecars().size() == 1; }, kLaunch))
        << "the recording did not start";
    const fs::path sidecarFile = sidecars().front();
    const fs::path movie = fs::path(sidecarFile).replace_extension("mp4");
    test::runMainLoopFor(3s);
    writeStartUpFile(clockFile, "+0\n");  // set right
    test::runMainLoopFor(4s);
    ASSERT_TRUE(terminatesWithin(*app, 60s)) << "SIGTERM did not end the program";
    const auto sidecar = nlohmann::json::parse(readText(sidecarFile), nullptr, false);
    ASSERT_TRUE(sidecar.is_object()) << readText(sidecarFile);
    // Dated by the clock it started on.
    ASSERT_LT(sidecar.value("start_time", 0.0), wallClockNow() - 5.5 * 3600) << sidecar.dump();
    const std::string recorded = readText(movie);
    ASSERT_FALSE(recorded.empty());

    // A recording of an earlier day that ended seven hours ago, to see the
    // sweep at work.
    const double now = wallClockNow();
    writeStartUpFile(recordings / "earlier.mp4", "movie earlier");
    writeStartUpFile(recordings / "earlier.json", startUpSidecar("earlier", now - 7 * 3600 - 5));
    for (const char* extension : {".mp4", ".json"})
        setModified(recordings / (std::string("earlier") + extension), now - 7 * 3600);

    ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, {{"isRecording", false}}));
    app = startProgram(profile);
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    ASSERT_TRUE(logShows(profile, "[Core] Old videos, ready to be deleted found: 1", kStep)) << "no sweep at the start";
    test::runMainLoopUntil([&] { return !fs::exists(recordings / "earlier.mp4"); }, kStep);
    EXPECT_FALSE(fs::exists(recordings / "earlier.mp4"));
    EXPECT_TRUE(fs::exists(sidecarFile)) << "the recording's sidecar was deleted";
    EXPECT_EQ(readText(movie), recorded) << "the recording was deleted";
}

// A recording dated two years ahead (made while the clock was that far
// ahead, set right since) ages from the moment the program first saw it,
// whatever its launches: each launch on a clock moved on from the first
// (libfaketime) ends cleanly; at four hours on the recording stays, at six it
// goes. A recording that ended ten minutes before a launch stays at it.
TEST_F(StartUpEndToEnd, ARecordingDatedAheadGoesSixHoursAfterTheFirstLaunchSawIt) {
    if (!fs::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
    const fs::path recordings = recordingsFolder();
    const fs::path clockFile = profile.root / "faketime";
    const double now = wallClockNow();
    // A recording, last written when it ended (5 s after its start).
    const auto plant = [&](const std::string& name, double start) {
        writeStartUpFile(recordings / (name + ".mp4"), "movie " + name);
        writeStartUpFile(recordings / (name + ".json"), startUpSidecar(name, start));
        for (const char* extension : {".mp4", ".json"}) setModified(recordings / (name + extension), start + 5);
    };
    const auto kept = [&](const std::string& name) {
        return readText(recordings / (name + ".mp4")) == "movie " + name && fs::exists(recordings / (name + ".json"));
    };
    const auto gone = [&](const std::string& name) {
        return !fs::exists(recordings / (name + ".mp4")) && !fs::exists(recordings / (name + ".json"));
    };
    plant("ahead", now + 2 * 365 * 86400.0);

    struct Launch {
        int hoursOn;
        int old;  // recordings that ended more than five hours before it
    };
    std::size_t launched = 0;
    // What the last launch's sweep counted as past its time.
    const auto lastSweepsOld = [&] {
        const std::string log = profile.log();
        const std::string line = "[Core] Old videos, ready to be deleted found: ";
        const auto at = log.rfind(line);
        return at == std::string::npos ? std::string()
                                       : log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    };
    for (const Launch launch : {Launch{0, 0}, Launch{4, 0}, Launch{6, 2}}) {
        SCOPED_TRACE(std::to_string(launch.hoursOn) + " hours on");
        const std::string recent = "ended-before-" + std::to_string(launch.hoursOn) + "h";
        plant(recent, now + launch.hoursOn * 3600.0 - 600 - 5);
        ASSERT_NO_FATAL_FAILURE(startOnAMovedClock(clockFile, "+" + std::to_string(launch.hoursOn) + "h\n"));
        ++launched;
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return countOf(profile.log(), "[AppDelegate] Application did Finish Launch") == launched; },
            kLaunch));
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return countOf(profile.log(), "[Core] Old videos, ready to be deleted found: ") == launched; },
            kStep))
            << "no sweep at the start";
        EXPECT_EQ(lastSweepsOld(), std::to_string(launch.old));
        // The program ends cleanly (after the sweep under way).
        ASSERT_TRUE(terminatesWithin(*app, 60s)) << "SIGTERM did not end the program";
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app->exitCode(), 0);
        EXPECT_TRUE(kept(recent)) << "the recording that ended ten minutes before the launch was deleted";
        if (launch.hoursOn < 5) {
            EXPECT_TRUE(kept("ahead")) << "the recording dated ahead went before its five hours";
        } else {
            EXPECT_TRUE(gone("ahead")) << "the recording dated ahead is still there";
            // Ended six hours and ten minutes before: its time is up too.
            EXPECT_TRUE(gone("ended-before-0h"));
            EXPECT_TRUE(kept("ended-before-4h"));
        }
    }
    EXPECT_FALSE(contains(profile.log(), "Fatal error"));
}

}  // namespace
}  // namespace pm
