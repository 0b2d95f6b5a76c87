#pragma once
// What main makes first, before any room of the program is wired, and hands
// to each room's wiring (app/*_wiring.h): the user's settings, the program's
// notification centre, the system's clock, timers and workers, our windows'
// stack on the chosen window system, the desktop's shell and its modal alert.
// Every member outlives the rooms wired with it.
#include <memory>

namespace pm {

class AlertPresenter;
class Clock;
class DesktopShell;
class LocalBackendKeeper;
class NotificationCenter;
class Queue;
class TimerFactory;
class UserDefaults;
class UserPreference;
class WindowStack;
class WindowSystem;

struct RootServices {
    UserDefaults& defaults;
    // The shell's reads and writes of the settings, which post their changes
    // in `center`.
    UserPreference& preferences;
    NotificationCenter& center;
    Clock& clock;
    TimerFactory& timers;
    // The worker threads of one-off jobs in the background.
    Queue& workers;
    WindowSystem& windows;
    WindowStack& windowStack;
    // The desktop's shell, whose pages of the user's own service open once
    // that service answers.
    DesktopShell& shell;
    // The local backend the settings point at.
    LocalBackendKeeper& localBackend;
    std::shared_ptr<AlertPresenter> alerts;
};

}  // namespace pm
