// Export without a crop beside `ffmpeg -c copy` of the same span, both run as
// whole processes (ours is `pelmarot-export`, the program's own export), on
// recordings written with the recorder's encoder and file settings (1080p30,
// a keyframe every 2 s, AAC stereo at 48 kHz, one-second fragments):
//   joins: six 1 min recordings, a 5 min span from 30.5 s into the first to
//          30.5 s into the last (it crosses every join);
//   trim:  one 10 min recording trimmed to 4 min (from 180.5 s to 420.5 s);
//   1h, 2h: an hour and two hours across 7 and 13 recordings of 10 min, for
//          the peak memory of a long export (goal: at most 1.1x ffmpeg's,
//          and at most 90 MiB at two hours).
// Ours writes the movie's header (its index) at the front; plain -c copy
// leaves it at the end. A third side, ffmpeg with -movflags +faststart (a
// second pass over the file), puts it at the front too and is shown beside.
// The runs alternate (the side that goes first changes from run to run), each
// into a fresh file, with the recordings' cached pages dropped before each run.
// Every output is opened and checked: picture count, first and last picture
// (each picture carries its recording and frame number), video length.
// Prints the table: metric, ours, peer, ratio, goal, load.
//
// The recordings take a few minutes to make the first time; they are kept in
// $PM_BENCH_FIXTURES (default ~/.cache/pelmarot-bench). $PM_BENCH_RUNS sets
// the number of runs of each side (5); $PM_BENCH_EXPORT runs another build of
// pelmarot-export as ours; $PM_BENCH_SPANS chooses the scenarios (e.g. "1h,2h").
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "editor/media_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFps = 30;

struct Scenario {
    std::string name;
    std::vector<fs::path> recordings;
    std::vector<int> ids;
    double recordingSeconds = 60;
    double from = 0, to = 0;  // on the joined timeline
};

struct Check {
    bool ok = false;
    long pictures = 0;
    int firstId = -1, firstFrame = -1, lastId = -1, lastFrame = -1;
    double length = 0;
    std::string text;
};

struct Run {
    double wall = 0, cpu = 0, peakMiB = 0;
    bool ok = false;
};

// Ours: the program built beside this benchmark, or $PM_BENCH_EXPORT (an
// earlier build, to compare).
std::string exportProgram() {
    const char* p = std::getenv("PM_BENCH_EXPORT");
    return p && *p ? p : PELMAROT_EXPORT_BINARY;
}

fs::path fixtureFolder() {
    if (const char* d = std::getenv("PM_BENCH_FIXTURES")) return d;
    if (const char* c = std::getenv("XDG_CACHE_HOME")) return fs::path(c) / "pelmarot-bench";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".cache" / "pelmarot-bench";
}

// A recording made once and kept (written under a temporary name first).
fs::path recording(const fs::path& folder, const std::string& name, int id, int seconds) {
    const fs::path file = folder / name;
    if (fs::exists(file)) return file;
    pm::test::RecordingRecipe r;
    r.width = 1920;
    r.height = 1080;
    r.fps = kFps;
    r.frames = seconds * kFps;
    r.gopFrames = 2 * kFps;
    r.channels = 2;
    r.sampleRate = 48000;
    r.busy = true;
    r.recordingId = id;
    r.asTheRecorderWrites = true;
    const fs::path part = file.string() + ".part.mp4";
    const auto t0 = std::chrono::steady_clock::now();
    // Made in a child process: a child's peak memory as the kernel reports it
    // is at least what its parent held when it was started, so this process
    // stays small.
    const pid_t maker = fork();
    if (maker == 0) {
        if (auto err = pm::test::writeRecording(part, r)) {
            std::fprintf(stderr, "fixture %s: %s\n", name.c_str(), err->c_str());
            _exit(1);
        }
        _exit(0);
    }
    int made = -1;
    if (maker < 0 || waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) {
        std::fprintf(stderr, "fixture %s could not be made\n", name.c_str());
        std::exit(1);
    }
    fs::rename(part, file);
    std::fprintf(stderr, "made %s (%d s, %.0f MB) in %.1f s\n", name.c_str(), seconds, fs::file_size(file) / 1e6,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return file;
}

void dropCachedPages(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

Run runProcess(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto tv = [](const timeval& v) { return v.tv_sec + v.tv_usec / 1e6; };
    r.cpu = tv(ru.ru_utime) + tv(ru.ru_stime);
    r.peakMiB = ru.ru_maxrss / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Decodes the pictures of `pkts` (in decoding order) and returns the bar
// code of the picture shown first (lowest time).
pm::test::DecodedFrame firstShown(AVStream* st, const std::vector<AVPacket*>& pkts, bool last) {
    pm::test::DecodedFrame best;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->pkt_timebase = st->time_base;
    avcodec_open2(dec, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    double bestT = last ? -1e18 : 1e18;
    auto take = [&] {
        while (avcodec_receive_frame(dec, f) == 0) {
            const double t = f->best_effort_timestamp * av_q2d(st->time_base);
            if (last ? t > bestT : t < bestT) {
                bestT = t;
                best = pm::test::readBarCode(f->data[0], f->linesize[0], f->width, f->height);
            }
            av_frame_unref(f);
        }
    };
    for (AVPacket* p : pkts) {
        avcodec_send_packet(dec, p);
        take();
    }
    avcodec_send_packet(dec, nullptr);
    take();
    av_frame_free(&f);
    avcodec_free_context(&dec);
    return best;
}

// Counts the pictures from the packets and decodes only the first and the
// last group of pictures.
Check checkMovie(const fs::path& file) {
    Check c;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, file.c_str(), nullptr, nullptr) < 0) {
        c.text = "unreadable";
        return c;
    }
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) {
        avformat_close_input(&in);
        c.text = "no video";
        return c;
    }
    AVStream* st = in->streams[v];
    std::vector<AVPacket*> firstGop, lastGop;
    bool inFirst = true;
    std::int64_t minPts = INT64_MAX, maxEnd = INT64_MIN;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == v) {
            ++c.pictures;
            if ((pkt->flags & AV_PKT_FLAG_KEY) && c.pictures > 1) {
                inFirst = false;
                for (AVPacket* p : lastGop) av_packet_free(&p);
                lastGop.clear();
            }
            if (pkt->pts != AV_NOPTS_VALUE) {
                minPts = std::min(minPts, pkt->pts);
                maxEnd = std::max(maxEnd, pkt->pts + pkt->duration);
            }
            (inFirst ? firstGop : lastGop).push_back(av_packet_clone(pkt));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (lastGop.empty()) lastGop = firstGop;
    const auto first = firstShown(st, firstGop, false);
    const auto last = firstShown(st, lastGop, true);
    c.firstId = first.recordingId;
    c.firstFrame = first.frameNumber;
    c.lastId = last.recordingId;
    c.lastFrame = last.frameNumber;
    c.length = st->duration > 0 ? st->duration * av_q2d(st->time_base) : (maxEnd - minPts) * av_q2d(st->time_base);
    if (lastGop.data() != firstGop.data())
        for (AVPacket* p : lastGop) av_packet_free(&p);
    for (AVPacket* p : firstGop) av_packet_free(&p);
    avformat_close_input(&in);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%ld pictures, first %d/%d, last %d/%d, %.3f s", c.pictures, c.firstId, c.firstFrame,
                  c.lastId, c.lastFrame, c.length);
    c.text = buf;
    c.ok = true;
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::string loadAverage() {
    std::ifstream l("/proc/loadavg");
    std::string a, b, c;
    l >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Row {
    std::string metric;
    double ours, peer;
    std::string unit, goal;
    bool ratio = true;
};

}  // namespace

int main() {
    const int runs = std::getenv("PM_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("PM_BENCH_RUNS"))) : 5;
    const fs::path root = fixtureFolder() / "recorder-1080p30-v1";
    const fs::path data = root / "Pelmarot" / "data";
    fs::create_directories(data);
    std::vector<Scenario> scenarios;
    {
        Scenario s;
        s.name = "joins";
        for (int i = 0; i < 6; ++i) {
            s.recordings.push_back(recording(data, "joins-" + std::to_string(i + 1) + ".mp4", i + 1, 60));
            s.ids.push_back(i + 1);
        }
        s.recordingSeconds = 60;
        s.from = 30.5;
        s.to = 5 * 60 + 30.5;
        scenarios.push_back(s);
    }
    {
        Scenario s;
        s.name = "trim";
        s.recordings.push_back(recording(data, "trim-10min.mp4", 7, 600));
        s.ids.push_back(7);
        s.recordingSeconds = 600;
        s.from = 180.5;
        s.to = 420.5;
        scenarios.push_back(s);
    }
    // Spans of an hour and of two over recordings of 10 min (links to the
    // trimmed one), for the memory of a long export: 30.5 s into the first
    // to 30.5 s into the last.
    for (const int minutes : {60, 120}) {
        Scenario s;
        s.name = std::to_string(minutes / 60) + "h";
        const int count = minutes / 10 + 1;
        for (int i = 0; i < count; ++i) {
            const fs::path link = data / ("long-" + std::to_string(i + 1) + ".mp4");
            if (!fs::exists(link)) fs::create_hard_link(scenarios[1].recordings[0], link);
            s.recordings.push_back(link);
            s.ids.push_back(7);
        }
        s.recordingSeconds = 600;
        s.from = 30.5;
        s.to = minutes * 60 + 30.5;
        scenarios.push_back(s);
    }
    // $PM_BENCH_SPANS: the scenarios to run, by name (joins,trim,1h,2h; all by default).
    if (const char* only = std::getenv("PM_BENCH_SPANS"); only && *only) {
        const std::string list = std::string(",") + only + ",";
        std::erase_if(scenarios, [&](const Scenario& s) { return list.find("," + s.name + ",") == std::string::npos; });
    }
    char tmpl[] = "/tmp/pelmarot-export-copy-bench-XXXXXX";
    const fs::path out = mkdtemp(tmpl);
    const std::string loadBefore = loadAverage();
    std::vector<Row> rows;
    bool allExact = true;
    for (const Scenario& s : scenarios) {
        // The peer: the concat demuxer cut to the same span (one file: a seek and a length).
        std::vector<std::string> peer = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
        if (s.recordings.size() == 1) {
            char a[32], b[32];
            std::snprintf(a, sizeof a, "%.3f", s.from);
            std::snprintf(b, sizeof b, "%.3f", s.to - s.from);
            peer.insert(peer.end(), {"-ss", a, "-i", s.recordings[0].string(), "-t", b});
        } else {
            const fs::path list = out / (s.name + ".txt");
            std::ofstream l(list);
            const int firstIdx = static_cast<int>(s.from / s.recordingSeconds);
            const int lastIdx = static_cast<int>(std::ceil(s.to / s.recordingSeconds)) - 1;
            for (int i = firstIdx; i <= lastIdx; ++i) {
                l << "file '" << s.recordings[i].string() << "'\n";
                if (i == firstIdx) l << "inpoint " << s.from - i * s.recordingSeconds << "\n";
                if (i == lastIdx) l << "outpoint " << s.to - i * s.recordingSeconds << "\n";
            }
            peer.insert(peer.end(), {"-f", "concat", "-safe", "0", "-i", list.string()});
        }
        peer.insert(peer.end(), {"-c", "copy"});
        // The same with the movie's header (its index) moved to the front, as
        // ours writes it: a second pass over the file that plain -c copy,
        // which leaves the header at the end, does not make.
        std::vector<std::string> peerFront = peer;
        peerFront.insert(peerFront.end(), {"-movflags", "+faststart"});
        std::vector<double> oursWall, peerWall, oursCpu, peerCpu, oursMem, peerMem, frontWall;
        Check oursCheck, peerCheck;
        bool oursExact = true;
        // The pictures a frame-exact export holds.
        const double firstT = std::fmod(s.from, s.recordingSeconds), lastT = std::fmod(s.to, s.recordingSeconds);
        const int wantFirstId = s.ids[static_cast<size_t>(s.from / s.recordingSeconds)];
        const int wantFirstFrame = static_cast<int>(std::floor(firstT * kFps + 1e-6));
        const int wantLastId = s.ids[static_cast<size_t>(std::ceil(s.to / s.recordingSeconds)) - 1];
        const int wantLastFrame =
            static_cast<int>(std::ceil((lastT > 0 ? lastT : s.recordingSeconds) * kFps - 1e-6)) - 1;
        const long wantPictures = std::lround((s.to - s.from) * kFps);
        for (int k = 0; k < runs; ++k) {
            for (int turn = 0; turn < 3; ++turn) {
                const int side = (turn + k) % 3;  // who goes first changes from run to run
                const bool ours = side == 0, front = side == 2;
                const char* who = ours ? "ours" : front ? "ffmpeg+faststart" : "ffmpeg";
                const fs::path file = out / (s.name + "-" + who + "-" + std::to_string(k) + ".mp4");
                for (const auto& r : s.recordings) dropCachedPages(r);
                std::vector<std::string> argv;
                if (ours) {
                    char a[32], b[32];
                    std::snprintf(a, sizeof a, "%.3f", s.from);
                    std::snprintf(b, sizeof b, "%.3f", s.to);
                    argv = {exportProgram(), file.string(), a, b};
                    for (const auto& r : s.recordings) argv.push_back(r.string());
                } else {
                    argv = front ? peerFront : peer;
                    argv.push_back(file.string());
                }
                Run r = runProcess(argv);
                if (!r.ok) {
                    std::fprintf(stderr, "%s run %d of %s failed\n", who, k, s.name.c_str());
                    return 1;
                }
                if (front) {
                    std::fprintf(stderr, "%-5s %-6s run %d: %6.3f s wall, %6.3f s cpu, %6.1f MiB\n", s.name.c_str(),
                                 who, k, r.wall, r.cpu, r.peakMiB);
                    frontWall.push_back(r.wall);
                    fs::remove(file);
                    continue;
                }
                Check c = checkMovie(file);
                const bool exact = c.ok && c.pictures == wantPictures && c.firstId == wantFirstId &&
                                   c.firstFrame == wantFirstFrame && c.lastId == wantLastId &&
                                   c.lastFrame == wantLastFrame && std::abs(c.length - (s.to - s.from)) < 0.5 / kFps;
                std::fprintf(stderr, "%-5s %-6s run %d: %6.3f s wall, %6.3f s cpu, %6.1f MiB; %s%s\n", s.name.c_str(),
                             who, k, r.wall, r.cpu, r.peakMiB, c.text.c_str(), exact ? " (frame-exact)" : "");
                (ours ? oursWall : peerWall).push_back(r.wall);
                (ours ? oursCpu : peerCpu).push_back(r.cpu);
                (ours ? oursMem : peerMem).push_back(r.peakMiB);
                (ours ? oursCheck : peerCheck) = c;
                if (ours) oursExact = oursExact && exact;
                fs::remove(file);
            }
        }
        allExact = allExact && oursExact;
        const std::string span = s.name == "joins" ? "6 x 1 min, 5 min span"
                                 : s.name == "trim"
                                     ? "10 min trimmed to 4 min"
                                     : std::to_string(s.recordings.size()) + " x 10 min, " + s.name + " span";
        rows.push_back({span + ": time, min", minimum(oursWall), minimum(peerWall), "s", "<= 1.0x"});
        rows.push_back({span + ": time, median", median(oursWall), median(peerWall), "s", "<= 1.0x"});
        rows.push_back({span + ": time, median, peer +faststart", median(oursWall), median(frontWall), "s", "-"});
        rows.push_back({span + ": processor time, median", median(oursCpu), median(peerCpu), "s", "-"});
        rows.push_back({span + ": peak memory, max", *std::max_element(oursMem.begin(), oursMem.end()),
                        *std::max_element(peerMem.begin(), peerMem.end()), "MiB",
                        s.name == "2h" ? "<= 90 MiB, <= 1.1x" : "<= 1.1x"});
        std::printf("%s: want %ld pictures, first %d/%d, last %d/%d, %.3f s\n", span.c_str(), wantPictures, wantFirstId,
                    wantFirstFrame, wantLastId, wantLastFrame, s.to - s.from);
        std::printf("  ours:   %s%s\n  ffmpeg: %s\n", oursCheck.text.c_str(),
                    oursExact ? " (frame-exact every run)" : " (NOT frame-exact)", peerCheck.text.c_str());
    }
    const std::string loadAfter = loadAverage();
    std::printf(
        "\nExport without crop beside ffmpeg -c copy (and -c copy -movflags +faststart), %d alternating runs "
        "each, whole processes\n",
        runs);
    std::printf("%-48s %10s %10s %7s  %-15s %s\n", "metric", "ours", "peer", "ratio", "goal", "load (1/5/15 min)");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        char ours[32], peer[32];
        std::snprintf(ours, sizeof ours, "%.3f %s", r.ours, r.unit.c_str());
        std::snprintf(peer, sizeof peer, "%.3f %s", r.peer, r.unit.c_str());
        std::printf("%-48s %10s %10s %6.2fx  %-15s %s\n", r.metric.c_str(), ours, peer,
                    r.peer > 0 ? r.ours / r.peer : 0, r.goal.c_str(),
                    i == 0                 ? loadBefore.c_str()
                    : i + 1 == rows.size() ? loadAfter.c_str()
                                           : "");
    }
    std::printf("frame-exact (ours, every run): %s\n", allExact ? "yes" : "NO");
    // A child's reported peak is never below this process's own at its start.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("peak memory of this benchmark: %.1f MiB (the peaks above are meaningful above it)\n",
                self.ru_maxrss / 1024.0);
    fs::remove_all(out);
    return 0;
}
