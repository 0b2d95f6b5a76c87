// The processor time the camera bubble adds to the program while it shows
// the test camera at 1280x720 and 30 pictures a second, beside ffplay showing
// the same source (FFmpeg's testsrc2 at the same size and rate). Goal: the
// shown bubble costs no more than ffplay.
//
// Each run starts, one after another and in turn, child processes of this
// program: the camera window and its view model built as the program builds
// them but not shown ("idle"), the bubble shown as the 240-point circle, the
// bubble over the whole screen, and ffplay. Each is measured over the same
// stretch of its own processor time (user + system, from /proc) after a
// warm-up; what the bubble adds is its figure less the idle one of the same
// run. Prints min and median over the runs, the pictures the bubble received
// and painted per second, and the machine's load.
//
//   build/bench/camera_bubble_bench        (needs $DISPLAY: the test desktop's)
//   PM_BENCH_RUNS=5 PM_BENCH_SECONDS=10    (defaults)
#include <QApplication>
#include <QEvent>
#include <QProcess>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/camera/camera_presenter.h"
#include "platform/devices/capture_devices.h"
#include "platform/folders.h"
#include "recording/devices/device_picker.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/util.h"
#include "uikit/test_window_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 30;
constexpr const char* kTestCameraID = "pelmarot-test-camera";

// The device layer with the test camera offered at 1280x720, 30 a second
// only; everything else as the system's.
class WideTestCamera final : public pm::devices::DeviceBackend {
public:
    explicit WideTestCamera(pm::devices::DeviceBackend& inner) : inner_(inner) {}
    std::vector<pm::devices::DeviceInfo> devices(pm::devices::MediaType type) override { return inner_.devices(type); }
    std::vector<pm::devices::VideoFormat> formats(const std::string& id) override {
        if (id != kTestCameraID) return inner_.formats(id);
        const pm::devices::FrameDurationRange r{1.0 / kRate, 1.0 / kRate};
        return {{kWidth, kHeight, "rgb24", {r}}};
    }
    std::unique_ptr<pm::devices::CameraStream> openCamera(const std::string& id, const pm::devices::VideoFormat& format,
                                                          double frameDuration,
                                                          pm::devices::FrameHandler onFrame) override {
        return inner_.openCamera(id, format, frameDuration, std::move(onFrame));
    }
    std::unique_ptr<pm::devices::LevelStream> openLevelStream(const std::string& id,
                                                              pm::devices::PowerHandler onPower) override {
        return inner_.openLevelStream(id, std::move(onPower));
    }
    std::unique_ptr<pm::devices::Subscription> subscribe(pm::devices::MediaType type,
                                                         std::function<void()> onChange) override {
        return inner_.subscribe(type, std::move(onChange));
    }
    bool soundServerAnswers() override { return inner_.soundServerAnswers(); }

private:
    pm::devices::DeviceBackend& inner_;
};

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    long long paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The child: "idle", "circle" or "full". Prints "ready" once the bubble
// shows pictures (at once when idle), then each second "frames N paints M".
int runChild(int argc, char** argv, const std::string& what) {
    setenv("PELMAROT_TEST_DEVICES", "1", 1);
    QApplication app(argc, argv);
    static const auto systemDevices = pm::devices::makeSystemDeviceBackend(pm::globalQueue());
    static WideTestCamera wide(*systemDevices);

    namespace PreferenceKey = pm::PreferenceKey;
    // The camera's settings, in the settings file of the program's folders.
    static pm::UserDefaults defaults(pm::folders::configDirectory() / "defaults.json");
    pm::Util::set(defaults, pm::DefaultsValue(true), PreferenceKey::cameraOn);
    pm::Util::set(defaults, pm::DefaultsValue(std::int64_t(what == "full" ? 1 : 0)), PreferenceKey::cameraFrame);
    pm::Util::set(defaults, pm::DefaultsValue(std::int64_t(1)), PreferenceKey::cameraFrameSize);
    pm::Util::set(defaults, pm::DefaultsValue(std::int64_t(0)), PreferenceKey::videoDisplayMode);
    defaults.remove(PreferenceKey::camera);

    pm::DevicePicker picker(std::make_shared<pm::AVCaptureManager>(wide), defaults);
    const auto center = pm::NotificationCenter::make();  // the program's, as main hands it
    pm::CameraViewModel::Environment env;
    env.center = center.get();
    env.account = pm::test::accountStateOf([] { return true; });
    static pm::test::FakeRecordingControl recording;
    recording.recordState = pm::RecordState::Recording;
    env.recording = &recording;
    env.allowRecording = [] { return true; };
    env.firstScreenWidth = [] { return pm::firstScreenWidth(); };
    env.session = pm::makeCaptureCameraSession(picker, defaults);
    env.defaults = &defaults;
    pm::CameraWindowPresenter camera(pm::test::windowStack(), pm::test::windowSystem(), std::move(env));
    camera.link([] { return false; });
    PaintCounter counter;
    camera.view().background()->installEventFilter(&counter);

    const bool show = what != "idle";
    if (show) camera.refreshPreview();
    bool ready = false;
    long long lastFrames = 0, lastPaints = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!ready && (!show || !camera.view().background()->picture().isNull())) {
            ready = true;
            std::printf("ready\n");
        }
        const auto& layer = camera.view().captureLayer();
        const long long frames = layer ? layer->frameCount() : 0;
        std::printf("frames %lld paints %lld\n", frames - lastFrames, counter.paints - lastPaints);
        std::fflush(stdout);
        lastFrames = frames;
        lastPaints = counter.paints;
    });
    tick.start(1000);
    return app.exec();
}

// Processor seconds (user + system) a process has used so far.
double cpuSeconds(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14 and stime 15 (1-based).
    if (fields.size() < 13) return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

struct Measure {
    double cpuPercent = -1;
    double framesPerSecond = 0;
    double paintsPerSecond = 0;
};

// Starts `program`, waits for "ready" on its output (ffplay: a short
// while), warms up, and measures `seconds` of its processor time.
Measure measure(const QString& program, const QStringList& args, bool waitsForReady, int seconds,
                const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    Measure m;
    if (!p.waitForStarted(10000)) return m;
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    if (waitsForReady) {
        while (out.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            p.waitForReadyRead(500);
            out += p.readAllStandardOutput().toStdString();
        }
        if (out.find("ready\n") == std::string::npos) {
            std::fprintf(stderr, "%s did not show pictures\n", program.toUtf8().constData());
            p.kill();
            p.waitForFinished();
            return m;
        }
    }
    std::this_thread::sleep_for(3s);  // warm-up
    // QProcess reads the pipe only inside its waits: what the warm-up printed
    // is read and left aside here.
    while (p.waitForReadyRead(50)) p.readAllStandardOutput();
    const double before = cpuSeconds(p.processId());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = cpuSeconds(p.processId());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.clear();
    while (p.waitForReadyRead(50)) out += p.readAllStandardOutput().toStdString();
    p.terminate();
    if (!p.waitForFinished(5000)) p.kill(), p.waitForFinished(5000);
    if (before < 0 || after < 0) return m;
    m.cpuPercent = 100.0 * (after - before) / wall;
    // The per-second lines printed during the stretch.
    std::istringstream lines(out);
    long long frames = 0, paints = 0, n = 0, f = 0, pt = 0;
    std::string line;
    while (std::getline(lines, line))
        if (std::sscanf(line.c_str(), "frames %lld paints %lld", &f, &pt) == 2) frames += f, paints += pt, ++n;
    if (n > 0) m.framesPerSecond = double(frames) / n, m.paintsPerSecond = double(paints) / n;
    return m;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return runChild(argc, argv, argv[2]);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "camera_bubble_bench needs a display ($DISPLAY)\n");
        return 2;
    }
    const int runs = std::max(1, std::getenv("PM_BENCH_RUNS") ? std::atoi(std::getenv("PM_BENCH_RUNS")) : 5);
    const int seconds = std::max(2, std::getenv("PM_BENCH_SECONDS") ? std::atoi(std::getenv("PM_BENCH_SECONDS")) : 10);

    // The children's settings go to a folder of their own.
    char folder[] = "/tmp/pm-camera-bench-XXXXXX";
    if (!mkdtemp(folder)) return 2;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromLatin1(folder) + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromLatin1(folder) + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromLatin1(folder) + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromLatin1(folder) + QStringLiteral("/cache"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    const QString self = QString::fromLocal8Bit(argv[0]);
    const QString source = QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(kWidth).arg(kHeight).arg(kRate);

    const std::string loadBefore = loadavg();
    std::map<std::string, std::vector<double>> cpu;
    std::map<std::string, std::vector<double>> fps, paints;
    const std::vector<std::string> order{"idle", "circle", "ffplay", "full"};
    for (int run = 0; run < runs; ++run) {
        // Alternated: every other run goes the other way round.
        std::vector<std::string> now = order;
        if (run % 2) std::reverse(now.begin(), now.end());
        for (const auto& what : now) {
            Measure m;
            if (what == "ffplay")
                m = measure(QStringLiteral("ffplay"),
                            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostats"),
                             QStringLiteral("-an"), QStringLiteral("-f"), QStringLiteral("lavfi"), source},
                            false, seconds, env);
            else
                m = measure(self, {QStringLiteral("--child"), QString::fromStdString(what)}, true, seconds, env);
            if (m.cpuPercent < 0) {
                std::fprintf(stderr, "run %d: %s could not be measured\n", run + 1, what.c_str());
                continue;
            }
            cpu[what].push_back(m.cpuPercent);
            fps[what].push_back(m.framesPerSecond);
            paints[what].push_back(m.paintsPerSecond);
            std::printf("run %d %-7s %6.1f %% CPU", run + 1, what.c_str(), m.cpuPercent);
            if (what == "circle" || what == "full")
                std::printf("  (%.1f pictures/s received, %.1f paints/s)", m.framesPerSecond, m.paintsPerSecond);
            std::printf("\n");
            std::fflush(stdout);
        }
        if (!cpu["idle"].empty()) {
            const double idle = cpu["idle"].back();
            for (const char* shown : {"circle", "full"})
                if (cpu[shown].size() == cpu["idle"].size())
                    cpu[std::string(shown) + " added"].push_back(cpu[shown].back() - idle);
        }
    }
    std::filesystem::remove_all(folder);

    std::printf("\ncamera bubble, test camera %dx%d at %d/s, %d runs of %d s (CPU %% of one core)\n", kWidth, kHeight,
                kRate, runs, seconds);
    std::printf("%-14s %8s %8s\n", "", "min", "median");
    for (const char* what : {"idle", "circle", "full", "circle added", "full added", "ffplay"})
        std::printf("%-14s %8.1f %8.1f\n", what, minimum(cpu[what]), median(cpu[what]));
    std::printf("pictures/s received: circle %.1f, full %.1f; paints/s: circle %.1f, full %.1f\n",
                median(fps["circle"]), median(fps["full"]), median(paints["circle"]), median(paints["full"]));
    const double goal = median(cpu["ffplay"]);
    for (const char* what : {"circle added", "full added"})
        std::printf("goal: %s (median %.1f %%) <= ffplay (median %.1f %%): %s\n", what, median(cpu[what]), goal,
                    median(cpu[what]) <= goal ? "met" : "NOT met");
    std::printf("load before: %s\nload after:  %s\n", loadBefore.c_str(), loadavg().c_str());
    return 0;
}
