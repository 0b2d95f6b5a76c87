// "My videos" over a large library: the time to open the window over 2,000
// videos (the list read, the grid laid out and painted), and the time to
// scroll from the top to the bottom a screenful at a time, each screenful
// painted (its cells read from the store and their pictures asked for).
// Goal: the window opens in under 0.5 s and a screenful scrolls in under
// 16 ms (a frame), so scrolling keeps up with the display.
//
// The window is drawn on $DISPLAY when set, else off screen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QScrollBar>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend_client/secure_preferences.h"
#include "library/browser/media_browser_view_model.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/media_library.h"
#include "platform/clock.h"
#include "platform/keychain/keychain.h"
#include "share/interrupted_uploads.h"
#include "signed_out_account.h"
#include "support/file_sweeper.h"

namespace {

constexpr int kVideos = 2000;

std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / ("pelmarot-my-videos-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The bench's own settings, as main reads the user's once.
pm::UserDefaults& benchSettings() {
    static auto* settings = new pm::UserDefaults(benchFolder() / "defaults.json");
    return *settings;
}

struct Library {
    std::filesystem::path folder = benchFolder();
    pm::bench::SignedOutAccount account{benchSettings()};
    std::unique_ptr<pm::PelmarotMediaLibrary> library;
    Library() {
        static auto* needed = new pm::NeededRecordings();
        static auto* keys = pm::makeSecretServiceKeyStore().release();  // the desktop's, as main makes it
        static auto* benchStore = new pm::SecurePreferences(benchSettings(), *keys);
        library = std::make_unique<pm::PelmarotMediaLibrary>(account, pm::InterruptedUploads(benchStore, needed),
                                                             needed, folder / "Videos.sqlite");
        std::vector<pm::MediaFields> records;
        for (int i = 0; i < kVideos; ++i) {
            pm::MediaFields f;
            f.videoId = "video" + std::to_string(i);
            f.name = "Screen recording " + std::to_string(i);
            char date[40];
            std::snprintf(date, sizeof date, "2026-%02d-%02dT10:%02d:00.000+0000", 1 + i % 12, 1 + i % 28, i % 60);
            f.createdAt = date;
            f.status = "uploaded";
            f.duration = static_cast<float>(30 + i % 300);
            // Pictures of a server that does not answer: asked for, never shown.
            f.smallThumbnail = "https://127.0.0.1:9/thumbnails/" + std::to_string(i) + "/small.jpg";
            records.push_back(std::move(f));
        }
        library->localStorage()->insert(std::move(records));
        library->localStorage()->waitForWrites();
    }
    ~Library() {
        library.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Library& library() {
    static Library* l = new Library();
    return *l;
}

struct Browser {
    std::shared_ptr<pm::MediaBrowserViewModel> model;
    std::unique_ptr<pm::MediaBrowserWindow> window;
    pm::MediaBrowserViewController* grid = nullptr;
    Browser() {
        pm::MediaBrowserViewModel::Environment env;
        env.library = library().library.get();
        struct SignedOut final : pm::AccountState {
            bool isSignedIn() const override { return false; }
        };
        env.account = std::make_shared<SignedOut>();
        env.timers = &pm::systemTimers();  // the program's, as main hands them
        model = pm::MediaBrowserViewModel::make(std::move(env));
        window = std::make_unique<pm::MediaBrowserWindow>();
        pm::MediaBrowserActions actions;
        actions.confirmDelete = [](const QString&, const QString&) { return false; };  // nothing is deleted here
        actions.openStatusMenu = [] {};                                                // no popover here
        grid = new pm::MediaBrowserViewController(model, actions, library().account.httpSession(), pm::globalQueue(),
                                                  window->container());
        window->container()->layout()->addWidget(grid);
        grid->setToolbar(window->toolbar());
        window->willShow = [this] { grid->viewWillAppear(); };
        window->didHide = [this] { grid->viewWillDisappear(); };
    }
    ~Browser() {
        window->hide();
        window.reset();
        library().library->list()->setDelegate(nullptr);
    }
};

void BM_OpenMyVideosOver2000(benchmark::State& state) {
    library();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        Browser browser;
        browser.window->resize(pm::MediaBrowserWindow::gridWidth(4), 1000);
        browser.window->show();
        browser.window->repaint();
        QCoreApplication::processEvents();
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
        if (browser.grid->gridModel()->rowCount() != kVideos) state.SkipWithError("the grid does not list every video");
    }
    state.counters["videos"] = kVideos;
    state.counters["goal_ms"] = 500;
}
BENCHMARK(BM_OpenMyVideosOver2000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ScrollMyVideosAScreenfulAtATime(benchmark::State& state) {
    library();
    Browser browser;
    browser.window->show();
    // A large screen's window: four columns, about three rows in view.
    browser.window->setMinimumSize(0, 0);
    browser.window->resize(pm::MediaBrowserWindow::gridWidth(4), 1000);
    QCoreApplication::processEvents();
    auto* view = browser.grid->thumbnailView();
    auto* bar = view->verticalScrollBar();
    long screenfuls = 0;
    for (auto _ : state) {
        bar->setValue(0);
        QCoreApplication::processEvents();
        QElapsedTimer t;
        t.start();
        long steps = 0;
        while (bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + view->viewport()->height());
            view->viewport()->repaint();
            ++steps;
        }
        state.SetIterationTime(t.nsecsElapsed() / 1e9 / std::max(1L, steps));
        screenfuls = steps;
    }
    state.counters["screenfuls"] = static_cast<double>(screenfuls);
    state.counters["goal_ms"] = 16;
}
BENCHMARK(BM_ScrollMyVideosAScreenfulAtATime)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::ifstream load("/proc/loadavg");
    std::string loadavg;
    std::getline(load, loadavg);
    std::printf("load: %s\n", loadavg.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
