// The cloud library of a signed-in account with many videos, synchronised
// from the local backend (in a child process, so that this process's memory
// is the library's alone) into an empty library store, then again after 1 %
// of the videos changed (one in a hundred deleted at the backend, as many
// new), and a name search over the stored rows.
// Goals: the first sync of 10,000 videos under 2 s, the changed sync under
// 0.5 s, a search under 20 ms; the peak memory of a sync grows with the
// number of videos no faster than the rows themselves (the same per video
// for 1,000 and 10,000 videos).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <string>

#include "backend_client/backend_config.h"
#include "backend_client/fake_keystore.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "share/interrupted_uploads.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "tools/local_backend/local_backend.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Temporary folder made by main; it holds the settings file and every library's database, and main
// removes it at the end.
fs::path gFolder;
// Parent's ends of the two pipes to the backend child, -1 until main sets them. Each command line
// sent down gets exactly one reply line back up.
int gToChild = -1, gFromChild = -1;
// Port of the child's backend, taken from its first reply line. It stays 0 when the child died
// before answering, because atoi of an empty reply gives 0.
int gPort = 0;
// Raised by newLibrary so each library gets a database file of its own, Videos-1.sqlite,
// Videos-2.sqlite and so on, and starts empty.
int gStoreNumber = 0;

// --- The backend in the child process, driven by one-line commands ---------------------

nlohmann::json videoRecord(const std::string& id, int n) {
    // Month cycles 1 to 12 and day 1 to 28, so every generated timestamp is a valid day in any
    // month.
    char created[40];
    std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:%02d:00.000+0000", 1 + n % 12, 1 + n % 28, n % 24,
                  n % 60);
    return nlohmann::json{{"videoId", id},
                          {"name", "Réunion d'équipe " + std::to_string(n)},
                          {"status", "uploaded"},
                          {"createdAt", created},
                          {"duration", 42.5},
                          {"deviceName", "bench-computer"},
                          {"storageMode", "pelmarot"},
                          {"thumbnail", "https://example.com/thumbnails/" + id + "/original.jpg"},
                          {"smallThumbnail", "https://example.com/thumbnails/" + id + "/small.jpg"},
                          {"rawUrl", "https://example.com/videos/" + id + ".mp4"},
                          {"shareId", "share-" + id}};
}

// Runs only in the forked child and never returns. It answers "token", "seed N" and "change K"
// with one line each on `replies`, and stops when `commands` reaches end of file.
void serve(int commands, int replies) {
    pm::localbackend::LocalBackend::Options options;
    options.journal = false;
    pm::localbackend::LocalBackend server(options);
    // Exiting before the port line is written leaves the parent reading end of file, so it sees
    // port 0.
    if (!server.start()) _exit(1);
    auto me = server.ensureAccount("me@localhost", "Bench", "User");
    auto other = server.ensureAccount("friend@localhost", "Friend", "User");
    // Keeps rising across seeds and changes, so video ids never repeat while the child lives.
    int nextId = 0;
    // Ids of the signed-in account's own videos; "change" picks its deletions from this list.
    std::vector<std::string> own;
    auto answer = [&](const std::string& text) {
        const std::string line = text + "\n";
        // A short or failed write ends the child, and the parent then reads end of file instead of
        // blocking.
        if (write(replies, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    };
    answer(std::to_string(server.port()));
    FILE* in = fdopen(commands, "r");
    char buffer[128];
    // Loops until main closes its write end; 128 bytes is ample for these short commands.
    while (std::fgets(buffer, sizeof buffer, in)) {
        const std::string command(buffer);
        // rfind with position 0 is a prefix test.
        if (command.rfind("token", 0) == 0) {
            answer(server.issueSignInToken(me));
        } else if (command.rfind("seed ", 0) == 0) {
            // n videos: nine in ten the account's own, one in ten shared with it.
            const int n = std::stoi(command.substr(5));
            {
                // Direct database work is done while holding the server's dbMutex.
                std::lock_guard lock(server.dbMutex());
                // Empties the tables so each seed leaves exactly n videos, whatever earlier runs
                // added.
                server.database().execute("DELETE FROM videos; DELETE FROM shares;");
            }
            own.clear();
            std::vector<nlohmann::json> mine, theirs;
            for (int i = 0; i < n; ++i) {
                const std::string id = "v" + std::to_string(nextId++);
                // One in ten belongs to the other account; for n = 1000 that gives 900 own and 100
                // shared. Both kinds count toward the n rows the library must store.
                if (i % 10 == 9) {
                    theirs.push_back(videoRecord(id, i));
                } else {
                    mine.push_back(videoRecord(id, i));
                    own.push_back(id);
                }
            }
            server.addVideos(me, mine);
            server.addVideos(other, theirs);
            for (const auto& v : theirs) server.shareVideo(other, v["videoId"], {"me@localhost"});
            answer("ok");
        } else if (command.rfind("change ", 0) == 0) {
            // k of the own videos go, k new ones come.
            const int k = std::stoi(command.substr(7));
            {
                std::lock_guard lock(server.dbMutex());
                // Stops early if the own list runs out.
                for (int i = 0; i < k && !own.empty(); ++i) {
                    // Index i*37 wraps over the shrinking list, spreading deletions: with 9000
                    // own, i = 0, 1, 2 pick positions 0, 37, 74 of the list as it stands after
                    // each erase.
                    const std::string id = own[static_cast<std::size_t>(i * 37) % own.size()];
                    own.erase(std::find(own.begin(), own.end(), id));
                    // Ids are "v" followed by digits, so quoting them straight into the SQL text
                    // cannot break it.
                    const std::string sql = "DELETE FROM videos WHERE id = '" + id + "'";  // our own identifiers
                    server.database().execute(sql);
                }
            }
            std::vector<nlohmann::json> added;
            for (int i = 0; i < k; ++i) {
                const std::string id = "v" + std::to_string(nextId++);
                // Passes nextId after the increment, so the name number is one above the id
                // number, e.g. id v9000 gets name number 9001.
                added.push_back(videoRecord(id, nextId));
                own.push_back(id);
            }
            server.addVideos(me, added);
            answer("ok");
        } else {
            // Unknown commands still get a reply, so the parent's readReply never waits forever.
            answer("?");
        }
    }
    // _exit skips the exit handlers and stream flushing this forked copy of the parent inherited.
    _exit(0);
}

// Reads byte by byte up to the newline. On end of file or an error it returns what it has, which
// is empty once the child is gone.
std::string readReply() {
    std::string reply;
    char c;
    while (read(gFromChild, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
}

// Returns an empty reply if the command could not be written whole.
std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(gToChild, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return readReply();
}

// --- This process ----------------------------------------------------------------------------

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

// Resets the peak resident size to the current one.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Keys shared by the session's secure store and the libraries' secure store.
pm::test::InMemoryKeyStore gKeys;
// The account session as main makes it; the sign-in page is not opened.
std::unique_ptr<pm::PelmarotAppErrorState> gErrors;
pm::DeviceInfo gDevice;
// Over the settings signIn() points at the bench's folder: made there, after
// the settings it would otherwise hold are gone.
std::unique_ptr<pm::SecurePreferences> gStore;
std::unique_ptr<pm::http::Session> gHttp;
std::unique_ptr<pm::LicensingManager> gSession;

bool signIn() {
    // Replaces the settings file before pointing both URLs at the local backend.
    pm::test::resetSharedSettings(gFolder / "defaults.json");
    // The sign-in page is the web application's: the bench's backend serves both.
    for (const char* key : {pm::BackendSettings::kBackendURL, pm::BackendSettings::kWebApplicationURL})
        pm::test::sharedSettings().set(key, "http://127.0.0.1:" + std::to_string(gPort));
    pm::BackendHooks hooks;
    hooks.openURL = [](const std::string&) { return true; };
    // The session holds references to the store and error state, so it is destroyed before they
    // are replaced.
    gSession.reset();
    gStore = std::make_unique<pm::SecurePreferences>(pm::test::sharedSettings(), gKeys);
    gErrors = std::make_unique<pm::PelmarotAppErrorState>(hooks);
    if (!gHttp) gHttp = std::make_unique<pm::http::Session>();
    gSession = std::make_unique<pm::LicensingManager>(*gStore, *gErrors, gDevice, *gHttp);
    auto& session = *gSession;
    session.login();
    // Activates with a sign-in token issued by the child's backend for the bench account.
    session.activate(ask("token"));
    // The event loop sleeps while it waits, as the application's does
    // (processEvents with a time limit leaves out WaitForMoreEvents: a loop of
    // it spins a core).
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (session.isSignedIn()) loop.quit();
    });
    // Caps the wait at 10 s; the 20 ms poll quits as soon as the session is signed in.
    QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
    poll.start(std::chrono::milliseconds(20));
    // Skips the loop when activation already signed in synchronously.
    if (!session.isSignedIn()) loop.exec();
    return session.isSignedIn();
}

std::unique_ptr<pm::PelmarotMediaLibrary> newLibrary() {
    // As the application makes its library: over the session's secure store
    // and needed recordings of the process.
    static auto* needed = new pm::NeededRecordings();
    static auto* benchStore = new pm::SecurePreferences(pm::test::sharedSettings(), gKeys);
    return std::make_unique<pm::PelmarotMediaLibrary>(
        *gSession, pm::InterruptedUploads(benchStore, needed), needed,
        gFolder / ("Videos-" + std::to_string(++gStoreNumber) + ".sqlite"));
}

// One whole synchronisation; its seconds, or a negative value when it failed.
double timedSync(pm::PelmarotMediaLibrary& library) {
    // Covers a completion that arrives inside sync() itself. A quit before exec would not stop a
    // later exec, so exec is skipped.
    bool done = false;
    QEventLoop loop;
    library.syncDidComplete = [&] {
        done = true;
        loop.quit();
    };
    const auto start = Clock::now();
    library.sync(true);
    if (!done) loop.exec();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t storedCount(pm::PelmarotMediaLibrary& library) {
    // Waits for pending writes so the count includes everything the sync stored.
    library.localStorage()->waitForWrites();
    return library.localStorage()->fetchAll().size();
}

// Upper middle for an even count, e.g. {1,2,3,4} gives 3; empty gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_FirstSync(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> seconds, peaks;
    bool ok = true;
    for (auto _ : state) {
        // Three rounds, each with a fresh seed and an empty library; the reported time is the
        // median of the three.
        for (int round = 0; round < 3; ++round) {
            ask("seed " + std::to_string(n));
            auto library = newLibrary();
            // Lets events queued while making the library run before the memory baseline is taken.
            QCoreApplication::processEvents();
            resetPeak();
            const long before = statusKiB("VmRSS:");
            const double s = timedSync(*library);
            const long peak = statusKiB("VmHWM:");
            ok = ok && storedCount(*library) == static_cast<std::size_t>(n);
            seconds.push_back(s);
            // Peak growth in KiB over the resident size just before the sync.
            peaks.push_back(static_cast<double>(peak - before));
        }
        state.SetIterationTime(median(seconds));
    }
    if (!ok) state.SkipWithError("the store does not hold every video");
    const double kib = median(peaks);
    state.counters["seconds"] = median(seconds);
    state.counters["peak_growth_MiB"] = kib / 1024.0;
    // KiB to bytes per video: 20480 KiB over 10,000 videos is about 2097 bytes.
    state.counters["peak_growth_bytes_per_video"] = kib * 1024.0 / n;
    std::printf(
        "first sync of %d videos into an empty store: %.3f s (median of 3; goal < 2 s at 10,000); peak "
        "memory growth %.1f MiB, %.0f bytes per video\n",
        n, median(seconds), kib / 1024.0, kib * 1024.0 / n);
}
// One iteration with manual time, so the figure shown is the median set by SetIterationTime.
BENCHMARK(BM_FirstSync)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChangedSync(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> seconds;
    bool ok = true;
    for (auto _ : state) {
        ask("seed " + std::to_string(n));
        auto library = newLibrary();
        // The first full sync only fills the store and is not timed into the results.
        ok = timedSync(*library) > 0 && storedCount(*library) == static_cast<std::size_t>(n);
        for (int round = 0; round < 3; ++round) {
            // n/100 = 100 for 10,000 videos: 100 deleted and 100 added, so the count must stay n.
            ask("change " + std::to_string(n / 100));
            seconds.push_back(timedSync(*library));
            ok = ok && storedCount(*library) == static_cast<std::size_t>(n);
        }
        state.SetIterationTime(median(seconds));
    }
    if (!ok) state.SkipWithError("the store does not hold the changed list");
    state.counters["seconds"] = median(seconds);
    std::printf("sync of %d videos after 1 %% changed (%d gone, %d new): %.3f s (median of 3; goal < 0.5 s)\n", n,
                n / 100, n / 100, median(seconds));
}
BENCHMARK(BM_ChangedSync)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ask("seed " + std::to_string(n));
    auto library = newLibrary();
    const bool ok = timedSync(*library) > 0 && storedCount(*library) == static_cast<std::size_t>(n);
    auto list = library->list();
    // showMyVideos is called again after each query, so each search starts from the full list.
    list->showMyVideos();
    struct Query {
        const char* text;
        std::vector<double> ms{};
        std::size_t found = 0;
    };
    // Names read "Réunion d'équipe N"; the queries vary case and accents against them.
    std::vector<Query> queries{{"equipe 1234"}, {"RÉUNION"}, {"100%_"}, {"équipe 99"}};
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            for (auto& q : queries) {
                const auto start = Clock::now();
                list->search(q.text);
                // Kept from the last round only.
                q.found = list->sectionInfo()->numberOfObjects;
                q.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                list->showMyVideos();
            }
        }
        double worst = 0;
        for (auto& q : queries) worst = std::max(worst, median(q.ms));
        // The slowest query's median, in seconds.
        state.SetIterationTime(worst / 1000.0);
    }
    if (!ok) state.SkipWithError("the sync failed");
    for (auto& q : queries) {
        std::printf("search \"%s\" over %d rows: %.2f ms (median of 5; goal < 20 ms), %zu found\n", q.text, n,
                    median(q.ms), q.found);
        // Counters are named ms_0 to ms_3 by each query's position in the vector.
        state.counters[std::string("ms_") + std::to_string(&q - &queries[0])] = median(q.ms);
    }
}
BENCHMARK(BM_Search)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/pelmarot-cloud-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    gFolder = pattern;
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    // Forked before any Qt object exists in this process.
    const pid_t child = fork();
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        serve(down[0], up[1]);
    }
    // Closing the unused ends lets either side see end of file when the other goes.
    close(down[0]);
    close(up[1]);
    gToChild = down[1];
    gFromChild = up[0];
    // Blocks until the child writes its port or exits.
    gPort = std::atoi(readReply().c_str());  // the child's first line
    int rc = 1;
    {
        // Scoped so the application is destroyed before the pipe is closed and the child stopped.
        QCoreApplication app(argc, argv);
        if (gPort > 0 && signIn()) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        } else {
            std::fprintf(stderr, "the local backend did not start or the sign-in failed\n");
        }
    }
    // Closing the command pipe ends the child's read loop; SIGTERM and waitpid then stop and reap
    // it.
    close(gToChild);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    fs::remove_all(gFolder, ec);
    return rc;
}
