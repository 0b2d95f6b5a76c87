#pragma once
// The tray icon and the popover that opens under it: the record button, the
// camera and microphone pickers, the level meter, the settings menu, the
// signed-in / signed-out / permissions content and the tips area.
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/status/status_view_model.h"

class QVBoxLayout;
class QLabel;
class QPushButton;

namespace pm {

class AudioSensorView;
class CustomButton;
class CustomDropdown;
class EventListener;
class TipsViewController;
class UserPreference;
class WindowStack;
class WindowSystem;
class WindowSystemWatch;

// Whether the popover is on screen (held weakly by other screens).
class StatusViewState {
public:
    virtual ~StatusViewState() = default;
    virtual bool isShown() const = 0;
};

// How the content opens and closes its popover.
class StatusMenuWindow : public StatusViewState {
public:
    virtual void show() = 0;
    virtual void close(QObject* sender) = 0;
    // What the content shows changed its height (a notice came or went, the
    // content view changed): a shown window takes the new size.
    virtual void contentSizeChanged() {}
};

// The popover's content and its implementation of the view protocol.
class PopoverContentViewController : public QWidget {
    Q_OBJECT
public:
    // Its device menus and alerts take their levels in `stack`, our windows'
    // stack; its switches show the camera and microphone settings of
    // `preferences`, and its permission entry asks for the permission window
    // in `center` (all outlive it).
    PopoverContentViewController(WindowStack& stack, const UserPreference& preferences, NotificationCenter& center,
                                 QWidget* parent = nullptr);
    ~PopoverContentViewController() override;

    StatusMenuWindow* statusMenuWindow = nullptr;
    // The tray icon whose image follows the recording state.
    QPointer<QSystemTrayIcon> statusItem;
    // Opens the web application (signed in with a token, or its base
    // address); none: the entry does nothing.
    std::function<void()> openWebApp;
    // Shows the start-record error (the modal alert by default).
    std::function<void()> presentStartRecordError;
    // Tells why the screen cannot be recorded when Record is pressed (the
    // modal alert by default).
    std::function<void(const QString&)> presentCaptureProblem;
    // Asks whether "Resume recording" may close the editor (the modal alert
    // by default, where Return cancels); true: it may.
    std::function<bool()> confirmResumeClosingEditor;
    // The signed-in settings menu's update entry: its title and whether it
    // is enabled, asked each time the menu opens, and its action. Without
    // them the entry is hidden.
    std::function<std::pair<QString, bool>()> validateUpdateItem;
    std::function<void()> checkForUpdates;
    QAction* updateItem() const { return updateItem_; }
    // The settings menu's "Pause recording" entry and its "Resume recording".
    QAction* pauseItem() const { return pauseItem_; }
    QAction* resumeItem() const { return resumeItem_; }

    std::shared_ptr<StatusViewToViewModel> viewModel() const { return viewModel_; }
    // Makes this controller the view model's delegate.
    void setViewModel(std::shared_ptr<StatusViewToViewModel> viewModel);
    // Places the tips area above the content (owned by this controller).
    void setTipsArea(TipsViewController* tips);
    TipsViewController* tipsViewController() const { return tipsArea_; }

    // Appearance, called by the popover around showing and hiding.
    void viewWillAppear();
    void viewWillDisappear();

    // Controls (for the popover's owner and tests).
    CustomButton* record() const { return record_; }
    QLabel* captureNotice() const { return captureNotice_; }
    QPushButton* settings() const { return settings_; }
    QMenu* loggedInMenu() const { return loggedInMenu_; }
    QMenu* loggedOutMenu() const { return loggedOutMenu_; }
    CustomDropdown* cameraDropdown() const { return cameraDropdown_; }
    CustomDropdown* micDropdown() const { return micDropdown_; }
    AudioSensorView* sensorView() const { return sensorView_; }
    QWidget* loggedIn() const { return loggedIn_; }
    QWidget* loggedOut() const { return loggedOut_; }
    QWidget* permissions() const { return permissions_; }
    QWidget* content() const { return content_; }
    // The content view now inside `content` (exactly one).
    QWidget* currentContent() const;

    // Whether the tray shows the red recording image.
    bool showsRecordingImage() const { return recordingImage_; }

    static QImage statusImage();
    static QImage recordingStatusImage();

public slots:
    void signin();
    void preferences();
    void help();
    void showWebApp();
    void quit();
    void snooze30Minutes();
    void snoozeNextHour();
    void snoozeNext24Hours();
    void editTimeline();
    void toggleRecord();
    void enablePermissions();
    void cameraStateChange();
    void micStateChange();

private:
    class Bridge;
    friend class Bridge;
    void showContent(QWidget* view, QMenu* menu);
    void closePopover();
    // Tells the window that the content's height changed.
    void contentSizeChanged();
    void setStatusImage(const QImage& image);

    WindowStack& stack_;
    const UserPreference& preferences_;
    NotificationCenter& center_;
    std::shared_ptr<StatusViewToViewModel> viewModel_;
    std::shared_ptr<Bridge> bridge_;
    CustomButton* record_ = nullptr;
    QLabel* captureNotice_ = nullptr;
    QPushButton* settings_ = nullptr;
    QMenu* loggedInMenu_ = nullptr;
    QMenu* loggedOutMenu_ = nullptr;
    QAction* updateItem_ = nullptr;
    QAction* pauseItem_ = nullptr;
    QAction* resumeItem_ = nullptr;
    QAction* resumeSeparator_ = nullptr;
    AudioSensorView* sensorView_ = nullptr;
    CustomDropdown* cameraDropdown_ = nullptr;
    CustomDropdown* micDropdown_ = nullptr;
    QWidget* loggedIn_ = nullptr;
    QWidget* loggedOut_ = nullptr;
    QWidget* permissions_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QVBoxLayout* rootLayout_ = nullptr;
    TipsViewController* tipsArea_ = nullptr;
    bool recordingImage_ = false;
    bool signedOut_ = false;  // the signed-out content shows
};

// The tray icon with its popover window. Without a tray (a desktop that has
// none, or a tray host that went away) the popover's content is an ordinary
// window instead: the program shows it at launch and whenever it is started
// again, and the view model's closing minimises it, so it stays in the task
// bar. A tray that appears later takes over.
class StatusPopoverView : public QWidget, public StatusMenuWindow {
    Q_OBJECT
public:
    // Runs `work` after `seconds` on the main queue (tests inject their own).
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;
    // Whether a tray can hold the icon (QSystemTrayIcon::isSystemTrayAvailable
    // by default).
    using TrayProbe = std::function<bool()>;
    // How often the tray is asked again.
    static constexpr int kTrayCheckMilliseconds = 2000;
    // How long a window manager has to minimise the window before it is
    // hidden instead (hideUnlessMinimised).
    static constexpr double kMinimiseCheckSeconds = 1.0;

    // `stack`: our windows' stack, where its menus and alerts take their
    // levels; `windows`: the window system they are on, which tells of
    // switches of the virtual desktop and of the window minimised.
    StatusPopoverView(std::shared_ptr<StatusViewModel> viewModel, WindowStack& stack, WindowSystem& windows,
                      Scheduler scheduler = {}, TrayProbe trayAvailable = {});
    ~StatusPopoverView() override;

    // True while there is no tray and the popover is an ordinary window.
    bool isWindowMode() const { return windowMode_; }
    // Asks the tray again and changes mode when it came or went: a tray gone
    // brings the window up, a tray come hides it behind the icon; then
    // `trayChanged` runs.
    void checkTray();
    // What else shows the program's state without a tray (the desktop bar).
    std::function<void()> trayChanged;
    // Without a tray: shows the window and returns true. With one: false.
    bool showWithoutTray();
    // The same, placed beside `other` (see besideFrame) where it has not
    // been placed yet.
    bool showWithoutTrayBeside(const QRect& other);

    QSystemTrayIcon* statusItem() const { return statusItem_; }
    PopoverContentViewController* contentViewController() const { return content_; }
    bool isHighlighted() const { return highlighted_; }
    bool isListening() const { return eventListener_ != nullptr; }

    // StatusMenuWindow.
    bool isShown() const override { return isVisible() && !(windowMode_ && isMinimized()); }
    void show() override;
    void close(QObject* sender) override;

    void toggle(QObject* sender);
    void listenForOutsideClicks();
    // Closes on a click at a point of the screen outside our windows.
    void outsideClick(const QPoint& globalPoint);

    // Where the popover opens for a tray icon at `icon` on a screen whose
    // available area is `screen`: under the icon, or above it when there is
    // no room below; kept inside the screen horizontally.
    static QRect anchoredFrame(const QRect& icon, const QSize& size, const QRect& screen);
    // Where a window of `size` goes beside the window `other` on a screen
    // whose available area is `screen`, neither covering the other: to its
    // right, else to its left, level with its top (kept inside the screen);
    // none when neither side has room.
    static std::optional<QRect> besideFrame(const QRect& other, const QSize& size, const QRect& screen);
    // Where the tray icon is taken to be when the tray gives no position for
    // it, on a screen of `geometry` whose panels leave `available`: at the
    // pointer when it is on a panel (the icon was just clicked there), else
    // at the end of the panel's edge (the part of the screen a panel
    // reserves), else at the pointer, else at the top right.
    static QRect guessedIconFrame(const QRect& geometry, const QRect& available, std::optional<QPoint> pointer);
    // Sizes the popover to its content at its width and places it by the icon.
    void fitToContent();
    void contentSizeChanged() override;

public slots:
    void togglePopover();
    void spaceChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setWindowMode(bool on);
    // A moment after the window was asked to minimise: hides it unless the
    // window manager shows it minimised.
    void hideUnlessMinimised();
    void anchor();
    void popoverDidShow();
    void popoverDidClose();

    std::shared_ptr<StatusViewModel> viewModel_;
    WindowSystem& windows_;
    Scheduler scheduler_;
    QSystemTrayIcon* statusItem_ = nullptr;
    PopoverContentViewController* content_ = nullptr;
    std::unique_ptr<EventListener> eventListener_;
    std::unique_ptr<WindowSystemWatch> desktopSwitch_;
    bool highlighted_ = false;
    std::uint64_t showGeneration_ = 0;
    bool anchoring_ = false;
    TrayProbe trayAvailable_;
    bool windowMode_ = false;
    bool windowPlaced_ = false;
    // The window the first placement goes beside (showWithoutTrayBeside).
    std::optional<QRect> placeBeside_;
    // Whether the last "StatusViewStateChanged" said shown: each opening and
    // closing is told once, however the window system reports it.
    bool announcedShown_ = false;
};

}  // namespace pm
