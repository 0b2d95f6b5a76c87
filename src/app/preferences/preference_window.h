#pragma once
// The preference window: one window with a toolbar of panes (the account
// pane, then the contact pane), shown at a pane chosen by identifier. The
// action executor owns it: it is made on first use and kept.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/action_executor.h"

class QStackedWidget;
class QToolBar;
class QAction;

namespace pm {

class DeviceInfo;
class FileLogger;
class LicensingManager;
class LocalBackendKeeper;
class Queue;
class TimerFactory;
class UserPreference;
class WindowStack;

// What the application's panes show and act on, handed by the object graph.
struct PreferenceServices {
    LicensingManager* account = nullptr;         // the account shown (none: nobody's)
    const DeviceInfo* device = nullptr;          // the computer's name
    PelmarotActionExecutor* executor = nullptr;  // the sign-out
    FileLogger* logger = nullptr;                // the newest log, sent with a question
    WindowStack* windows = nullptr;              // our windows' stack, for the panes' alerts
    UserPreference* settings = nullptr;          // the export folder (required by the account pane)
    const LocalBackendKeeper* localBackend = nullptr;  // where messages are kept (required by the contact pane)
    TimerFactory* timers = nullptr;                    // the contact pane's progress overlay (required)
    Queue* workers = nullptr;                          // the contact pane's log copy, off the main thread (required)
};

// The pane identifiers the application knows. Only "account" and
// "Contact Us" belong to panes of the window.
namespace PreferencePaneIdentifier {
const std::string& account();
const std::string& schedule();
const std::string& integration();
const std::string& lockscreen();
const std::string& contactUs();
}  // namespace PreferencePaneIdentifier

// The pane to show: with a requested identifier the first pane carrying it,
// and the first pane when none does; without one the pane shown last, else
// the first. -1 when there are no panes.
int selectPreferencePane(const std::vector<std::string>& identifiers, const std::optional<std::string>& requested,
                         std::optional<int> lastShown);

// A pane of the window: its identifier, title and toolbar image, its view,
// and the steps the window runs as the pane comes and goes.
class PreferencePane {
public:
    virtual ~PreferencePane() = default;
    virtual std::string paneIdentifier() const = 0;
    virtual QString paneTitle() const = 0;
    virtual QString toolbarImageName() const = 0;
    virtual QWidget* paneView() = 0;
    virtual void viewWillAppear() {}
    virtual void viewWillDisappear() {}
};

class PreferenceWindowController : public QWidget {
    Q_OBJECT
public:
    // The panes' views become children of the window.
    explicit PreferenceWindowController(std::vector<PreferencePane*> panes, QWidget* parent = nullptr);
    ~PreferenceWindowController() override;

    // Selects the pane (see selectPreferencePane), shows the window and
    // brings it to the front.
    void showPane(const std::optional<std::string>& identifier);
    // Switches to a pane by its place (the toolbar's items call it).
    void selectPane(int index);

    int selectedIndex() const { return selected_; }
    PreferencePane* selectedPane() const;
    const std::vector<PreferencePane*>& panes() const { return panes_; }
    QToolBar* toolbar() const { return toolbar_; }
    // The toolbar item of a pane.
    QAction* toolbarItem(int index) const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::vector<PreferencePane*> panes_;
    std::vector<QAction*> items_;
    QToolBar* toolbar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    int selected_ = -1;
    std::optional<int> lastShown_;
    bool appeared_ = false;  // the selected pane's appear step ran and its disappear step did not
};

// The executor's side: makes the window on first use (with the factory it
// was given; without one nothing is shown) and keeps it for the life of the
// process.
class PreferenceWindowPresenter final : public PreferencesPresenter {
public:
    using Factory = std::function<std::unique_ptr<PreferenceWindowController>()>;
    explicit PreferenceWindowPresenter(Factory factory = nullptr);
    ~PreferenceWindowPresenter() override;
    void show(const std::optional<std::string>& paneIdentifier) override;
    // The window, once made.
    PreferenceWindowController* window() const { return state_->window.get(); }

private:
    // Held apart so that the program's end can take the window down while
    // the application object still exists.
    struct State {
        std::unique_ptr<PreferenceWindowController> window;
    };
    Factory factory_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The window with the application's two panes over `services`.
std::unique_ptr<PreferenceWindowController> makeApplicationPreferenceWindow(const PreferenceServices& services);

}  // namespace pm
