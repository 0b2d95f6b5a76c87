// The program's save as one run of the program does it, without a screen:
// the media library with its export queue and save jobs, the "My videos"
// window model over a window that writes down what it is asked to show, a
// keyring and a clipboard kept in files. The stopped-save test runs it twice:
// once to save a clip (and stops it somewhere on the way, with SIGTERM or
// SIGKILL), then as the next start, which goes on with what the first run
// left and writes down what came of it.
//
// Argument: a JSON file that says what to do:
//   folder        the run's own folder (settings, keyring, library store, log)
//   backend       the backend's address
//   exportFolder  the export folder
//   mode          "save" or "start"
//   signInToken   (save) the sign-in token the run signs in with
//   name          (save) the clip's name
//   recordings    (save) [{"path", "start", "length"}], the recordings saved
//   range         (save) the stretch rendered; absent: the first recording as it is
//   stopAfterClipboard  (save) "TERM" or "KILL": the run sends itself that
//                 signal as soon as the share link is on the clipboard
// The "start" run writes <folder>/result.json when everything is done.
#include <QCoreApplication>
#include <QTimer>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "library/browser/media_browser_window_model.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/keychain/keychain.h"
#include "platform/shared_teardown.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/destinations/backend/cloud_share.h"
#include "share/export_queue.h"
#include "share/interrupted_uploads.h"
#include "share/share_destination.h"
#include "share/share_services.h"
#include "support/export_location.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A keyring kept in a file, so that the next run finds what this one stored.
class FileKeyStore final : public pm::KeyStore {
public:
    explicit FileKeyStore(fs::path file) : file_(std::move(file)) {
        std::ifstream in(file_);
        const json stored = json::parse(in, nullptr, false);
        if (stored.is_object())
            for (auto it = stored.begin(); it != stored.end(); ++it)
                if (it.value().is_string()) items_[it.key()] = it.value().get<std::string>();
    }
    pm::KeyStoreLookup password(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(service + "\n" + account);
        if (it == items_.end()) return {pm::KeyStoreStatus::NotFound, {}, {}};
        return {pm::KeyStoreStatus::Ok, it->second, {}};
    }
    pm::KeyStoreStatus setPassword(const std::string& service, const std::string& account,
                                   const std::string& value) override {
        std::lock_guard lock(mutex_);
        items_[service + "\n" + account] = value;
        return save();
    }
    pm::KeyStoreStatus deletePassword(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (!items_.erase(service + "\n" + account)) return pm::KeyStoreStatus::NotFound;
        return save();
    }

private:
    pm::KeyStoreStatus save() {
        return pm::writeFileAtomically(file_, json(items_).dump()) ? pm::KeyStoreStatus::Ok
                                                                   : pm::KeyStoreStatus::Unavailable;
    }
    fs::path file_;
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

// The clipboard: what is put on it, and the signal the run stops with once
// the link is there.
class ProbePasteboard final : public pm::Pasteboard {
public:
    std::vector<std::string> texts;
    int stopSignal = 0;
    void clearContents() override {}
    void setString(const std::string& text) override {
        texts.push_back(text);
        if (stopSignal) std::raise(stopSignal);
    }
};

// The "My videos" window: writes down what it is asked to show. A failed
// save's alert is never answered (the user has not looked yet).
class ProbeWindow final : public pm::MediaBrowserWindowModelToWindow {
public:
    std::vector<std::string> failures, links, lost;
    void bringForward() override {}
    void askToRetryUpload(const std::string&, const std::string& message, std::function<void(bool)>) override {
        failures.push_back(message);
    }
    void showSavedNotification(const fs::path&) override {}
    void showResumedShare(const std::string& link) override { links.push_back(link); }
    void tellLostSave(const std::string&, const std::string& message) override { lost.push_back(message); }
};

std::atomic<bool> gTerminated{false};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream ordersFile(argv[1]);
    const json orders = json::parse(ordersFile, nullptr, false);
    if (!orders.is_object()) return 2;
    const fs::path folder = orders.value("folder", "");
    const std::string mode = orders.value("mode", "");

    auto log = spdlog::basic_logger_mt("probe", (folder / "probe.log").string());
    log->set_level(spdlog::level::debug);
    log->flush_on(spdlog::level::debug);
    spdlog::set_default_logger(log);

    FileKeyStore keys(folder / "keyring.json");
    // As the program ends at a logout or shutdown: the event loop ends.
    std::signal(SIGTERM, [](int) { gTerminated = true; });

    QCoreApplication app(argc, argv);
    // The settings of the account session: where its backend is.
    pm::UserDefaults accountSettings(folder / "defaults.json");
    accountSettings.set(pm::BackendSettings::kBackendURL, orders.value("backend", ""));
    accountSettings.set(pm::BackendSettings::kWebApplicationURL, orders.value("backend", ""));
    // The settings main hands the saves, in the probe's folder.
    pm::UserDefaults settings(folder / "saves-defaults.json");
    pm::ExportLocation::store(settings, orders.value("exportFolder", ""));
    // The account session as main makes it (no shell: its hooks are unset).
    const pm::BackendHooks hooks;
    pm::PelmarotAppErrorState errors(hooks);
    const pm::DeviceInfo device = pm::DeviceInfo::current(hooks);
    pm::SecurePreferences store(accountSettings, keys);
    pm::http::Session http;
    pm::LicensingManager account(store, errors, device, http);
    pm::PelmarotCloudShare::defaultRetryPolicy().scale = 0.01;
    pm::PelmarotClipSave::firstStepDelaySeconds() = 0.01;

    auto pasteboard = std::make_shared<ProbePasteboard>();
    const std::string stop = orders.value("stopAfterClipboard", "");
    pasteboard->stopSignal = stop == "KILL" ? SIGKILL : stop == "TERM" ? SIGTERM : 0;

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [] {
        if (gTerminated) QCoreApplication::quit();
    });
    watch.start(10);

    // As the program has it: one library for the run, never taken down, and
    // held to the end (a static, not this function's local, which ends
    // before the process does and leaves the library to the leak check).
    // The unfinished saves and the share destinations' accounts keep their
    // secrets in the probe's own keyring, as the program's do in the desktop's.
    const pm::InterruptedUploads unfinishedSaves(&store, &pm::test::neededRecordings());
    pm::ShareAccounts shareAccounts(keys, settings);
    static auto* library =
        new pm::PelmarotMediaLibrary(account, unfinishedSaves, &pm::test::neededRecordings(), folder / "Videos.sqlite");
    auto queue = library->exportQueue();
    pm::PelmarotEventLogger logger(device, account, store);
    pm::ClipSaveServices saves;
    saves.account = &account;
    saves.eventLogger = &logger;
    saves.device = &device;
    saves.interruptedUploads = unfinishedSaves;
    saves.shareAccounts = &shareAccounts;
    saves.share = pm::libraryShareServices(pasteboard, pm::globalQueue());
    saves.defaults = &settings;
    saves.workers = &pm::globalQueue();
    queue->setSaveJobs(std::make_shared<pm::ClipSaveJobs>(std::move(saves)));
    auto window = std::make_shared<ProbeWindow>();
    pm::MediaBrowserWindowModel::Environment environment;
    environment.exportFolder = [dir = fs::path(orders.value("exportFolder", ""))] {
        return std::optional<fs::path>(dir);
    };
    environment.settings = &account.settings();
    auto model = pm::MediaBrowserWindowModel::make(queue, environment);
    model->setView(window);
    model->observeExportQueue();

    // Everything the queue has is done or waits for the user.
    auto settled = [queue] {
        if (queue->pendingCount() > 0) return false;
        for (const auto& item : queue->activeExport())
            if (!item->error()) return false;
        return true;
    };

    if (mode == "save") {
        account.login();
        account.activate(orders.value("signInToken", ""));
        QTimer signingIn;
        QObject::connect(&signingIn, &QTimer::timeout, [&] {
            // Signed in and the sign-in kept: a run stopped from here on is
            // still signed in when it starts again.
            if (!account.isSignedIn() || !store.string(account.kPMDeviceTokenKey)) return;
            signingIn.stop();
            std::vector<pm::VideoClipPtr> clips;
            std::int64_t id = 0;
            for (const auto& r : orders["recordings"]) {
                auto clip = pm::VideoClip::make(++id, r["path"].get<std::string>(), pm::ScreenRecordingType::screen,
                                                r["start"].get<double>());
                clip->setLength(r["length"].get<double>());
                clip->setCompleted(true);
                clips.push_back(clip);
            }
            std::optional<pm::ExportRange> range;
            if (orders.contains("range")) {
                const auto& o = orders["range"];
                pm::ExportRange r;
                r.startIndex = o["startIndex"];
                r.endIndex = o["endIndex"];
                r.startTime = o["startTime"];
                r.endTime = o["endTime"];
                r.duration = r.endTime - r.startTime;
                if (o.contains("crop"))
                    r.cropRect = pm::CropRect{o["crop"][0], o["crop"][1], o["crop"][2], o["crop"][3]};
                range = r;
            }
            const std::string name = orders.value("name", "clip.mp4");
            queue->enqueue(clips, range, fs::path(orders.value("exportFolder", "")) / name, pm::kBackendDestination,
                           name, false);
        });
        signingIn.start(10);
        app.exec();
    } else {
        if (account.isSignedIn()) queue->resumeInterruptedUploads();
        bool synced = false;
        QTimer finishing;
        QObject::connect(&finishing, &QTimer::timeout, [&] {
            if (!settled()) return;
            finishing.stop();
            // "My videos" lists the library once it has fetched the cloud's.
            library->syncDidComplete = [&] { library->localStorage()->whenWritten([&] { synced = true; }); };
            library->sync(true);
        });
        finishing.start(20);
        QTimer done;
        QObject::connect(&done, &QTimer::timeout, [&] {
            if (synced) QCoreApplication::quit();
        });
        done.start(20);
        app.exec();
        if (synced) {
            json rows = json::array();
            for (const auto& v : library->localStorage()->fetchAll())
                rows.push_back({{"identifier", v.identifier.value_or("")},
                                {"status", v.statusValue.value_or("")},
                                {"shareId", v.shareIdValue.value_or("")},
                                {"localPath", v.localPathValue.value_or("")}});
            json entries = json::array();
            for (const auto& u : unfinishedSaves.all())
                entries.push_back({{"file", u.file.string()}, {"done", u.done}});
            const json result = {{"rows", rows},
                                 {"links", window->links},
                                 {"lost", window->lost},
                                 {"failures", window->failures},
                                 {"clipboard", pasteboard->texts},
                                 {"entries", entries}};
            pm::writeFileAtomically(folder / "result.json", result.dump(1));
        }
    }
    spdlog::info("[Probe] the run ends");
    pm::tearDownSharedServices();
    return 0;
}
