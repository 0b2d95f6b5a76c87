// Export without a crop beside `ffmpeg -f concat -c copy` of the same span,
// both run as whole processes (ours is `pelmarot-export`, a small driver of
// the program's own exporter), on recordings written with the recorder's
// encoder and file settings (1080p30, AAC stereo at 48 kHz, one-second
// fragments). Every file of a history is a file of its own (no links: files
// that share their pages would come from memory in a run meant to read them
// from the disk): a few are made by the encoder, the others are copies of
// them, byte for byte but for the movie header's creation time (each copy
// its own), written through this process so that no filesystem shares their
// blocks. Kinds of history:
//   many short recordings (a user who records and stops often): files of
//          10 s, key pictures every 2 s in half of them and at irregular
//          places in the other half; spans of 5 min (31 files), 1 h (361)
//          and 2 h (721), each from 5.5 s into the first file
//          ("short-5min", "short-1h", "short-2h");
//   recordings of a minute: spans of 5 min (6 files), 1 h (61) and 2 h
//          (121), each from 30.5 s into the first ("minute-5min",
//          "minute-1h", "minute-2h");
//   a few long ones: one 10 min recording trimmed to 4 min ("trim"), and,
//          when asked for, an hour and two hours across 7 and 13 recordings
//          of 10 min ("1h", "2h");
//   recordings whose headers no settings of the recorder's reproduce at
//          first sight: 10 s recordings whose picture headers state a
//          pixel aspect ratio ("aspect") and ones whose encoder left no
//          settings in them ("no-settings"), 31 files for a 5 min span (the
//          cut points must be encoded again without encoding the rest).
// Goals: at most 0.5x the copy's time at every length and file size (and for
// the aspect and no-settings spans), at most 90 MiB of memory at two hours;
// ours frame-exact in every run. Each row says whether its goal was met.
// On a file system that shares blocks between files: the spans named in
// $PM_BENCH_XFS (default "minute-5min"; "none" for none) again with their
// recordings and the outputs on an XFS image made and loop-mounted by the
// benchmark in the folder of the outputs (it must run as root, with mkfs.xfs
// installed; else the rows are left out, and it says why), removed at the
// end; its loop device reads the image with direct I/O, so that a cold run
// reads the recordings from the disk there too. Goal there: at most 0.25x
// the copy's time.
// Ours writes the movie's header (its index) at the front; plain -c copy
// leaves it at the end. A third side, ffmpeg with -movflags +faststart (a
// second pass over the file), puts it at the front too and is shown beside
// ($PM_BENCH_FASTSTART=0 leaves it out).
// The runs alternate (the side that goes first changes from run to run), each
// into a fresh file. Cold: before each run, the pages of every file of the
// span and of the previous run's output are written out and dropped
// (posix_fadvise DONTNEED); warm: the span's files are read once before the
// runs and kept ($PM_BENCH_CACHE: cold, warm or cold,warm, the default).
// Before each run the outputs' file system is synced, so that no run pays
// for the removal of the previous run's movie (its blocks freed, its log
// written), whichever side made it.
// Every output of ours is opened and checked: picture count, first and last
// picture (each picture carries its recording and frame number), video length.
// Prints the table: metric, ours, peer, ratio, goal, load average (taken
// beside each scenario's runs), and the processors the runs may use (pin the
// benchmark with taskset to measure on fewer). Beside each span, the floor
// no export here can go below, timed as often as the runs and cold as they
// were: a process of the export's libraries started and ended, and the
// movie's bytes copied by the kernel from the recordings into a fresh file and
// synced (no cut point's pictures decoded and encoded again). It shows how
// much of ours is the export's own, and the least ratio to the peer any
// export that keeps its movie could reach on this machine.
//
// The recordings take some minutes to make the first time (and the copies
// about 4 GB for each two-hour history); they are kept in
// $PM_BENCH_FIXTURES (default ~/.cache/pelmarot-bench). $PM_BENCH_RUNS sets
// the number of runs of each side (5); $PM_BENCH_OUT is where the exported
// movies go (/tmp); $PM_BENCH_EXPORT runs another build of
// pelmarot-export as ours; $PM_BENCH_SPANS chooses the scenarios (e.g.
// "short-5min,short-1h,short-2h,minute-5min,minute-1h,minute-2h,trim,1h,2h,aspect,no-settings").
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/media_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFps = 30;

struct Scenario {
    std::string name;
    std::string label;  // said after the span's own description
    std::string goal = "<= 0.5x";
    std::filesystem::path outputs;  // where the exports go; empty: the common folder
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
    double wall = 0, cpu = 0, sys = 0, peakMiB = 0;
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
// `kind`: "" the recorder's; "aspect" with a pixel aspect ratio in the
// picture headers; "no-settings" without the encoder's settings text.
fs::path recording(const fs::path& folder, const std::string& name, int id, int seconds,
                   const std::vector<int>& keyGaps = {}, const std::string& kind = "") {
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
    r.keyGaps = keyGaps;
    if (kind == "aspect") {
        r.sampleAspectNum = 1;
        r.sampleAspectDen = 1;
    }
    r.withoutEncoderSettings = kind == "no-settings";
    const fs::path part = file.string() + ".part.mp4";
    const auto t0 = std::chrono::steady_clock::now();
    // Made in a child process: a child's peak memory as the kernel reports it
    // is at least what its parent held when it was started, so this process
    // stays small.
    const pid_t maker = fork();
    if (maker == 0) {
        av_log_set_level(AV_LOG_ERROR);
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

// Reads the file through once, so that its pages are in the cache.
void readThrough(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    static char buf[1 << 20];
    while (::read(fd, buf, sizeof buf) > 0) {}
    ::close(fd);
}

// Writes out everything the file system holding `folder` still has to
// write, metadata included (the blocks of removed files freed).
void settleFileSystem(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

void dropCachedPages(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// `to`: a copy of the recording `from` whose bytes differ from every other
// copy's (the movie header's creation time is `mark`), so that it shares no
// pages nor blocks with it; made once and kept. Written through this
// process (no copy_file_range, which shares blocks on some filesystems),
// then put out of the cache.
fs::path distinctCopy(const fs::path& from, const fs::path& to, std::uint32_t mark) {
    if (fs::exists(to)) return to;
    const fs::path part = to.string() + ".part.mp4";
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    static std::vector<char> buf(std::size_t{4} << 20);
    bool first = true;
    while (ok) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (first) {
            // The movie header (mvhd) sits in the first bytes of a recording.
            const std::string_view head(buf.data(), static_cast<std::size_t>(n));
            const std::size_t at = head.find("mvhd");
            if (at == std::string_view::npos || at + 16 > head.size()) {
                std::fprintf(stderr, "no movie header in %s\n", from.c_str());
                ok = false;
                break;
            }
            // Version 0: a 32-bit creation time after version and flags;
            // version 1: a 64-bit one (its low half is written).
            const std::size_t time = at + 8 + (buf[at + 4] == 1 ? 4 : 0);
            for (int k = 0; k < 4; ++k) buf[time + k] = static_cast<char>(mark >> (24 - 8 * k));
            first = false;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) ok = false;
            done += w;
        }
    }
    if (ok) ok = fdatasync(out) == 0;
    if (ok) posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!ok) {
        std::fprintf(stderr, "copy %s to %s failed\n", from.c_str(), part.c_str());
        std::exit(1);
    }
    fs::rename(part, to);
    return to;
}

// `quiet`: its error output too goes to /dev/null.
Run runProcess(const std::vector<std::string>& argv, bool quiet = false) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
    r.sys = tv(ru.ru_stime);
    r.peakMiB = ru.ru_maxrss / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The disk's part of the least an export can take: `bytes` of the recordings,
// from `fraction` of the way into the first one on, copied by the kernel into
// a fresh file at `into`, each at the same place within a block as in its
// recording (so that a file system that shares blocks shares them, as it does
// the export's), asked to be written as they go, each step of 8 MiB waited for
// once the next has started, then synced: what an export that keeps its movie
// must do at least. Seconds; negative when it failed.
double copyFloor(const std::vector<fs::path>& recordings, double fraction, std::uintmax_t bytes, const fs::path& into) {
    constexpr off_t kStep = off_t{8} << 20, kBlock = 4096;
    const auto t0 = std::chrono::steady_clock::now();
    const int out = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    bool ok = true;
    off_t at = 0, asked = 0;
    for (std::size_t i = 0; ok && i < recordings.size() && bytes > 0; ++i) {
        const int in = ::open(recordings[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            ok = false;
            break;
        }
        const auto size = static_cast<off_t>(fs::file_size(recordings[i]));
        off_t from = i == 0 ? static_cast<off_t>(static_cast<double>(size) * fraction) : 0;
        at += ((from - at) % kBlock + kBlock) % kBlock;
        while (ok && from < size && bytes > 0) {
            // Up to the next block first, then whole steps.
            const off_t step = from % kBlock != 0 ? kBlock - from % kBlock : kStep;
            const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(
                {static_cast<std::uintmax_t>(step), static_cast<std::uintmax_t>(size - from), bytes}));
            loff_t src = from, dst = at;
            const ssize_t w = ::copy_file_range(in, &src, out, &dst, n, 0);
            if (w <= 0) {
                ok = false;
                break;
            }
            from += w;
            at += w;
            bytes -= static_cast<std::uintmax_t>(w);
            while (at - asked >= kStep) {
                ::sync_file_range(out, asked, kStep, SYNC_FILE_RANGE_WRITE);
                if (asked >= kStep)
                    ::sync_file_range(out, asked - kStep, kStep,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
                asked += kStep;
            }
        }
        ::close(in);
    }
    if (ok) ok = ::fsync(out) == 0;
    ::close(out);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    dropCachedPages(into);
    fs::remove(into);
    return ok ? took : -1;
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

// checkMovie in a child process: a child started by posix_spawn reports as
// its peak memory at least this process's own peak (the kernel takes it over
// at exec), and the check reads up to a group of pictures of 1080p; this
// process stays small so that the peaks of the runs are their own.
Check checkMovieApart(const fs::path& file) {
    int fds[2];
    if (pipe(fds) != 0) return checkMovie(file);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Check c = checkMovie(file);
        const int fields[] = {c.ok ? 1 : 0, c.firstId, c.firstFrame, c.lastId, c.lastFrame};
        const long pictures = c.pictures;
        const double length = c.length;
        const std::string message = c.text.substr(0, 200);
        const std::uint32_t n = static_cast<std::uint32_t>(message.size());
        bool written = ::write(fds[1], fields, sizeof fields) == sizeof fields &&
                       ::write(fds[1], &pictures, sizeof pictures) == sizeof pictures &&
                       ::write(fds[1], &length, sizeof length) == sizeof length &&
                       ::write(fds[1], &n, sizeof n) == sizeof n;
        written = written && ::write(fds[1], message.data(), n) == static_cast<ssize_t>(n);
        _exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    Check c;
    c.text = "check failed";
    if (pid < 0) {
        ::close(fds[0]);
        return c;
    }
    auto readAll = [&](void* to, size_t size) {
        size_t got = 0;
        while (got < size) {
            const ssize_t r = ::read(fds[0], static_cast<char*>(to) + got, size - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    int fields[5] = {};
    long pictures = 0;
    double length = 0;
    std::uint32_t n = 0;
    char message[256] = {};
    const bool read = readAll(fields, sizeof fields) && readAll(&pictures, sizeof pictures) &&
                      readAll(&length, sizeof length) && readAll(&n, sizeof n) && n < sizeof message &&
                      readAll(message, n);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!read) return c;
    c.ok = fields[0] == 1;
    c.firstId = fields[1];
    c.firstFrame = fields[2];
    c.lastId = fields[3];
    c.lastFrame = fields[4];
    c.pictures = pictures;
    c.length = length;
    c.text.assign(message, n);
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
    std::string load;
};

// "yes" or "NO" for a goal "<= 0.5x" (the ratio) or "<= 90 MiB" (ours); ""
// for a row without one.
std::string goalMet(const Row& r) {
    double bound = 0;
    char unit[16] = {};
    if (std::sscanf(r.goal.c_str(), "<= %lf%15s", &bound, unit) < 2) return "";
    const double value = std::string(unit) == "x" ? (r.peer > 0 ? r.ours / r.peer : 1e9) : r.ours;
    return value <= bound ? "yes" : "NO";
}

// Runs a command quietly; whether it succeeded.
bool quietly(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An XFS image of its own, loop-mounted for as long as this lives (the image
// sparse, in `folder`); unmounted and removed after. The loop device reads
// and writes its image with direct I/O, so that none of the image's pages
// stay in the cache of the file system that holds it: a page dropped on XFS
// is read from the disk again, and a cold run is cold there too.
class XfsImage {
public:
    XfsImage(const fs::path& folder, std::uintmax_t bytes) {
        if (geteuid() != 0) {
            why_ = "not run as root (a loop mount needs it)";
            return;
        }
        if (!quietly({"mkfs.xfs", "-V"})) {
            why_ = "mkfs.xfs is not installed";
            return;
        }
        image_ = folder / "xfs.img";
        mount_ = folder / "xfs";
        std::error_code ec;
        fs::create_directories(mount_, ec);
        { std::ofstream f(image_); }
        fs::resize_file(image_, bytes, ec);
        // reflink=1: blocks shared between files (the default of mkfs.xfs 6.1 on).
        if (ec || !quietly({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image_.string()})) {
            why_ = "mkfs.xfs failed";
            return;
        }
        // What mkfs wrote goes out of the cache before the loop device reads
        // the image past it.
        dropCachedPages(image_);
        if (!attachLoop()) return;
        if (::mount(device_.c_str(), mount_.c_str(), "xfs", 0, nullptr) != 0) {
            why_ = "the loop mount failed: " + std::string(std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    ~XfsImage() {
        if (mounted_) ::umount2(mount_.c_str(), 0);
        // The device detaches itself once unmounted (autoclear); one never
        // mounted is detached here.
        if (loop_ >= 0) {
            if (!mounted_) ::ioctl(loop_, LOOP_CLR_FD, 0);
            ::close(loop_);
        }
        std::error_code ec;
        if (!image_.empty()) fs::remove(image_, ec);
        if (!mount_.empty()) fs::remove(mount_, ec);
    }
    XfsImage(const XfsImage&) = delete;
    XfsImage& operator=(const XfsImage&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& folder() const { return mount_; }
    // How the loop device reads its image, for the table.
    std::string ioNote() const {
        std::ifstream f("/sys/block/" + device_.filename().string() + "/loop/dio");
        int dio = 0;
        f >> dio;
        return dio ? "the XFS image is read with direct I/O (loop device " + device_.string() + ")"
                   : "the XFS image is read through the page cache (the loop device refused direct I/O): its cold "
                     "rows are not cold";
    }

private:
    bool attachLoop() {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int n = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
        if (control >= 0) ::close(control);
        if (n < 0) {
            why_ = "no free loop device";
            return false;
        }
        device_ = "/dev/loop" + std::to_string(n);
        loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
        const int backing = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_DIRECT_IO | LO_FLAGS_AUTOCLEAR;
        const bool attached = loop_ >= 0 && backing >= 0 && ::ioctl(loop_, LOOP_CONFIGURE, &config) == 0;
        const int err = errno;
        if (backing >= 0) ::close(backing);
        if (!attached) {
            why_ = "the loop device did not take the image: " + std::string(std::strerror(err));
            if (loop_ >= 0) ::close(loop_);
            loop_ = -1;
            return false;
        }
        return true;
    }

    fs::path image_, mount_, device_;
    int loop_ = -1;
    bool mounted_ = false;
    std::string why_;
};

int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

std::vector<std::string> listOf(const char* env, const std::string& fallback) {
    std::string text = env && *env ? env : fallback;
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

}  // namespace

int main() {
    const int runs = std::getenv("PM_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("PM_BENCH_RUNS"))) : 5;
    const char* fastStartEnv = std::getenv("PM_BENCH_FASTSTART");
    const bool withFastStart = !(fastStartEnv && std::string(fastStartEnv) == "0");
    const std::vector<std::string> caches = listOf(std::getenv("PM_BENCH_CACHE"), "cold,warm");
    std::vector<std::string> only = listOf(std::getenv("PM_BENCH_SPANS"),
                                           "short-5min,short-1h,short-2h,minute-5min,minute-1h,minute-2h,trim,aspect,"
                                           "no-settings");
    auto wanted = [&](const std::string& name) { return std::find(only.begin(), only.end(), name) != only.end(); };
    const fs::path root = fixtureFolder() / "recorder-1080p30-v1";
    const fs::path data = root / "Pelmarot" / "data";
    fs::create_directories(data);
    std::vector<Scenario> scenarios;
    // Each history file its own: a few made by the encoder, the others
    // distinct copies of them (see distinctCopy), numbered through all
    // histories so that no two copies are alike.
    std::uint32_t copies = 0;
    auto history = [&](const std::string& prefix, const std::vector<fs::path>& made, const std::vector<int>& madeIds,
                       int count, std::vector<fs::path>& files, std::vector<int>& ids) {
        for (int i = 0; i < count; ++i) {
            const size_t m = static_cast<size_t>(i) % made.size();
            fs::path file = made[m];
            if (static_cast<size_t>(i) >= made.size())
                file = distinctCopy(made[m], data / (prefix + "-copy-" + std::to_string(i + 1) + ".mp4"),
                                    1000000 + (++copies));
            files.push_back(file);
            ids.push_back(madeIds[m]);
        }
    };
    // Many short recordings: 31 of 10 s made (the 5 min span), the longer
    // spans going round them again in distinct copies.
    const bool anyShort = wanted("short-5min") || wanted("short-1h") || wanted("short-2h");
    if (anyShort) {
        constexpr int kShortMade = 31;
        std::vector<fs::path> made;
        std::vector<int> madeIds;
        for (int i = 0; i < kShortMade; ++i) {
            // Every other file has its key pictures at irregular places (a
            // still screen makes few, a busy one more), the others every 2 s.
            const std::vector<int> gaps = i % 2 ? std::vector<int>{17, 95, 31, 150, 7} : std::vector<int>{2 * kFps};
            made.push_back(recording(data, "short-" + std::to_string(i + 1) + ".mp4", i % 15 + 1, 10, gaps));
            madeIds.push_back(i % 15 + 1);
        }
        for (const int minutes : {5, 60, 120}) {
            Scenario s;
            s.name = minutes == 5 ? "short-5min" : "short-" + std::to_string(minutes / 60) + "h";
            if (!wanted(s.name)) continue;
            s.recordingSeconds = 10;
            s.from = 5.5;
            s.to = minutes * 60 + 5.5;
            history("short", made, madeIds, static_cast<int>(std::ceil(s.to / s.recordingSeconds)), s.recordings,
                    s.ids);
            scenarios.push_back(s);
        }
    }
    // Headers the recorder's settings do not reproduce as they stand: six
    // recordings of 10 s each, a 5 min span going round them in copies.
    for (const std::string kind : {"aspect", "no-settings"}) {
        if (!wanted(kind)) continue;
        constexpr int kMade = 6;
        std::vector<fs::path> made;
        std::vector<int> madeIds;
        for (int i = 0; i < kMade; ++i) {
            made.push_back(recording(data, kind + "-" + std::to_string(i + 1) + ".mp4", i + 1, 10, {}, kind));
            madeIds.push_back(i + 1);
        }
        Scenario s;
        s.name = kind;
        s.recordingSeconds = 10;
        s.from = 5.5;
        s.to = 5 * 60 + 5.5;
        history(kind, made, madeIds, 31, s.recordings, s.ids);
        scenarios.push_back(s);
    }
    // Recordings of a minute: six made, spans of 5 min, 1 h and 2 h from
    // 30.5 s into the first ("joins" is the 5 min span's former name).
    if (wanted("joins")) only.push_back("minute-5min");
    if (wanted("minute-5min") || wanted("minute-1h") || wanted("minute-2h")) {
        std::vector<fs::path> made;
        std::vector<int> madeIds;
        for (int i = 0; i < 6; ++i) {
            made.push_back(recording(data, "joins-" + std::to_string(i + 1) + ".mp4", i + 1, 60));
            madeIds.push_back(i + 1);
        }
        for (const int minutes : {5, 60, 120}) {
            Scenario s;
            s.name = minutes == 5 ? "minute-5min" : "minute-" + std::to_string(minutes / 60) + "h";
            if (!wanted(s.name)) continue;
            s.recordingSeconds = 60;
            s.from = 30.5;
            s.to = minutes * 60 + 30.5;
            history("minute", made, madeIds, static_cast<int>(std::ceil(s.to / s.recordingSeconds)), s.recordings,
                    s.ids);
            scenarios.push_back(s);
        }
    }
    if (wanted("trim") || wanted("1h") || wanted("2h")) {
        const fs::path tenMinutes = recording(data, "trim-10min.mp4", 7, 600);
        if (wanted("trim")) {
            Scenario s;
            s.name = "trim";
            s.recordings.push_back(tenMinutes);
            s.ids.push_back(7);
            s.recordingSeconds = 600;
            s.from = 180.5;
            s.to = 420.5;
            scenarios.push_back(s);
        }
        // Spans of an hour and of two over recordings of 10 min (distinct
        // copies of the trimmed one): 30.5 s into the first to 30.5 s into
        // the last.
        for (const int minutes : {60, 120}) {
            Scenario s;
            s.name = std::to_string(minutes / 60) + "h";
            if (!wanted(s.name)) continue;
            history("long", {tenMinutes}, {7}, minutes / 10 + 1, s.recordings, s.ids);
            // The recording itself is the first; the others are its copies.
            s.recordingSeconds = 600;
            s.from = 30.5;
            s.to = minutes * 60 + 30.5;
            scenarios.push_back(s);
        }
    }
    // The test run's start of the benchmark ("smoke", bench/CMakeLists.txt):
    // a span over three recordings of 4 s, a cut inside the first and the last.
    if (wanted("smoke")) {
        Scenario s;
        s.name = "smoke";
        s.recordingSeconds = 4;
        for (int i = 0; i < 3; ++i) {
            s.recordings.push_back(recording(data, "smoke-" + std::to_string(i + 1) + ".mp4", i + 1, 4));
            s.ids.push_back(i + 1);
        }
        s.from = 1.5;
        s.to = 10.5;
        scenarios.push_back(s);
    }
    // The exported movies (up to 3.4 GB at two hours, each removed once
    // checked) go to $PM_BENCH_OUT, /tmp by default.
    const char* outEnv = std::getenv("PM_BENCH_OUT");
    std::string tmpl =
        (outEnv && *outEnv ? std::string(outEnv) : std::string("/tmp")) + "/pelmarot-export-copy-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "cannot make a folder for the exports in %s\n", tmpl.c_str());
        return 1;
    }
    const fs::path out = tmpl;
    std::vector<Row> rows;
    std::vector<std::string> notes;
    // The chosen spans again on XFS: their recordings copied into the image
    // (through this process, sharing nothing with the originals).
    std::optional<XfsImage> xfs;
    {
        std::vector<Scenario> onXfs;
        const std::vector<std::string> xfsSpans = listOf(std::getenv("PM_BENCH_XFS"), "minute-5min");
        std::uintmax_t bytes = 0;
        for (const Scenario& s : scenarios)
            if (std::find(xfsSpans.begin(), xfsSpans.end(), s.name) != xfsSpans.end()) {
                onXfs.push_back(s);
                for (const auto& r : s.recordings) bytes += fs::file_size(r);
            }
        if (!onXfs.empty()) {
            // The recordings, the peer's output and some room.
            xfs.emplace(out, bytes * 5 / 2 + (std::uintmax_t{1} << 30));
            if (!xfs->ok()) {
                notes.push_back("no XFS rows: " + xfs->why());
            } else {
                notes.push_back(xfs->ioNote());
                for (Scenario s : onXfs) {
                    const fs::path folder = xfs->folder() / s.name / "Pelmarot" / "data";
                    fs::create_directories(folder);
                    for (auto& r : s.recordings) r = distinctCopy(r, folder / r.filename(), 2000000 + (++copies));
                    s.outputs = xfs->folder() / s.name;
                    s.name += "-xfs";
                    s.label = ", on XFS (blocks shared)";
                    s.goal = "<= 0.25x";
                    scenarios.push_back(s);
                }
            }
        }
    }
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
        // The pictures a frame-exact export holds.
        const double firstT = std::fmod(s.from, s.recordingSeconds), lastT = std::fmod(s.to, s.recordingSeconds);
        const int wantFirstId = s.ids[static_cast<size_t>(s.from / s.recordingSeconds)];
        const int wantFirstFrame = static_cast<int>(std::floor(firstT * kFps + 1e-6));
        const int wantLastId = s.ids[static_cast<size_t>(std::ceil(s.to / s.recordingSeconds)) - 1];
        const int wantLastFrame =
            static_cast<int>(std::ceil((lastT > 0 ? lastT : s.recordingSeconds) * kFps - 1e-6)) - 1;
        const long wantPictures = std::lround((s.to - s.from) * kFps);
        // The span's own name (one on XFS says so after it).
        const std::string n = s.label.empty() ? s.name : s.name.substr(0, s.name.size() - 4);
        const std::string span =
            n.rfind("short-", 0) == 0    ? std::to_string(s.recordings.size()) + " x 10 s, " + n.substr(6) + " span"
            : n.rfind("minute-", 0) == 0 ? std::to_string(s.recordings.size()) + " x 1 min, " + n.substr(7) + " span"
            : n == "trim"                ? "10 min trimmed to 4 min"
            : n == "aspect"              ? "31 x 10 s, aspect ratio in headers, 5min span"
            : n == "no-settings"         ? "31 x 10 s, no encoder settings, 5min span"
                                         : std::to_string(s.recordings.size()) + " x 10 min, " + n + " span";
        const std::string where = s.label;
        std::printf("%s%s: want %ld pictures, first %d/%d, last %d/%d, %.3f s\n", span.c_str(), s.label.c_str(),
                    wantPictures, wantFirstId, wantFirstFrame, wantLastId, wantLastFrame, s.to - s.from);
        for (const std::string& cache : caches) {
            const bool cold = cache == "cold";
            if (!cold)
                for (const auto& r : s.recordings) readThrough(r);
            std::vector<double> oursWall, peerWall, oursCpu, peerCpu, oursSys, peerSys, oursMem, peerMem, frontWall,
                ratios;
            Check oursCheck, peerCheck;
            std::uintmax_t oursBytes = 0, peerBytes = 0;  // the movies' sizes (the last run's)
            bool oursExact = true;
            const std::string load = loadAverage();
            for (int k = 0; k < runs; ++k) {
                double pairOurs = 0, pairPeer = 0;
                const int sides = withFastStart ? 3 : 2;
                for (int turn = 0; turn < sides; ++turn) {
                    const int side = (turn + k) % sides;  // who goes first changes from run to run
                    const bool ours = side == 0, front = side == 2;
                    const char* who = ours ? "ours" : front ? "ffmpeg+faststart" : "ffmpeg";
                    const fs::path file =
                        (s.outputs.empty() ? out : s.outputs) / (s.name + "-" + who + "-" + std::to_string(k) + ".mp4");
                    if (cold)
                        for (const auto& r : s.recordings) dropCachedPages(r);
                    settleFileSystem(file.parent_path());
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
                    // The output's pages go out now, not during the next run
                    // (plain -c copy leaves its whole movie in the cache, to be
                    // written back later).
                    if (cold) dropCachedPages(file);
                    if (front) {
                        std::fprintf(stderr, "%-10s %-4s %-6s run %d: %6.3f s wall, %6.3f s cpu, %6.1f MiB\n",
                                     s.name.c_str(), cache.c_str(), who, k, r.wall, r.cpu, r.peakMiB);
                        frontWall.push_back(r.wall);
                        fs::remove(file);
                        continue;
                    }
                    (ours ? oursBytes : peerBytes) = fs::file_size(file);
                    Check c = checkMovieApart(file);
                    const bool exact = c.ok && c.pictures == wantPictures && c.firstId == wantFirstId &&
                                       c.firstFrame == wantFirstFrame && c.lastId == wantLastId &&
                                       c.lastFrame == wantLastFrame &&
                                       std::abs(c.length - (s.to - s.from)) < 0.5 / kFps;
                    std::fprintf(stderr,
                                 "%-10s %-4s %-6s run %d: %6.3f s wall, %6.3f s cpu (%.3f s sys), %6.1f MiB; %s%s\n",
                                 s.name.c_str(), cache.c_str(), who, k, r.wall, r.cpu, r.sys, r.peakMiB, c.text.c_str(),
                                 exact ? " (frame-exact)" : "");
                    (ours ? oursWall : peerWall).push_back(r.wall);
                    (ours ? oursCpu : peerCpu).push_back(r.cpu);
                    (ours ? oursSys : peerSys).push_back(r.sys);
                    (ours ? oursMem : peerMem).push_back(r.peakMiB);
                    (ours ? oursCheck : peerCheck) = c;
                    (ours ? pairOurs : pairPeer) = r.wall;
                    if (ours) oursExact = oursExact && exact;
                    fs::remove(file);
                }
                if (pairPeer > 0) ratios.push_back(pairOurs / pairPeer);
            }
            allExact = allExact && oursExact;
            const std::string label = span + where + ", " + cache;
            // The floor: the export's libraries started and ended (the
            // program stops at its usage), and the movie's bytes copied by
            // the kernel and synced, each as often as the runs, cold as
            // they were.
            {
                std::vector<double> starts, copies;
                for (int k = 0; k < runs; ++k) {
                    starts.push_back(runProcess({exportProgram()}, true).wall);
                    if (cold)
                        for (const auto& r : s.recordings) dropCachedPages(r);
                    settleFileSystem(s.outputs.empty() ? out : s.outputs);
                    copies.push_back(copyFloor(s.recordings, std::min(1.0, s.from / s.recordingSeconds), oursBytes,
                                               (s.outputs.empty() ? out : s.outputs) / (s.name + "-floor.mp4")));
                }
                const double start = median(starts), copy = median(copies), floor = start + copy;
                char text[256];
                if (copy < 0)
                    std::snprintf(text, sizeof text, "the kernel's copy of the movie's bytes failed");
                else
                    std::snprintf(text, sizeof text,
                                  "floor %.3f s (the program's libraries started and ended %.3f s, the movie's %.0f "
                                  "MB copied by the kernel and synced %.3f s; no cut point encoded): ours %.3f s above "
                                  "it; the floor is %.2fx the peer",
                                  floor, start, static_cast<double>(oursBytes) / 1e6, copy, median(oursWall) - floor,
                                  median(peerWall) > 0 ? floor / median(peerWall) : 0.0);
                notes.push_back(label + ": " + text);
            }
            const bool hasGoal = s.name != "trim";
            rows.push_back(
                {label + ": time, median", median(oursWall), median(peerWall), "s", hasGoal ? s.goal : "-", load});
            rows.push_back({label + ": time, min", minimum(oursWall), minimum(peerWall), "s", "-", load});
            // The swing: the ratio of each pair of runs, and in how many of
            // them the goal was met.
            double bound = 0;
            std::string metPairs;
            if (hasGoal && std::sscanf(s.goal.c_str(), "<= %lfx", &bound) == 1)
                metPairs =
                    ", goal " + s.goal + " met in " +
                    std::to_string(std::count_if(ratios.begin(), ratios.end(), [&](double r) { return r <= bound; })) +
                    " of " + std::to_string(ratios.size()) + " pairs";
            char swing[160];
            std::snprintf(swing, sizeof swing, "ratio pair by pair: %.2f to %.2f%s", minimum(ratios),
                          ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end()), metPairs.c_str());
            notes.push_back(label + ": " + swing);
            if (withFastStart)
                rows.push_back(
                    {label + ": time, median, peer +faststart", median(oursWall), median(frontWall), "s", "-", load});
            // The clip holds the span's samples and little more (less than a
            // block of zeros where the recordings had anything else).
            rows.push_back({label + ": movie size", static_cast<double>(oursBytes) / 1e6,
                            static_cast<double>(peerBytes) / 1e6, "MB", "-", load});
            rows.push_back({label + ": processor time, median", median(oursCpu), median(peerCpu), "s", "-", load});
            rows.push_back({label + ": kernel time, median", median(oursSys), median(peerSys), "s", "-", load});
            rows.push_back({label + ": peak memory, max", *std::max_element(oursMem.begin(), oursMem.end()),
                            *std::max_element(peerMem.begin(), peerMem.end()), "MiB",
                            s.name == "2h" || s.name == "short-2h" || s.name == "minute-2h" ? "<= 90 MiB" : "-", load});
            std::printf("  %s  ours:   %s%s\n  %s  ffmpeg: %s\n", cache.c_str(), oursCheck.text.c_str(),
                        oursExact ? " (frame-exact every run)" : " (NOT frame-exact)", cache.c_str(),
                        peerCheck.text.c_str());
        }
    }
    std::printf(
        "\nExport without crop beside ffmpeg -f concat -c copy, %d alternating runs each, whole processes, on %d "
        "processors\n",
        runs, usableCpus());
    std::printf("%-58s %11s %11s %7s  %-10s %-4s %s\n", "metric", "ours", "peer", "ratio", "goal", "met",
                "load (1/5/15 min)");
    for (const Row& r : rows) {
        char ours[32], peer[32];
        std::snprintf(ours, sizeof ours, "%.3f %s", r.ours, r.unit.c_str());
        std::snprintf(peer, sizeof peer, "%.3f %s", r.peer, r.unit.c_str());
        std::printf("%-58s %11s %11s %6.2fx  %-10s %-4s %s\n", r.metric.c_str(), ours, peer,
                    r.peer > 0 ? r.ours / r.peer : 0, r.goal.c_str(), goalMet(r).c_str(), r.load.c_str());
    }
    for (const std::string& n : notes) std::printf("%s\n", n.c_str());
    std::printf("frame-exact (ours, every run): %s\n", allExact ? "yes" : "NO");
    // A child's reported peak is never below this process's own at its start.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("peak memory of this benchmark: %.1f MiB (the peaks above are meaningful above it)\n",
                self.ru_maxrss / 1024.0);
    xfs.reset();
    fs::remove_all(out);
    return allExact ? 0 : 3;
}
