#pragma once
// Connections between the recording manager and the other services, made
// once in main before launching. Every service comes in as an argument, the
// recording manager and the account session as themselves (both outlive
// what they are handed to).
#include <functional>
#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "app/preferences/preference_window.h"
#include "platform/defaults.h"

namespace pm {

class AccountSession;
class AccountState;
class Clock;
class DevicePicker;
class FileSweeper;
class NeededRecordings;
class NotificationCenter;
class PelmarotActionExecutor;
class RecordManager;
class RecordingControl;
class SecurePreferences;
class TimerFactory;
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

}  // namespace pm
