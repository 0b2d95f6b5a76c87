#pragma once
// The shell's room, wired once in main: the update checks, the application
// delegate with its launch tasks, and the windows of the tray (the popover,
// the desktop controller, the camera window and the drawing canvas).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/backend_wiring.h"
#include "app/recording_wiring.h"
#include "app/root_services.h"

namespace pm {

class AnnotationViewModel;
class CachedTips;
class CameraWindowPresenter;
class CrashReporter;
class DesktopController;
class DesktopViewModel;
class FileLogger;
class PelmarotActionExecutor;
class PelmarotMediaLibrary;
class ShareAccounts;
class SinglePelmarotTask;
class StatusWindow;
class StudioWindowPresenter;
class UpdateTask;

// The update checks, made once: the launch list, the sign-in and the settings
// menu's update entry reach the same task. None while a recording runs.
std::shared_ptr<UpdateTask> makeUpdateTask(const RootServices& root, BackendServices& backend,
                                           const RecordingControl& recording);

// The application delegate: the launch tasks (tips loaded into `tips`, the
// onboarding, the popover opened at launch, the diagnostics of
// `crashReporter` and `logFile`, the heartbeat), the quit approvals of the
// recording manager and `library`'s export queue, and the running copy's
// `singleInstance` with the command line's `arguments`.
std::shared_ptr<AppDelegate> makeAppDelegate(const RootServices& root, BackendServices& backend,
                                             DeviceServices& devices, RecordManager& recordManager,
                                             std::shared_ptr<PelmarotActionExecutor> executor,
                                             std::shared_ptr<UpdateTask> updates, PelmarotMediaLibrary& library,
                                             CachedTips& tips, CrashReporter& crashReporter, FileLogger& logFile,
                                             ShareAccounts& shareAccounts, std::vector<std::string> arguments,
                                             std::shared_ptr<SinglePelmarotTask> singleInstance);

// The tray's windows, ended in the reverse order of their members.
struct TrayWindows {
    std::shared_ptr<StatusWindow> status;
    std::shared_ptr<DesktopViewModel> desktopViewModel;
    std::shared_ptr<DesktopController> desktopController;
    std::shared_ptr<CameraWindowPresenter> camera;
    std::shared_ptr<AnnotationViewModel> annotationViewModel;
};

// The tray's windows, each handed to `delegate`: the status item and popover
// (recording is refused while `studio` shows; "Edit timeline" opens it over
// the last hour), the desktop controller, the camera window and the drawing
// canvas, which lays its drawings into `recorder`'s screen overlay.
TrayWindows makeTrayWindows(const RootServices& root, const std::shared_ptr<AppDelegate>& delegate,
                            std::shared_ptr<StudioWindowPresenter> studio, BackendServices& backend,
                            DeviceServices& devices, RecorderServices& recorder,
                            std::shared_ptr<PelmarotActionExecutor> executor, CachedTips& tips);

}  // namespace pm
