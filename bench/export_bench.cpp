// Export of a 60 s selection spanning three 30 s 1080p recordings, every side
// run as a whole process (ours is `pelmarot-export`, a small driver of the
// program's own exporter, with its default settings: x264 preset faster,
// crf 20):
//  (i)  without a crop (whole groups of pictures copied, cut points
//       re-encoded) beside `ffmpeg -c copy` with the concat demuxer and beside
//       a full re-encode of the same selection;
//  (ii) with a crop (full re-encode) beside the ffmpeg command line doing the
//       same re-encode with the same preset.
// Goals: (i) frame-exact, at most 1.5x the copy's time and at least 10x faster
// than the full re-encode; (ii) at most 1.0x the command line's time.
// (iii) The same selection without a crop over recordings of a screen that
// mostly stands still, as the recorder writes them (5 pictures a second, a
// key picture every 60 pictures: 12 s), cut inside their picture groups:
// frame-exact, beside ffmpeg -c copy.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "composition/clip_exporter.h"
#include "editor/media_fixture.h"
#include "media/fragmented_movie.h"
#include "model/video_clip.h"
#include "support/log.h"

// Handed to posix_spawnp, so each child gets this process's environment, including the
// XDG_DATA_HOME that setup() sets.
extern char** environ;

namespace fs = std::filesystem;
using namespace pm;

namespace {

// Shared fixture for every benchmark: the temporary root, three recordings, the selection and the
// encoder settings. preset and crf feed both ours (through settings) and the ffmpeg crop command,
// so both sides encode alike; crop is given as fractions of the picture.
struct Setup {
    fs::path root, exportFolder;
    std::vector<VideoClipPtr> clips;
    ExportRange range;
    ExportSettings settings;
    std::string preset = "faster";
    int crf = 20;
    CropRect crop{0.1, 0.1, 0.8, 0.8};
};

// Keyed by the name passed to timed(); main() looks figures up by these exact strings, so a
// renamed run silently shows as 0 and its row is skipped.
std::map<std::string, double> gSeconds;  // mean wall time per figure
std::map<std::string, double> gCpu;      // mean processor time (all threads, ours or the child's)

// Sums this process's own processor time (all threads) with the user and system time of children
// already waited for. A spawned process only counts once spawn() has reaped it, which happens
// before timed() takes its second reading.
double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto tv = [](const timeval& v) { return v.tv_sec + v.tv_usec / 1e6; };
    return t.tv_sec + t.tv_nsec / 1e9 + tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Times one run: wall time to the state, both figures to the tables.
template <typename F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
    // Each iteration's wall time is reported as manual time (the benchmarks use UseManualTime). A
    // failed body marks the state with an error but the loop keeps going; both sums are divided by
    // the iteration count to give means.
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double c0 = processorSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        if (!body()) state.SkipWithError("run failed");
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += processorSeconds() - c0;
        state.SetIterationTime(sec);
        wall += sec;
    }
    gSeconds[name] = wall / state.iterations();
    gCpu[name] = cpu / state.iterations();
}
// Filled by BM_OursCopy; stays "not checked" when that benchmark is filtered out.
std::string gFrameExact = "not checked";
std::string gLoad;

// Built once, on first call, by a function-local static; main() calls it before any benchmark
// runs, so making the recordings is never inside a timed body.
Setup& setup() {
    static Setup s = [] {
        Setup s;
        char tmpl[] = "/tmp/pelmarot-export-bench-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place; the folder is removed at the end of
        // main().
        s.root = mkdtemp(tmpl);
        // Set before recordingsFolderPath() is first called below, and inherited by every spawned
        // driver through environ.
        setenv("XDG_DATA_HOME", (s.root / "data").c_str(), 1);
        s.exportFolder = s.root / "clips";
        fs::create_directories(s.exportFolder);
        fs::create_directories(recordingsFolderPath());
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            test::RecordingRecipe recipe;
            recipe.width = 1920;
            recipe.height = 1080;
            recipe.frames = 900;
            recipe.gopFrames = 30;
            recipe.preset = "ultrafast";
            recipe.busy = true;
            recipe.recordingId = i + 1;
            const fs::path file =
                recordingsFolderPath() / ("pelmarot-screenrecord-bench-" + std::to_string(i) + ".mp4");
            if (auto err = test::writeRecording(file, recipe)) {
                std::fprintf(stderr, "fixture: %s\n", err->c_str());
                std::exit(1);
            }
            // The fourth arguments are 1000, 1040 and 1080; the range below refers to the first
            // and last of these.
            auto clip = VideoClip::make(i, file, ScreenRecordingType::screen, 1000 + 40 * i);
            clip->setLength(30);
            s.clips.push_back(clip);
        }
        std::fprintf(stderr, "made three 30 s 1080p recordings in %.1f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Its third and fourth values are 15.5 past the values given to clips 0 and 2 (1000 + 15.5
        // and 1080 + 15.5), matching the 15.5 s cuts that runExport and the ffmpeg commands use.
        s.range = ExportRange{0, 2, 1000 + 15.5, 1080 + 15.5, 60, std::nullopt};
        s.settings.preset = s.preset;
        s.settings.crf = s.crf;
        return s;
    }();
    return s;
}

// Runs `argv` as a process of its own (no shell), its standard error into
// `errors` when given; true when it exits with 0.
bool spawn(const std::vector<std::string>& argv, const fs::path& errors = {}) {
    // argv is passed without a shell, so paths need no quoting. Standard output always goes to
    // /dev/null, and standard error is truncated into `errors` when given. The result is false if
    // the spawn or the wait fails, or if the child exits nonzero or dies by a signal.
    std::vector<char*> a;
    for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!errors.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Six decimals, e.g. 0.1 becomes "0.100000"; used for the crop fractions and the end time on the
// driver's command line.
std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

// Ours: `pelmarot-export` over the three recordings laid end to end (the
// selection from 15.5 s into the first to 15.5 s into the third).
bool runExport(const fs::path& out, std::optional<CropRect> crop, bool allowCopy, std::string* path) {
    // The end time is 15.5 plus the measured lengths of the first two recordings, so it follows
    // what the driver sees rather than the nominal 30 s. A recording that cannot be measured, or
    // measures 0, counts as 30 s; two 30 s recordings give 75.5.
    Setup& s = setup();
    std::vector<std::string> argv = {PELMAROT_EXPORT_BINARY};
    if (crop)
        argv.insert(argv.end(),
                    {"--crop", fmt(crop->x) + "," + fmt(crop->y) + "," + fmt(crop->width) + "," + fmt(crop->height)});
    if (!allowCopy) argv.push_back("--no-copy");
    // The driver lays the recordings end to end by the length of their
    // picture: the selection ends 15.5 s into the third.
    double to = 15.5;
    for (int i = 0; i < 2; ++i) {
        auto length = measureFragmentedMovie(s.clips[static_cast<size_t>(i)]->localPath());
        to += length && length->seconds > 0 ? length->seconds : 30.0;
    }
    argv.insert(argv.end(), {out.string(), "15.5", fmt(to)});
    for (const auto& c : s.clips) argv.push_back(c->localPath().string());
    const fs::path errors = s.root / "export-errors.txt";
    const bool ok = spawn(argv, errors);
    // Its last line names the path the export took.
    std::ifstream e(errors);
    std::string line, last;
    // Keeps the last nonempty line, so trailing blank lines do not hide the path label; on failure
    // the same line is printed as the error.
    while (std::getline(e, line))
        if (!line.empty()) last = line;
    if (!ok) std::fprintf(stderr, "export failed: %s\n", last.c_str());
    if (path) *path = last;
    return ok;
}

// The pictures of the recordings of `clips` that show inside the selection
// (15.5 s into the first to 15.5 s into the third), as (recording, frame).
std::vector<std::pair<int, int>> picturesShown(const std::vector<VideoClipPtr>& clips) {
    // A picture counts when its interval [time, next picture's time) overlaps the span by more
    // than 1 ms at either end. At 30 pictures a second, the picture at 15.4667 s ends at 15.5 and
    // is left out, while the one at 15.5 s is kept.
    auto expect = [&](int idx, double S, double E) {
        std::vector<std::pair<int, int>> f;
        auto src = test::readMovie(clips[static_cast<std::size_t>(idx)]->localPath());
        for (size_t i = 0; src && i < src->frames.size(); ++i) {
            const double t = src->frames[i].time;
            // The last picture of a recording is taken to end at 30 s, the nominal recording
            // length.
            const double next = i + 1 < src->frames.size() ? src->frames[i + 1].time : 30.0;
            if (t < E - 1e-3 && next > S + 1e-3) f.emplace_back(src->frames[i].recordingId, src->frames[i].frameNumber);
        }
        return f;
    };
    auto want = expect(0, 15.5, 30);
    auto b = expect(1, 0, 30);
    auto c = expect(2, 0, 15.5);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    return want;
}

void BM_OursCopy(benchmark::State& state) {
    // Besides timing, it checks the last run's output against the pictures the source recordings
    // show in the selection, comparing (recording, frame) pairs in order.
    const fs::path out = setup().exportFolder / "ours-copy.mp4";
    std::string path;
    timed(state, "ours, no crop", [&] { return runExport(out, std::nullopt, true, &path); });
    state.SetLabel(path);
    // Frame-exact: the pictures are exactly those that show inside the selection.
    auto m = test::readMovie(out);
    auto expect = [&](int idx, double S, double E) {
        std::vector<std::pair<int, int>> f;
        auto src = test::readMovie(setup().clips[idx]->localPath());
        for (size_t i = 0; src && i < src->frames.size(); ++i) {
            const double t = src->frames[i].time;
            // Unlike picturesShown, the last picture here is taken to last one thirtieth of a
            // second past its own time.
            const double next = i + 1 < src->frames.size() ? src->frames[i + 1].time : t + 1.0 / 30;
            if (t < E - 1e-3 && next > S + 1e-3) f.emplace_back(src->frames[i].recordingId, src->frames[i].frameNumber);
        }
        return f;
    };
    auto want = expect(0, 15.5, 30);
    auto b = expect(1, 0, 30);
    auto c = expect(2, 0, 15.5);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    std::vector<std::pair<int, int>> got;
    // Each picture's recording id and frame number come from the decoded output, so the comparison
    // is exact and order-sensitive.
    for (const auto& f : m->frames) got.emplace_back(f.recordingId, f.frameNumber);
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s (%zu pictures, first %d/%d, last %d/%d; length %.3f s of 60 s)",
                  got == want ? "yes" : "NO", got.size(), got.front().first, got.front().second, got.back().first,
                  got.back().second, m->videoDuration);
    gFrameExact = buf;
}
// Five iterations, timed by the manual wall times from timed().
BENCHMARK(BM_OursCopy)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FfmpegConcatCopy(benchmark::State& state) {
    Setup& s = setup();
    const fs::path list = s.root / "concat.txt";
    {
        std::ofstream l(list);
        // The concat demuxer list: inpoint trims the first file and outpoint the third, the same
        // 15.5 s cuts as ours; -safe 0 lets the list hold absolute paths.
        l << "file '" << s.clips[0]->localPath().string() << "'\ninpoint 15.5\n";
        l << "file '" << s.clips[1]->localPath().string() << "'\n";
        l << "file '" << s.clips[2]->localPath().string() << "'\noutpoint 15.5\n";
    }
    const fs::path out = s.exportFolder / "cli-copy.mp4";
    timed(state, "ffmpeg -c copy, concat demuxer", [&] {
        return spawn({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-y", "-f", "concat", "-safe", "0", "-i",
                      list.string(), "-c", "copy", out.string()});
    });
}
BENCHMARK(BM_FfmpegConcatCopy)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OursFullReencode(benchmark::State& state) {
    const fs::path out = setup().exportFolder / "ours-full.mp4";
    // --no-copy makes the driver re-encode the whole selection; a single iteration, as it is the
    // slow side of ratio (i).
    timed(state, "full re-encode, no crop", [&] { return runExport(out, std::nullopt, false, nullptr); });
}
BENCHMARK(BM_OursFullReencode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OursCrop(benchmark::State& state) {
    const fs::path out = setup().exportFolder / "ours-crop.mp4";
    // With a crop the driver re-encodes in full even though copying is allowed, per (ii); run once
    // like the command line it is compared with.
    timed(state, "ours, crop", [&] { return runExport(out, setup().crop, true, nullptr); });
}
BENCHMARK(BM_OursCrop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// In pixels the crop is 0.1 × 1920 = 192 and 0.1 × 1080 = 108 for the offsets, 0.8 × 1920 = 1536
// and 0.8 × 1080 = 864 for the size. -ss applies only to the first input and -t only to the third,
// which gives the same cuts as the concat list.
void BM_FfmpegCrop(benchmark::State& state) {
    Setup& s = setup();
    const fs::path out = s.exportFolder / "cli-crop.mp4";
    // 0.1, 0.1, 0.8, 0.8 of 1920x1080.
    const std::vector<std::string> argv = {
        "ffmpeg",
        "-nostdin",
        "-loglevel",
        "quiet",
        "-y",
        "-ss",
        "15.5",
        "-i",
        s.clips[0]->localPath().string(),
        "-i",
        s.clips[1]->localPath().string(),
        "-t",
        "15.5",
        "-i",
        s.clips[2]->localPath().string(),
        "-filter_complex",
        "[0:v][0:a][1:v][1:a][2:v][2:a]concat=n=3:v=1:a=1[v][a];[v]crop=1536:864:192:108[vc]",
        "-map",
        "[vc]",
        "-map",
        "[a]",
        "-c:v",
        "libx264",
        "-preset",
        s.preset,
        "-crf",
        std::to_string(s.crf),
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-b:a",
        "128k",
        "-movflags",
        "+faststart",
        out.string()};
    timed(state, "ffmpeg command line, crop", [&] { return spawn(argv); });
}
BENCHMARK(BM_FfmpegCrop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (iii): three 30 s recordings of a mostly still screen.
std::string gStillFrameExact = "not checked";
// Filled by BM_OursCopyStillRecordings from the key pictures actually stored in the first still
// recording.
std::string gStillGroups;

// Made once, on first use, into the same recordings folder as setup(). Recording ids 4 to 6 and
// clip ids 10 to 12 keep them apart from the busy fixture's ids.
const std::vector<VideoClipPtr>& stillClips() {
    static const std::vector<VideoClipPtr> clips = [] {
        std::vector<VideoClipPtr> out;
        for (int i = 0; i < 3; ++i) {
            test::RecordingRecipe recipe;
            recipe.width = 1920;
            recipe.height = 1080;
            recipe.frames = 900;
            recipe.asTheRecorderWrites = true;
            recipe.picturesLastToTheNext = true;
            recipe.gopFrames = 360;
            // Keeps every sixth of the 900 frames: 150 pictures, 5 a second. A group of 360 frames
            // then spans 12 s, or 60 kept pictures.
            for (int k = 0; k < recipe.frames; ++k)
                if (k % 6 != 0) recipe.droppedFrames.push_back(k);
            recipe.recordingId = i + 4;
            const fs::path file =
                recordingsFolderPath() / ("pelmarot-screenrecord-still-" + std::to_string(i) + ".mp4");
            if (auto err = test::writeRecording(file, recipe)) {
                std::fprintf(stderr, "fixture: %s\n", err->c_str());
                std::exit(1);
            }
            // Values 2000, 2040 and 2080, which the range in the benchmark below offsets by 15.5.
            auto clip = VideoClip::make(10 + i, file, ScreenRecordingType::screen, 2000 + 40 * i);
            clip->setLength(30);
            out.push_back(clip);
        }
        return out;
    }();
    return clips;
}

// Runs the exporter inside this process instead of through the driver, then checks the output
// against picturesShown and reads the path the export took from the session.
void BM_OursCopyStillRecordings(benchmark::State& state) {
    Setup& s = setup();
    const auto& clips = stillClips();
    const fs::path out = s.exportFolder / "ours-copy-still.mp4";
    std::string path;
    timed(state, "ours, no crop, still", [&] {
        // Same shape as setup()'s range: 15.5 s past the first and third still clips' values (2000
        // and 2080).
        ExportRange range{0, 2, 2000 + 15.5, 2080 + 15.5, 60, std::nullopt};
        ExportSettings settings = s.settings;
        auto exporter = PelmarotClipExporter::make(clips, range, out, s.exportFolder, settings);
        bool ok = false, done = false;
        // ok is set only by the finish callback, while done is set by either callback; the loop
        // below waits on done.
        exporter->finishCallback = [&] { ok = done = true; };
        exporter->errorCallback = [&](const MediaError& e) {
            std::fprintf(stderr, "export failed: %s\n", e.description().c_str());
            done = true;
        };
        ExportResult r = exporter->exportClip();
        if (!r.didStart) return false;
        auto session = std::dynamic_pointer_cast<AssetExportSession>(r.progressable);
        // After the session finishes, the Qt event loop is pumped in 10 ms slices until one of the
        // callbacks has set done.
        session->waitUntilFinished();
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // pathTaken() is turned into the label shown beside the benchmark, as the driver's last
        // line is for BM_OursCopy.
        path = exportPathName(session->pathTaken());
        return ok;
    });
    state.SetLabel(path);
    const auto want = picturesShown(clips);
    auto m = test::readMovie(out);
    std::vector<std::pair<int, int>> got;
    for (const auto& f : m->frames) got.emplace_back(f.recordingId, f.frameNumber);
    int keys = 0;
    // Counts key pictures as stored in the file, not as the recipe asked for, so the report shows
    // the groups the cut really fell inside.
    for (const auto& p : test::readStoredPictures(clips[0]->localPath())) keys += p.key ? 1 : 0;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s (%zu pictures of %zu; length %.3f s of 60 s; %s)", got == want ? "yes" : "NO",
                  got.size(), want.size(), m->videoDuration, path.c_str());
    gStillFrameExact = buf;
    gStillGroups = std::to_string(keys) + " key pictures in each 30 s recording";
}
// Five iterations, like its ffmpeg counterpart below.
BENCHMARK(BM_OursCopyStillRecordings)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FfmpegConcatCopyStill(benchmark::State& state) {
    Setup& s = setup();
    const auto& clips = stillClips();
    // Same list form as BM_FfmpegConcatCopy, written to its own file over the still recordings.
    const fs::path list = s.root / "concat-still.txt";
    {
        std::ofstream l(list);
        l << "file '" << clips[0]->localPath().string() << "'\ninpoint 15.5\n";
        l << "file '" << clips[1]->localPath().string() << "'\n";
        l << "file '" << clips[2]->localPath().string() << "'\noutpoint 15.5\n";
    }
    const fs::path out = s.exportFolder / "cli-copy-still.mp4";
    timed(state, "ffmpeg -c copy, concat demuxer, still", [&] {
        return spawn({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-y", "-f", "concat", "-safe", "0", "-i",
                      list.string(), "-c", "copy", out.string()});
    });
}
BENCHMARK(BM_FfmpegConcatCopyStill)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Builds the fixture, runs whatever benchmarks the command line selects, then prints the goal
// table from the global figures and removes the temporary root.
int main(int argc, char** argv) {
    // The QCoreApplication must exist before any benchmark runs, because
    // BM_OursCopyStillRecordings pumps its event loop.
    QCoreApplication app(argc, argv);
    pm::initLogging();
    benchmark::Initialize(&argc, argv);
    // Making the recordings here keeps that work out of every benchmark, and comes before the load
    // average is read.
    setup();
    {
        // Only the first line of /proc/loadavg is kept, shown as the load at the start.
        std::ifstream l("/proc/loadavg");
        std::getline(l, gLoad);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A figure that was never recorded (its benchmark filtered out) reads as 0, which the guards
    // below use to skip its row.
    auto fig = [](const char* k) { return gSeconds.count(k) ? gSeconds[k] : 0.0; };
    auto cpu = [](const char* k) { return gCpu.count(k) ? gCpu[k] : 0.0; };
    // Ratio (i) against the copy is copy / cliCopy (goal at most 1.5), against the full re-encode
    // full / copy (goal at least 10); ratio (ii) is crop / cliCrop (goal at most 1.0).
    const double copy = fig("ours, no crop"), cliCopy = fig("ffmpeg -c copy, concat demuxer"),
                 full = fig("full re-encode, no crop"), crop = fig("ours, crop"),
                 cliCrop = fig("ffmpeg command line, crop");
    std::printf("\nExport of a 60 s selection over three 30 s 1080p recordings (x264 preset %s, crf %d)\n",
                setup().preset.c_str(), setup().crf);
    std::printf("Wall time (processor time of all threads in brackets); load average at the start: %s\n",
                gLoad.c_str());
    std::printf("(i)  ours, no crop:            %8.3f s (%7.3f s)   frame-exact: %s\n", copy, cpu("ours, no crop"),
                gFrameExact.c_str());
    // The row for ours without a crop is always printed; a peer row is printed only when that peer
    // ran.
    if (cliCopy > 0)
        std::printf("     ffmpeg -c copy (concat):  %8.3f s (%7.3f s)   ours = %.2fx of it (goal <= 1.5x)\n", cliCopy,
                    cpu("ffmpeg -c copy, concat demuxer"), copy / cliCopy);
    if (full > 0)
        std::printf("     full re-encode:           %8.3f s (%7.3f s)   ours is %.1fx faster (goal >= 10x)\n", full,
                    cpu("full re-encode, no crop"), full / copy);
    // Both sides of (ii) are needed for the ratio, so neither line is printed without the other.
    if (crop > 0 && cliCrop > 0) {
        std::printf("(ii) ours, crop:               %8.3f s (%7.3f s)\n", crop, cpu("ours, crop"));
        std::printf("     ffmpeg command line, crop:%8.3f s (%7.3f s)   ours = %.2fx of it (goal <= 1.0x)\n", cliCrop,
                    cpu("ffmpeg command line, crop"), crop / cliCrop);
    }
    const double still = fig("ours, no crop, still"), cliStill = fig("ffmpeg -c copy, concat demuxer, still");
    // Section (iii) appears only when the still export ran; its ffmpeg ratio has no goal.
    if (still > 0) {
        std::printf("(iii) ours, no crop, recordings of a mostly still screen (%s):\n", gStillGroups.c_str());
        std::printf("     ours:                     %8.3f s (%7.3f s)   frame-exact: %s (goal: yes)\n", still,
                    cpu("ours, no crop, still"), gStillFrameExact.c_str());
        if (cliStill > 0)
            std::printf("     ffmpeg -c copy (concat):  %8.3f s (%7.3f s)   ours = %.2fx of it\n", cliStill,
                        cpu("ffmpeg -c copy, concat demuxer, still"), still / cliStill);
    }
    // Removes the recordings, the exports and the error file with the temporary root.
    fs::remove_all(setup().root);
    return 0;
}
