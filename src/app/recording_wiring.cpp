/*
 * Builds the environments that connect the recording manager to the rest of the application, and
 * puts callbacks into the sweeper, the application delegate's environment and the action
 * executor's environment. RecorderServices makes the screen overlay, the capture sessions, the
 * engines' environment and then the recording manager. The manager's recorder factory copies that
 * engines' environment. DeviceServices makes the device backend first, then the gatekeeper, the
 * picker and the level observer over it. Most callbacks capture services by reference, so each
 * service must outlive whatever it was handed to.
 */
#include "app/recording_wiring.h"

#include <filesystem>

#include "app/action_executor.h"
#include "app/local_backend_keeper.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/secure_preferences.h"
#include "library/network_reachability.h"
#include "platform/dispatch.h"
#include "platform/window_system.h"
#include "recording/default_recorder.h"
#include "recording/devices/av_capture_manager.h"
#include "recording/devices/device_change_monitor.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/device_state_change_listener.h"
#include "recording/record_manager.h"
#include "recording/screen_watch_dog.h"
#include "support/file_sweeper.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "support/util.h"
#include "uikit/localized.h"

namespace pm {
namespace {

// What every recording engine is made with.
CorvaneEnvironment applicationEngines(CaptureSessionFactory& sessions, TimerFactory& timers, UserDefaults& defaults,
                                      PelmarotCorvanePool& pool) {
    // Only pointers to the passed services are stored, so the sessions, timers, defaults and pool
    // must outlive every engine made from this environment; engine callbacks are queued on the
    // main queue.
    CorvaneEnvironment engines;
    engines.sessions = &sessions;
    engines.timers = &timers;
    engines.callbackQueue = &mainQueue();
    engines.relaunch = [] { Util::relaunchApp(); };
    engines.beginActivity = beginProcessActivity;
    engines.defaults = &defaults;
    engines.deviceWithUniqueID = audioDeviceWithUniqueID;
    engines.pool = &pool;
    return engines;
}

}  // namespace

RecordManagerEnvironment applicationRecordingEnvironment(const AccountState& account, DevicePicker& picker,
                                                         const CorvaneEnvironment& engines, Clock& clock,
                                                         TimerFactory& timers) {
    RecordManagerEnvironment env;
    env.clock = &clock;
    env.timers = &timers;
    // The system's sleep and wake, through logind.
    env.sleepMonitor = makeLogindSleepMonitor();
    // The lambda holds its own copy of `engines`, taken here, so each recorder is built from that
    // copy; its pointers still lead to the same sessions, timers, defaults and pool.
    env.makeRecorder = [engines] { return std::make_shared<DefaultRecorder>(engines); };
    // The settings the engines count their relaunches in: the user's.
    env.defaults = engines.defaults;
    // The account and the microphone are read on the manager's queue, which
    // both allow; the texts are asked for on the main thread (quit approval).
    env.account = heldAccountState(account);
    // The picker is captured by reference and asked again on each call, so it must outlive the
    // manager.
    env.microphoneID = [&picker] { return picker.micID(); };
    // Each key goes through QString for the lookup and comes back as a std::string.
    env.localizedString = [](const std::string& key) { return localized(QString::fromStdString(key)).toStdString(); };
    return env;
}

void wireRecordingServices(FileSweeper& sweeper) {
    // The lister calls the static RecordManager::allRecordedVideos and passes `includeIncomplete`
    // on, so it needs no manager instance.
    sweeper.setClipLister<VideoClipPtr>(
        [](bool includeIncomplete) { return RecordManager::allRecordedVideos(includeIncomplete); });
}

void startRecordingsSweeper(FileSweeper& sweeper, RecordManager& manager, NeededRecordings& needed) {
    // shared_from_this requires the manager to be owned by a shared_ptr already. Only a weak
    // pointer is captured, so the sweeper does not keep the manager alive.
    std::weak_ptr<RecordManager> weak = manager.shared_from_this();
    // Asked on the sweeper's queue: the manager's state and clip are read
    // from any thread.
    sweeper.setRecordingInUse([weak](const std::filesystem::path& movie) {
        auto m = weak.lock();
        // A manager that is gone or idle records nothing, so no movie counts as in use.
        if (!m || m->state() == RecordManager::State::Idle) return false;
        const auto clip = m->currentRecordVideo();
        // std::filesystem::path equality compares the text of the paths, so two spellings of the
        // same file do not match.
        return clip && clip->localPath() == movie;
    });
    // `needed` is captured by reference and asked on each sweep.
    sweeper.setRecordingNeeded([&needed](const std::filesystem::path& movie) { return needed.contains(movie); });
    // Started only after both callbacks are set, so the first sweep already uses them.
    sweeper.start();
}

void useRecordManager(AppDelegate::Environment& env, RecordManager& manager, NotificationCenter& center,
                      const UserDefaults& defaults, TimerFactory& timers) {
    env.recording = &manager;
    // This runs later, when the delegate calls it; everything it captures is a reference, so those
    // objects must outlive the delegate's environment.
    env.wireRecorder = [&manager, &center, &defaults, &timers](std::weak_ptr<AppDelegate> delegate) {
        auto& current = manager;
        // Recordings an earlier run left unfinished are offered again.
        current.recoverInterruptedRecordings();
        // If the delegate has already ended, lock() yields null and the manager gets an empty
        // delegate.
        current.setDelegate(std::weak_ptr<RecorderDelegate>(delegate.lock()));
        DeviceStateChangeListenerEnvironment listenerEnv;
        listenerEnv.center = &center;
        listenerEnv.defaults = &defaults;
        listenerEnv.timers = &timers;
        // The manager keeps its listener: the listener reads it without
        // keeping it, or neither would ever end.
        listenerEnv.managerState = [weak = current.weak_from_this()] {
            const auto m = weak.lock();
            return m ? m->state() : RecordManager::State::Idle;
        };
        auto listener = DeviceStateChangeListener::make(std::move(listenerEnv));
        // The listener is handed to the manager first; only then is the manager, as a shared
        // pointer, given to the listener as its record initiator.
        current.setDeviceChangeListener(listener);
        listener->setRecordInitiator(current.shared_from_this());
    };
}

void wireExecutor(PelmarotActionExecutor& executor, RecordingControl& recording, AccountSession& account,
                  FileSweeper& sweeper, SecurePreferences& store, PreferenceServices preferences) {
    // The preference window is made when first shown: what its panes need is
    // asked for now, at the start.
    if (!preferences.settings)
        fatalError("The preference window was wired without the user's settings: PreferenceServices::settings");
    // Each missing service stops the program here at wiring time, not later when the window is
    // first opened.
    if (!preferences.localBackend)
        fatalError(
            "The preference window was wired without the local backend's keeper: PreferenceServices::localBackend");
    if (!preferences.timers)
        fatalError("The preference window was wired without the timers: PreferenceServices::timers");
    if (!preferences.workers)
        fatalError("The preference window was wired without the worker queue: PreferenceServices::workers");
    auto& env = executor.environment();
    // Set before the copy below, so the window made later holds this executor.
    preferences.executor = &executor;
    // The lambda captures `preferences` by value, so the window is made from these services
    // whenever the presenter first needs it.
    env.preferences = std::make_shared<PreferenceWindowPresenter>(
        [preferences] { return makeApplicationPreferenceWindow(preferences); });
    env.recording = &recording;
    env.session = &account;
    // `done` is moved into the sweeper's background deletion unchanged.
    env.deleteRecordings = [&sweeper](std::function<void()> done) { sweeper.deleteAllInBackground(std::move(done)); };
    // Stores an empty optional under the exported-videos count key.
    env.removeExportedCount = [&store] {
        store.set(std::optional<std::string>(),
                  SecurePreferences::keyName(SecurePreferences::Keys::numberOfVideosExported));
    };
}

void installExecutorHooks(PelmarotActionExecutor& executor, AccountSession& account,
                          std::weak_ptr<AppDelegate> delegate) {
    auto& env = executor.environment();
    // Does nothing once the delegate has ended.
    env.terminate = [delegate] {
        if (auto d = delegate.lock()) d->terminate();
    };
    // Every sign-in reaches the delegate, also one already signed in at launch.
    account.setListener(std::weak_ptr<LicensingManagerListener>(delegate.lock()));
}

bool networkReachable() { return networkCountsAsReachable(); }

// Members are built in their declaration order. Each one after `backend` uses members made before
// it: the gatekeeper reads *backend, the permission window reads the gatekeeper, and the level
// observer reads the picker. Reordering the declarations would make them use members that do not
// exist yet.
DeviceServices::DeviceServices(Queue& workers, UserDefaults& defaults, TimerFactory& timers, NotificationCenter& center)
    : backend(devices::makeSystemDeviceBackend(workers)),
      gatekeeperInstance(Gatekeeper::make(Gatekeeper::defaultEnvironment(*backend, defaults))),
      gatekeeper(*gatekeeperInstance),
      permissionWindow(std::make_shared<PermissionWindowPresenter>(
          PermissionWindowPresenter::windowsAsking(gatekeeper, timers, center), center)),
      picker(std::make_shared<AVCaptureManager>(*backend), defaults),
      micLevelObserver(MicStrengthObserver::make(picker, *backend)),
      micLevel(*micLevelObserver) {}

// The pool is default-constructed between the sessions and the engines' environment, which stores
// pointers to both. The manager is made last, from that environment, so it is destroyed first.
RecorderServices::RecorderServices(WindowSystem& windows, UserDefaults& defaults, Clock& clock, TimerFactory& timers,
                                   const AccountState& account, DevicePicker& picker)
    : screenOverlay(std::make_shared<ScreenOverlay>()),
      captureSessions(makeFfmpegCaptureSessions({screenOverlay, windows.inputWatch()})),
      engines(applicationEngines(*captureSessions, timers, defaults, enginePool)),
      recordManagerInstance(
          RecordManager::make(applicationRecordingEnvironment(account, picker, engines, clock, timers))),
      recordManager(*recordManagerInstance) {}

std::shared_ptr<DeviceChangeMonitor> makeDeviceChangeMonitor(DeviceServices& devices, NotificationCenter& center) {
    auto& picker = devices.picker;
    DeviceChangeMonitorEnvironment env;
    // The monitor gets a raw, non-owning pointer to the backend and the picker, so `devices` must
    // outlive it.
    env.backend = devices.backend.get();
    env.devices = &picker;
    env.center = &center;
    return DeviceChangeMonitor::make(std::move(env));
}

}  // namespace pm
