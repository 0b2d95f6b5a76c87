#pragma once
// Connections between the recording manager and the other services, made
// once in main before launching. Every service comes in as an argument, the
// recording manager and the account session as themselves (both outlive
// what they are handed to).
#include <functional>
#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "app/permissions/gatekeeper.h"
#include "app/permissions/permission_window.h"
#include "app/preferences/preference_window.h"
#include "media/capture/capture_session.h"
#include "media/capture/screen_overlay.h"
#include "platform/defaults.h"
#include "platform/devices/capture_devices.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/mic_strength_observer.h"
#include "recording/engine/pelmarot_corvane.h"

namespace pm {

class AccountSession;
class AccountState;
class Clock;
class DeviceChangeMonitor;
class DevicePicker;
class FileSweeper;
class NeededRecordings;
class NotificationCenter;
class PelmarotActionExecutor;
class RecordManager;
class RecordingControl;
class SecurePreferences;
class TimerFactory;
class WindowSystem;
struct CorvaneEnvironment;
struct RecordManagerEnvironment;

// What the recording manager asks of the running application: whether a user
// is signed in, the chosen microphone, the user's texts for its keys, and its
// recorder, whose engines are made with `engines`; the program's clock and
// timers; the system's sleep and wake.
RecordManagerEnvironment applicationRecordingEnvironment(const AccountState& account, DevicePicker& picker,
                                                         const CorvaneEnvironment& engines, Clock& clock,
                                                         TimerFactory& timers);

// The sweeper lists the recording manager's recordings.
void wireRecordingServices(FileSweeper& sweeper);
// Starts the periodic sweep of the recordings folder (a sweep at once, then
// every five minutes), which never removes the movie being recorded nor,
// past its age or the size limit, one of `needed` (which outlives the sweep).
// At launch, on the main thread.
void startRecordingsSweeper(FileSweeper& sweeper, RecordManager& manager, NeededRecordings& needed);
// The recording manager as the application delegate uses it: the quit
// without approval, the quit approval, the studio's time window, the resumed
// recording, and the delegate and device listener (which hears the device
// notifications of `center` and reads the microphone switch in `defaults`) it
// sets at launch.
void useRecordManager(AppDelegate::Environment& env, RecordManager& manager, NotificationCenter& center,
                      const UserDefaults& defaults, TimerFactory& timers);
// The executor's recording, pause, sign-in and sign-out stages over the
// services, and its preference window with the panes over `preferences` (whose
// sign-out is the executor's).
void wireExecutor(PelmarotActionExecutor& executor, RecordingControl& recording, AccountSession& account,
                  FileSweeper& sweeper, SecurePreferences& store, PreferenceServices preferences);
// The action executor's terminate and sign-in reach the application delegate,
// which listens to the account (the account's sign-in starts the local
// backend first when it is down).
void installExecutorHooks(PelmarotActionExecutor& executor, AccountSession& account,
                          std::weak_ptr<AppDelegate> delegate);
// General network reachability, by the media library's rule: without a
// network information backend the network counts as reachable.
bool networkReachable();
std::string backendBaseURLForUpdates(const UserDefaults& settings);

// This computer's cameras and microphones as recording uses them, made once
// by main on `workers` and ended in the reverse order: the system's devices
// (with the sound server's connection), the permissions recording needs
// (asked by the popover, the camera window, the tips and the permission
// window, made when permissions are missing at launch or when the popover asks
// for it), the device picker, read by the recording manager, and the popover's
// and desktop controller's microphone level meter.
struct DeviceServices {
    DeviceServices(Queue& workers, UserDefaults& defaults, TimerFactory& timers, NotificationCenter& center);

    const std::unique_ptr<devices::DeviceBackend> backend;
    const std::shared_ptr<Gatekeeper> gatekeeperInstance;
    Gatekeeper& gatekeeper;
    const std::shared_ptr<PermissionWindowPresenter> permissionWindow;
    DevicePicker picker;
    const std::shared_ptr<MicStrengthObserver> micLevelObserver;
    MicStrengthObserver& micLevel;
};

// The recording manager with what its engines are made with, made once by
// main and ended in the reverse order: the program's drawings over the screen
// (the canvas publishes them, the capture lays them into the portal's
// pictures), the capture sessions, whose click rings come from `windows`'
// input watch, and the pool that keeps the engines alive and counts their
// rebuilds; the engines' environment adds the system's timers and main queue,
// the relaunch of the program, the user's defaults (where the relaunches in a
// row are counted) and the microphone lookup. The manager ends first, then
// the engines, then the sessions.
struct RecorderServices {
    RecorderServices(WindowSystem& windows, UserDefaults& defaults, Clock& clock, TimerFactory& timers,
                     const AccountState& account, DevicePicker& picker);

    const std::shared_ptr<ScreenOverlay> screenOverlay;
    const std::unique_ptr<CaptureSessionFactory> captureSessions;
    PelmarotCorvanePool enginePool;
    CorvaneEnvironment engines;
    const std::shared_ptr<RecordManager> recordManagerInstance;
    // The recording manager, handed to the services wired after it.
    RecordManager& recordManager;
};

// Microphones and cameras of `devices` coming and going: a change of the
// chosen one is posted in `center` (not started).
std::shared_ptr<DeviceChangeMonitor> makeDeviceChangeMonitor(DeviceServices& devices, NotificationCenter& center);

}  // namespace pm
