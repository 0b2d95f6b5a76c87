// The capture layer and the engine on the test desktop: the Xvfb screen and
// the test tone of the PulseAudio null sink recorded into fragmented MP4.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <X11/Xlib.h>

#include "media/capture/capture_session.h"
#include "media/capture/recorded_session.h"
#include "media/fragmented_movie.h"
#include "media/whole_fragments.h"
#include "platform/x11/private_x_server.h"
#include "platform/x11/x11_displays.h"
#include "recording/engine/desktop_engines.h"
#include "recording/engine/display.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/full_disk.h"
#include "support/test_util.h"

namespace pm::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTone = "ci_sink.monitor";

struct StreamInfo {
    std::string codec;
    int width = 0, height = 0;
    double duration = 0;  // from the last packet's end
    int decodedFrames = 0;
    int decodeErrors = 0;
    // Packets whose decoding time does not move on, and sound packets not
    // one whole AAC frame after the one before.
    int badTimestamps = 0;
    std::vector<std::string> badPackets;  // which ones, for the failure message
    double start = -1;                    // the first packet's time
};

// What the FFmpeg libraries complain about while it lives (warnings and
// worse about timestamps).
class MuxerComplaints {
public:
    MuxerComplaints() {
        std::lock_guard lock(mutex());
        current() = this;
        av_log_set_callback(&MuxerComplaints::callback);
    }
    ~MuxerComplaints() {
        std::lock_guard lock(mutex());
        av_log_set_callback(av_log_default_callback);
        current() = nullptr;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex());
        return lines_;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static MuxerComplaints*& current() {
        static MuxerComplaints* c = nullptr;
        return c;
    }
    static void callback(void* avcl, int level, const char* fmt, va_list vl) {
        if (level > AV_LOG_WARNING) return;
        char line[1024];
        int prefix = 1;
        va_list copy;
        va_copy(copy, vl);
        av_log_format_line(avcl, level, fmt, copy, line, sizeof line, &prefix);
        va_end(copy);
        const std::string text = line;
        if (text.find("timestamp") == std::string::npos && text.find("dts") == std::string::npos &&
            text.find("pts") == std::string::npos)
            return;
        std::lock_guard lock(mutex());
        if (current()) current()->lines_.push_back(text);
    }
    std::vector<std::string> lines_;
};
struct Probe {
    bool opened = false;
    std::optional<StreamInfo> video, audio;
};

// Reads every packet (the file may have no index at its end) and decodes the
// video.
Probe probe(const std::filesystem::path& file) {
    Probe p;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return p;
    p.opened = true;
    avformat_find_stream_info(fmt, nullptr);
    int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVCodecContext* dec = nullptr;
    if (vi >= 0) {
        auto* par = fmt->streams[vi]->codecpar;
        p.video = StreamInfo{};
        p.video->codec = avcodec_get_name(par->codec_id);
        p.video->width = par->width;
        p.video->height = par->height;
        const AVCodec* c = avcodec_find_decoder(par->codec_id);
        dec = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(dec, par);
        avcodec_open2(dec, c, nullptr);
    }
    if (ai >= 0) {
        p.audio = StreamInfo{};
        p.audio->codec = avcodec_get_name(fmt->streams[ai]->codecpar->codec_id);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t lastDts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
    int packetIndex[2] = {0, 0};
    auto bad = [&](std::optional<StreamInfo>& info, int index, const AVPacket* pk, const std::string& why) {
        ++info->badTimestamps;
        info->badPackets.push_back(why + " #" + std::to_string(index) + " dts " + std::to_string(pk->dts) + " pts " +
                                   std::to_string(pk->pts));
    };
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            ++p.video->decodedFrames;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        AVStream* st = fmt->streams[pkt->stream_index];
        const double end = (pkt->pts + pkt->duration) * av_q2d(st->time_base);
        if (pkt->stream_index == vi || pkt->stream_index == ai) {
            const int k = pkt->stream_index == vi ? 0 : 1;
            auto& info = k == 0 ? p.video : p.audio;
            const int index = packetIndex[k]++;
            if (pkt->dts == AV_NOPTS_VALUE || pkt->pts == AV_NOPTS_VALUE || pkt->dts < 0 ||
                (lastDts[k] != AV_NOPTS_VALUE && pkt->dts <= lastDts[k]))
                bad(info, index, pkt, "time does not move on:");
            // Sound packets follow each other one AAC frame apart on the
            // file's timeline (the last alone may be short). Judged by their
            // times, not by the packets' durations: the reader leaves the
            // first packet's duration unset when probing found sound in it.
            if (k == 1 && lastDts[k] != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE) {
                const std::int64_t step = av_rescale_q(pkt->dts - lastDts[k], st->time_base, AVRational{1, 48000});
                if (step != 1024)
                    bad(info, index, pkt, "sound " + std::to_string(step) + " samples after the one before:");
            }
            lastDts[k] = pkt->dts;
            if (info->start < 0 && pkt->pts != AV_NOPTS_VALUE) info->start = pkt->pts * av_q2d(st->time_base);
        }
        if (pkt->stream_index == vi) {
            p.video->duration = std::max(p.video->duration, end);
            if (avcodec_send_packet(dec, pkt) < 0) ++p.video->decodeErrors;
            drain();
        } else if (pkt->stream_index == ai) {
            p.audio->duration = std::max(p.audio->duration, end);
        }
        av_packet_unref(pkt);
    }
    // Per-sample durations of fragments are not always read back; the track
    // length is.
    for (int i : {vi, ai}) {
        if (i < 0) continue;
        AVStream* st = fmt->streams[i];
        if (st->duration > 0) {
            auto& info = (i == vi) ? p.video : p.audio;
            info->duration = std::max(info->duration, st->duration * av_q2d(st->time_base));
        }
    }
    if (dec) {
        avcodec_send_packet(dec, nullptr);
        drain();
        avcodec_free_context(&dec);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return p;
}

std::unique_ptr<CaptureSession> makeSession(int fps, bool withMic, SessionReports& reports) {
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = fps;
    return makeRecordingSession(screen, withMic ? std::optional(CaptureDevice{kTone, "tone"}) : std::nullopt, reports);
}

// The wall clock in seconds since 1970 (the session stamps files with it).
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(CaptureDesktop, TheMainDisplayIsAnOutputOfTheScreen) {
    const auto id = mainDisplayID();
    ASSERT_NE(id, 0u);
    auto g = x11displays::outputGeometry(id);
    ASSERT_TRUE(g.has_value());
    EXPECT_GT(g->width, 0);
    EXPECT_FALSE(displayName(id).empty());
    EXPECT_EQ(displayName(0xFFFFFF), "Unknown screen");
    EXPECT_FALSE(audioDeviceWithUniqueID("no-such-source").has_value());
    auto tone = audioDeviceWithUniqueID(kTone);
    ASSERT_TRUE(tone.has_value());
    EXPECT_EQ(tone->uniqueID, kTone);
}

// Judged by the file's own timeline against the moments the session gave it
// (its start, the stop), never by how long the test thread slept: on a busy
// machine the sleep may last much longer than asked.
TEST(CaptureDesktop, RecordsThePlayableScreenWithSoundForTheRecordedTime) {
    const auto dir = makeTempDir("capture");
    SessionReports reports;
    auto session = makeSession(10, true, reports);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection());
    const auto file = dir / "a.mp4";
    ASSERT_FALSE(session->startRecording(file).has_value());
    std::this_thread::sleep_for(3s);
    const double stopAfter = wallSeconds();
    session->stopRecording();
    const double stopBefore = wallSeconds();
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.items(), (std::vector<std::string>{"start:a.mp4", "finish:a.mp4"}));
    const auto start = session->fileStartTime(file);
    ASSERT_TRUE(start);

    Probe p = probe(file);
    ASSERT_TRUE(p.opened);
    ASSERT_TRUE(p.video.has_value());
    EXPECT_EQ(p.video->codec, "h264");
    EXPECT_EQ(p.video->width, 1920);
    EXPECT_EQ(p.video->height, 1080);
    // The file lasts from the moment the session gave it to the stop.
    constexpr double kFrame = 1.0 / 10;
    EXPECT_GE(p.video->duration, stopAfter - *start - kFrame);
    EXPECT_LE(p.video->duration, stopBefore - *start + kFrame);
    EXPECT_GE(p.video->duration, 3.0 - kFrame);
    // The test screen does not change: unchanged pictures are not encoded
    // again, but one goes out at least twice a second of those grabbed. How
    // many are grabbed depends on the machine: ten a second when idle, about
    // four beside three busy loops on two cores; each picture lasts until
    // the next, so the file's length does not. Whether the capture keeps its
    // rate is measured by the recording benchmark, not here.
    EXPECT_GE(p.video->decodedFrames, 2);
    EXPECT_EQ(p.video->decodeErrors, 0);
    EXPECT_EQ(p.video->badTimestamps, 0);
    // Every picture the session encoded is in the file.
    const auto stats = session->statistics();
    EXPECT_EQ(stats.framesEncoded, p.video->decodedFrames);
    ASSERT_TRUE(p.audio.has_value());
    EXPECT_EQ(p.audio->codec, "aac");
    EXPECT_EQ(p.audio->badTimestamps, 0);
    EXPECT_NEAR(p.audio->duration, p.video->duration, 0.1);
    // The sound fills its track: every sample the session encoded is in the file.
    EXPECT_NEAR(static_cast<double>(stats.audioSamplesWritten) / 48000, p.audio->duration, 2 * 1024.0 / 48000);
}

// Judged by the files' own timelines: the first file ends exactly where the
// second begins (the moments the session gave each file), however late the
// sleeping test thread wakes on a busy machine.
TEST(CaptureDesktop, ASwitchEndsOneFileWhereTheNextBeginsWithNoGap) {
    const auto dir = makeTempDir("switch");
    SessionReports reports;
    MuxerComplaints muxerComplaints;
    auto session = makeSession(30, true, reports);
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(session->startRecording(dir / "b.mp4").has_value());
    std::this_thread::sleep_for(2s);
    const double stopAfter = wallSeconds();
    session->stopRecording();
    const double stopBefore = wallSeconds();
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(4));
    EXPECT_EQ(reports.items(),
              (std::vector<std::string>{"start:a.mp4", "finish:a.mp4", "start:b.mp4", "finish:b.mp4"}));
    const auto startA = session->fileStartTime(dir / "a.mp4"), startB = session->fileStartTime(dir / "b.mp4");
    ASSERT_TRUE(startA && startB);

    Probe a = probe(dir / "a.mp4"), b = probe(dir / "b.mp4");
    ASSERT_TRUE(a.video && b.video && a.audio && b.audio);
    constexpr double kFrame = 1.0 / 30, kAacFrame = 1024.0 / 48000;
    EXPECT_NEAR(a.video->duration, *startB - *startA, kFrame);
    EXPECT_GE(b.video->duration, stopAfter - *startB - kFrame);
    EXPECT_LE(b.video->duration, stopBefore - *startB + kFrame);
    // Sound ends on a whole AAC frame, starts one priming frame after the
    // picture, and the last picture may stand short of the switch by up to a
    // frame: three AAC frames between the two tracks' ends.
    EXPECT_NEAR(a.audio->duration, a.video->duration, 3 * kAacFrame);
    EXPECT_NEAR(b.audio->duration, b.video->duration, 3 * kAacFrame);
    EXPECT_EQ(a.video->decodeErrors + b.video->decodeErrors, 0);
    EXPECT_GE(b.video->decodedFrames, 2);  // b starts on a keyframe: all of it decodes
    EXPECT_EQ(a.audio->badTimestamps + b.audio->badTimestamps, 0)
        << ::testing::PrintToString(a.audio->badPackets) << " / " << ::testing::PrintToString(b.audio->badPackets);
    EXPECT_EQ(a.video->badTimestamps + b.video->badTimestamps, 0)
        << ::testing::PrintToString(a.video->badPackets) << " / " << ::testing::PrintToString(b.video->badPackets);
    EXPECT_EQ(muxerComplaints.lines(), std::vector<std::string>{});
    // Each file's sound and pictures begin at zero, whichever reached the
    // file first.
    for (const Probe* f : {&a, &b}) {
        EXPECT_EQ(f->audio->start, 0.0);
        EXPECT_EQ(f->video->start, 0.0);
    }
}

// Run in a child process by the test below (this binary started again with a
// filter): records into $PM_CAPTURE_CHILD_FILE until it is killed, and keeps
// $PM_CAPTURE_CHILD_FILE.recorded holding the seconds of sound it has encoded
// so far (the session's own count). A fresh process, not a fork: libpulse
// refuses to work in a forked child.
TEST(CaptureDesktop, RecordingChild) {
    const char* file = std::getenv("PM_CAPTURE_CHILD_FILE");
    if (!file) GTEST_SKIP() << "only run as the child of AKilledRecordingStillPlaysUpToItsLastFragment";
    auto session = desktopCaptureSessions().makeSession();
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = 30;
    if (!session->addScreenInput(screen)) _exit(3);
    if (!session->addMicInput(CaptureDevice{kTone, "tone"})) _exit(4);
    if (!session->addMovieFileOutput(MovieOutputSettings{})) _exit(5);
    session->startRunning();
    if (auto err = session->startRecording(file)) {
        std::fprintf(stderr, "child: %s\n", err->description.c_str());
        _exit(6);
    }
    const std::string progress = std::string(file) + ".recorded";
    for (;;) {
        std::this_thread::sleep_for(50ms);
        const double seconds = static_cast<double>(session->statistics().audioSamplesWritten) / 48000;
        { std::ofstream(progress + ".new") << seconds; }
        std::filesystem::rename(progress + ".new", progress);  // whole or not at all
    }
}

// The child is killed once it has recorded a few seconds by its own count
// (media time: on a busy machine the child may need much longer than that
// to start and to record them). What it had recorded plays, but for the last
// fragment or two (a fragment is a second).
TEST(CaptureDesktop, AKilledRecordingStillPlaysUpToItsLastFragment) {
    const auto dir = makeTempDir("kill");
    const auto file = dir / "killed.mp4";
    const auto progress = dir / "killed.mp4.recorded";
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("PM_CAPTURE_CHILD_FILE", file.c_str(), 1);
        execl(self, self, "--gtest_filter=CaptureDesktop.RecordingChild", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto recorded = [&] {
        double seconds = 0;
        std::ifstream(progress) >> seconds;
        return seconds;
    };
    // Generous: only a machine that cannot record at all takes this long.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    constexpr double kRecorded = 4.5;
    while (recorded() < kRecorded && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != 0) {
            ADD_FAILURE() << "the recording child ended by itself: " << status;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    kill(child, SIGSTOP);  // nothing more is recorded while the count is read
    const double atKill = recorded();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child ended by itself: " << WEXITSTATUS(status);
    ASSERT_GE(atKill, kRecorded) << "the child did not record " << kRecorded << " s in two minutes";

    Probe p = probe(file);
    ASSERT_TRUE(p.opened);
    ASSERT_TRUE(p.video.has_value());
    EXPECT_GE(p.video->duration, atKill - 2.0);  // at most the last fragment or two is lost
    EXPECT_GE(p.video->decodedFrames, 2);
    EXPECT_EQ(p.video->decodeErrors, 0);
    ASSERT_TRUE(p.audio.has_value());
    EXPECT_GE(p.audio->duration, atKill - 2.0);
}

// The file holds the time recorded before the pause and after the resume,
// each measured between the moments around the session's calls (the sleeps
// may last longer on a busy machine).
TEST(CaptureDesktop, APauseLeavesItsTimeOutOfTheFile) {
    const auto dir = makeTempDir("pause");
    SessionReports reports;
    auto session = makeSession(10, true, reports);
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    std::this_thread::sleep_for(1000ms);
    const double pauseAfter = wallSeconds();
    session->pauseRecording();
    const double pauseBefore = wallSeconds();
    EXPECT_TRUE(session->isRecordingPaused());
    std::this_thread::sleep_for(1000ms);
    const double resumeAfter = wallSeconds();
    session->resumeRecording();
    const double resumeBefore = wallSeconds();
    std::this_thread::sleep_for(1000ms);
    const double stopAfter = wallSeconds();
    session->stopRunning();
    const double stopBefore = wallSeconds();
    ASSERT_TRUE(reports.waitFor(2));
    const auto start = session->fileStartTime(dir / "a.mp4");
    ASSERT_TRUE(start);
    Probe p = probe(dir / "a.mp4");
    ASSERT_TRUE(p.video && p.audio);
    constexpr double kFrame = 1.0 / 10;
    const double shortest = (pauseAfter - *start) + (stopAfter - resumeBefore);
    const double longest = (pauseBefore - *start) + (stopBefore - resumeAfter);
    EXPECT_GE(p.video->duration, shortest - kFrame);
    EXPECT_LE(p.video->duration, longest + kFrame);
    EXPECT_GE(p.video->duration, 2.0 - kFrame);
    EXPECT_NEAR(p.audio->duration, p.video->duration, 0.1);
}

// The file holds its header and whole fragments only, and every picture
// decodes.
static void expectEndsAtAWholeFragment(const std::filesystem::path& movie) {
    const int fd = ::open(movie.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto whole = wholeFragmentsEnd(fd);
    ::close(fd);
    ASSERT_TRUE(whole) << "no movie header";
    EXPECT_EQ(*whole, std::filesystem::file_size(movie)) << "the file ends inside a fragment";
    const auto measured = measureFragmentedMovie(movie);
    ASSERT_TRUE(measured);
    EXPECT_FALSE(measured->truncated);
    EXPECT_GT(measured->fragments, 0);
    Probe p = probe(movie);
    ASSERT_TRUE(p.video);
    EXPECT_EQ(p.video->decodeErrors, 0);
    EXPECT_GT(p.video->decodedFrames, 0);
}

TEST(CaptureDesktop, AFullDiskIsAnErrorNotASuccess) {
    SessionReports reports;
    auto session = makeSession(10, false, reports);
    session->startRunning();
    auto err = session->startRecording("/dev/full");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, capture_codes::kDiskFull);
    EXPECT_FALSE(session->isRecording());
    session->stopRunning();
}

// A disk already full when recording starts: the file is refused as a full
// disk, and no empty movie is left behind.
TEST(CaptureDesktop, ADiskFullAtTheStartLeavesNoEmptyMovie) {
    SmallDisk disk(makeTempDir("fulldisk") / "disk", 256);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk to fill: " << disk.whyNot();
    disk.fill();
    SessionReports reports;
    auto session = makeSession(10, true, reports);
    session->startRunning();
    const auto file = disk.folder() / "a.mp4";
    auto err = session->startRecording(file);
    const bool recording = session->isRecording();
    session->stopRunning();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, capture_codes::kDiskFull);
    EXPECT_FALSE(recording);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(reports.items().empty());
}

TEST(CaptureDesktop, AFileThatRunsOutOfRoomEndsWithTheDiskFullError) {
    // The file may not grow past 48 KB (as on a full disk, writes fail).
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 48 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    const auto dir = makeTempDir("full");
    SessionReports reports;
    auto session = makeSession(10, true, reports);
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    const bool ended = reports.waitFor(2, 20s);
    const bool stillRecording = session->isRecording();
    session->stopRunning();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(ended) << "the file never ran out of room";
    EXPECT_EQ(reports.items(), (std::vector<std::string>{"start:a.mp4", "finish:a.mp4:-11807"}));
    EXPECT_FALSE(stillRecording);
    // What was written before stays playable.
    Probe p = probe(dir / "a.mp4");
    EXPECT_TRUE(p.opened);
    expectEndsAtAWholeFragment(dir / "a.mp4");
}

// A real full disk (a small file system of its own) fills up while a file is
// recorded: the file ends with the disk-full error, at its last whole
// fragment, and every picture in it decodes.
TEST(CaptureDesktop, ARecordingThatFillsTheDiskEndsAtItsLastWholeFragment) {
    SmallDisk disk(makeTempDir("filling") / "disk", 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk to fill (mounting needs root): " << disk.whyNot();
    {
        // Room for the header and a few fragments, no more.
        std::ofstream filler(disk.folder() / ".filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        for (int i = 0; i < (1024 - 160) / 4; ++i)
            filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    SessionReports reports;
    auto session = makeSession(10, true, reports);
    session->startRunning();
    const auto file = disk.folder() / "a.mp4";
    ASSERT_FALSE(session->startRecording(file).has_value());
    const bool ended = reports.waitFor(2, 60s);
    session->stopRunning();
    ASSERT_TRUE(ended) << "the disk never filled up";
    ASSERT_EQ(reports.items().size(), 2u);
    EXPECT_EQ(reports.items()[1], "finish:a.mp4:" + std::to_string(capture_codes::kDiskFull));
    expectEndsAtAWholeFragment(file);
}

TEST(CaptureDesktop, WithoutAMicrophoneTheFileHasNoSound) {
    const auto dir = makeTempDir("nomic");
    SessionReports reports;
    auto session = makeSession(10, false, reports);
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    std::this_thread::sleep_for(1500ms);
    const double stopAfter = wallSeconds();
    session->stopRunning();  // stops the recording too
    const double stopBefore = wallSeconds();
    ASSERT_TRUE(reports.waitFor(2));
    const auto start = session->fileStartTime(dir / "a.mp4");
    ASSERT_TRUE(start);
    Probe p = probe(dir / "a.mp4");
    ASSERT_TRUE(p.video.has_value());
    EXPECT_FALSE(p.audio.has_value());
    // From the file's start to the stop (not the time the test slept).
    constexpr double kFrame = 1.0 / 10;
    EXPECT_GE(p.video->duration, stopAfter - *start - kFrame);
    EXPECT_LE(p.video->duration, stopBefore - *start + kFrame);
}

// Each decoded picture's time in the file and the luma of one pixel of it.
std::vector<std::pair<double, int>> pictureLumas(const std::filesystem::path& file, int x, int y) {
    std::vector<std::pair<double, int>> out;
    forEachPicture(file, [&](const AVFrame& frame, double seconds) {
        out.emplace_back(seconds, frame.data[0][y * frame.linesize[0] + x]);
    });
    return out;
}

// The luma of one pixel of the first decoded picture.
std::optional<int> firstPictureLuma(const std::filesystem::path& file, int x, int y) {
    const auto lumas = pictureLumas(file, x, y);
    if (lumas.empty()) return std::nullopt;
    return lumas.front().second;
}

TEST(CaptureDesktop, AFourByThreeRegionIsLetterboxedNotStretched) {
    // A white 800x600 window in the corner of the screen, recorded alone.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const auto g = x11displays::outputGeometry(x11displays::primaryOutputId()).value();
    const int scr = DefaultScreen(dpy);
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), g.x, g.y, 800, 600, 0, 0, WhitePixel(dpy, scr));
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    std::this_thread::sleep_for(300ms);

    const auto dir = makeTempDir("letterbox");
    SessionReports reports;
    auto session = desktopCaptureSessions().makeSession();
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = 10;
    screen.cropRect = CaptureRect{0, 0, 800, 600};
    ASSERT_TRUE(session->addScreenInput(screen));
    ASSERT_TRUE(session->addMovieFileOutput(MovieOutputSettings{}));
    session->setOutputCallbacks(reports.callbacks());
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    std::this_thread::sleep_for(1000ms);
    session->stopRunning();
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    ASSERT_TRUE(reports.waitFor(2));

    // 800x600 fills 1440x1080 in the middle; 240 columns of black each side.
    Probe p = probe(dir / "a.mp4");
    ASSERT_TRUE(p.video.has_value());
    EXPECT_EQ(p.video->width, 1920);
    EXPECT_EQ(p.video->height, 1080);
    EXPECT_NEAR(firstPictureLuma(dir / "a.mp4", 960, 540).value_or(-1), 235, 6);
    EXPECT_NEAR(firstPictureLuma(dir / "a.mp4", 100, 540).value_or(-1), 16, 6);
    EXPECT_NEAR(firstPictureLuma(dir / "a.mp4", 1820, 540).value_or(-1), 16, 6);
    EXPECT_NEAR(firstPictureLuma(dir / "a.mp4", 260, 540).value_or(-1), 235, 6);
}

// A still screen is not converted or encoded again, yet a small change in
// its last row and column shows up in the file when it happened, and so does
// the change back; unchanged pictures in between are left out as before.
TEST(CaptureDesktop, AStillScreenThatChangesShowsEachChangeWhenItHappened) {
    // The spot is watched on a server of its own: on the shared test desktop
    // a window of a test running beside this one may cover the corner.
    test::PrivateXServer server;
    if (!server.start("1920x1080x24")) GTEST_SKIP() << "Xvfb could not be started for a private display";
    test::ScopedDisplay display(server.name());
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const auto g = x11displays::outputGeometry(x11displays::primaryOutputId()).value();
    const int scr = DefaultScreen(dpy);
    Window win =
        XCreateSimpleWindow(dpy, RootWindow(dpy, scr), g.x, g.y, g.width, g.height, 0, 0, BlackPixel(dpy, scr));
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSync(dpy, False);
    std::this_thread::sleep_for(300ms);
    // A 16x16 spot in the screen's bottom right corner.
    const int spot = 16, spotX = g.width - spot, spotY = g.height - spot;
    auto paintSpot = [&](unsigned long colour) {
        XSetForeground(dpy, gc, colour);
        XFillRectangle(dpy, win, gc, spotX, spotY, spot, spot);
        XSync(dpy, False);
    };

    const auto dir = makeTempDir("still");
    SessionReports reports;
    auto session = makeSession(10, false, reports);
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    std::this_thread::sleep_for(1200ms);
    const double whiteAfter = wallSeconds();
    paintSpot(WhitePixel(dpy, scr));
    const double whiteBefore = wallSeconds();
    std::this_thread::sleep_for(1200ms);
    const double blackAfter = wallSeconds();
    paintSpot(BlackPixel(dpy, scr));
    const double blackBefore = wallSeconds();
    std::this_thread::sleep_for(1200ms);
    session->stopRunning();
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    ASSERT_TRUE(reports.waitFor(2));
    const auto start = session->fileStartTime(dir / "a.mp4");
    ASSERT_TRUE(start);

    const auto pictures = pictureLumas(dir / "a.mp4", spotX + spot / 2, spotY + spot / 2);
    ASSERT_FALSE(pictures.empty());
    // Black, then white from the first change, then black again.
    auto isWhite = [](int luma) { return luma > 200; };
    auto isBlack = [](int luma) { return luma < 40; };
    std::vector<std::string> shown;
    for (const auto& [t, luma] : pictures) {
        const std::string what = isWhite(luma) ? "white" : isBlack(luma) ? "black" : "grey " + std::to_string(luma);
        if (shown.empty() || shown.back() != what) shown.push_back(what);
    }
    ASSERT_EQ(shown, (std::vector<std::string>{"black", "white", "black"}));
    // Each change shows from its moment on: never before it (a picture may
    // take the slot of up to one frame, 0.1 s, before its moment), and soon
    // after it (the bound leaves room for a busy machine's late grabs).
    const auto firstWhite = std::find_if(pictures.begin(), pictures.end(), [&](auto& p) { return isWhite(p.second); });
    const auto firstBlackAgain = std::find_if(firstWhite, pictures.end(), [&](auto& p) { return isBlack(p.second); });
    ASSERT_NE(firstBlackAgain, pictures.end());
    constexpr double kSlot = 0.1, kLateBound = 0.75;
    EXPECT_GE(firstWhite->first, whiteAfter - *start - kSlot - 0.01);
    EXPECT_LE(firstWhite->first, whiteBefore - *start + kLateBound);
    EXPECT_GE(firstBlackAgain->first, blackAfter - *start - kSlot - 0.01);
    EXPECT_LE(firstBlackAgain->first, blackBefore - *start + kLateBound);
    // The still stretches were left out; every picture encoded is in the file.
    const auto stats = session->statistics();
    EXPECT_GT(stats.framesUnchanged, 0);
    EXPECT_EQ(stats.framesEncoded, static_cast<std::int64_t>(pictures.size()));
}

// The engine end to end: main-queue reports in order across a file switch.
TEST(CaptureDesktop, TheEngineSwitchesFilesAndReportsEachOnMain) {
    const auto dir = makeTempDir("engine");
    PelmarotCorvanePool pool;
    auto engine = pool.create(pm::test::desktopEngines(pool), dir / "a.mp4", 30, CaptureRect{}, true, true,
                              mainDisplayID(), audioDeviceWithUniqueID(kTone), std::nullopt);
    std::vector<std::string> events;
    engine->onStart = [&](const std::filesystem::path& p) {
        EXPECT_TRUE(isMainThread());
        events.push_back("start:" + p.filename().string());
    };
    engine->onFinish = [&](const std::filesystem::path& p) { events.push_back("finish:" + p.filename().string()); };
    engine->onError = [&](const std::filesystem::path& p, const CaptureError& e) {
        events.push_back("error:" + p.filename().string() + ":" + e.description);
    };
    engine->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return events.size() >= 1; }, 10s));
    runMainLoopFor(1000ms);
    engine->setFramesPerSecond(10);
    engine->setDestination(dir / "b.mp4");
    ASSERT_TRUE(runMainLoopUntil([&] { return events.size() >= 3; }, 10s));
    runMainLoopFor(1000ms);
    engine->stop();
    pool.markStopping(engine);
    ASSERT_TRUE(runMainLoopUntil([&] { return events.size() >= 4; }, 10s));
    EXPECT_EQ(events, (std::vector<std::string>{"start:a.mp4", "finish:a.mp4", "start:b.mp4", "finish:b.mp4"}));
    pool.remove(engine);
    Probe b = probe(dir / "b.mp4");
    ASSERT_TRUE(b.video && b.audio);
    EXPECT_GE(b.video->decodedFrames, 1);
}

}  // namespace
}  // namespace pm::test
