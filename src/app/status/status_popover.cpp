#include "app/status/status_popover.h"

#include <spdlog/spdlog.h>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

#include "app/status/audio_sensor_view.h"
#include "app/status/record_controls_bridge.h"
#include "app/status/status_strings.h"
#include "app/tips/tips_view.h"
#include "app/user_preference.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "platform/window_system.h"
#include "recording/devices/mic_strength_observer.h"
#include "support/analytics.h"
#include "support/event_listener.h"
#include "uikit/colors.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/image_asset.h"
#include "uikit/localized.h"
#include "uikit/menu.h"
#include "uikit/modal_alert.h"
#include "uikit/text_fields.h"

namespace pm {

namespace {
constexpr const char* kStatusViewStateChanged = "StatusViewStateChanged";
constexpr const char* kBringFrontUserPrivacy = "BringFrontUserPrivacy";
constexpr int kPopoverWidth = 320;

DropdownMenuItems menuItemsOf(const std::vector<Device>& devices) {
    DropdownMenuItems items;
    for (const auto& d : devices)
        items.push_back(
            std::make_shared<SimpleMenuItem>(QString::fromStdString(d.identifier), QString::fromStdString(d.title)));
    return items;
}

QWidget* makeContentView(const QString& text, QPushButton** button, const QString& buttonTitle) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(16, 8, 16, 12);
    auto* label = new QLabel(text, view);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #333333;"));
    layout->addWidget(label);
    if (button) {
        // The content's one action is a filled brand-blue button, as on the
        // first-run pages.
        *button = new QPushButton(buttonTitle, view);
        (*button)->setObjectName(QStringLiteral("contentAction"));
        (*button)->setCursor(Qt::PointingHandCursor);
        (*button)->setMinimumHeight(32);
        (*button)->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none; "
                                                "border-radius: 6px; padding: 6px 16px; "
                                                "font-weight: 600; } QPushButton:hover { background-color: %2; } "
                                                "QPushButton:pressed { background-color: %3; }")
                                     .arg(color::brandBlue().name(), color::brandBlue().lighter(112).name(),
                                          color::brandBlue().darker(115).name()));
        layout->addWidget(*button);
    }
    return view;
}
}  // namespace

// ----------------------------------------------------------------- Bridge

// The view protocol, forwarded to the widget while it exists.
class PopoverContentViewController::Bridge final : public RecordControlsBridge<StatusViewModelToView> {
public:
    explicit Bridge(PopoverContentViewController* c) : c_(c) {}
    void showLoggedIn() override {
        if (c_) c_->showContent(c_->loggedIn_, c_->loggedInMenu_);
        setSignedOut(false);
    }
    void showLoggedOut() override {
        if (c_) c_->showContent(c_->loggedOut_, c_->loggedOutMenu_);
        setSignedOut(true);
    }
    void showPermissionRequest() override {
        if (c_) c_->showContent(c_->permissions_, c_->loggedInMenu_);
        setSignedOut(false);
    }
    void updateMicLevel(float level) override {
        if (!c_) return;
        c_->sensorView_->value = level;
        c_->sensorView_->active = audio_sensor::activeCells(level);
        c_->sensorView_->update();
    }
    void showCaptureProblem(const std::string& problem) override {
        if (!c_) return;
        const QString text = QString::fromStdString(problem);
        if (text != c_->captureNotice_->text() && !problem.empty())
            spdlog::info("[StatusPopover] Under the record button: {}", problem);
        const bool changed =
            text != c_->captureNotice_->text() || c_->captureNotice_->isVisibleTo(c_) != !problem.empty();
        c_->captureNotice_->setText(text);
        c_->captureNotice_->setVisible(!problem.empty());
        // A long notice (a portal's reason) takes lines the window must make
        // room for, or the content under it is cut off.
        if (changed) c_->contentSizeChanged();
    }
    // The notice beside the button says it too.
    void explainCaptureProblem(const std::string& problem) override {
        showCaptureProblem(problem);
        RecordControlsBridge::explainCaptureProblem(problem);
    }
    bool confirmResumeClosingEditor() override {
        if (!c_) return false;
        if (c_->confirmResumeClosingEditor) return c_->confirmResumeClosingEditor();
        return runModalAlert(c_->stack_, AlertStyle::informational, localized("ResumeClosesEditorTitle"),
                             localized("ResumeClosesEditorMessage"), QStringLiteral("Cancel"),
                             QStringLiteral("ResumeRecording"), true) == kAlertFirstButtonReturn;
    }
    void showWindow() override {
        if (c_ && c_->statusMenuWindow) c_->statusMenuWindow->show();
    }
    void hideWindow() override {
        if (c_) c_->closePopover();
    }
    void setCameras(const std::vector<Device>& devices, const std::string& selected) override {
        if (!c_) return;
        c_->cameraDropdown_->menuItems = menuItemsOf(devices);
        c_->cameraDropdown_->selectedIdentifier = QStringList{QString::fromStdString(selected)};
        // Without a camera the row says so, its switch shows off, and neither
        // the switch nor the arrow (whose menu would be empty) takes a click.
        if (devices.empty()) {
            showNoCamera();
        } else if (!hasCamera()) {
            // A camera that came back shows the switch as the setting says.
            if (c_->preferences_.cameraOn())
                showCameraOn();
            else
                showCameraOff();
        }
    }
    void setMics(const std::vector<Device>& devices, const std::string& selected) override {
        if (!c_) return;
        c_->micDropdown_->menuItems = menuItemsOf(devices);
        c_->micDropdown_->selectedIdentifier = QStringList{QString::fromStdString(selected)};
        // Without a microphone a recording has no sound: the row says so,
        // and its switch shows off and takes no click.
        const QString title = devices.empty() ? QStringLiteral("NoMicrophoneAvailable") : QStringLiteral("Microphone");
        if (auto* field = c_->micDropdown_->title()) {
            field->setOn(title);
            field->setOff(title);
            field->updateAppearance();
        }
        if (devices.empty()) {
            showNoMic();
        } else if (!hasMic()) {
            // A microphone that came back shows the switch as the setting says.
            if (c_->preferences_.micOn())
                showMicOn();
            else
                showMicOff();
        }
    }

    // Signed out a recording has neither sound nor camera: their rows show
    // off (the settings stay) and take no click until the user signs in.
    void showMicOn() override {
        if (c_ && c_->signedOut_)
            RecordControlsBridge::showMicOff();
        else
            RecordControlsBridge::showMicOn();
    }
    void showCameraOn() override {
        if (c_ && c_->signedOut_)
            RecordControlsBridge::showCameraOff();
        else
            RecordControlsBridge::showCameraOn();
    }
    void enableDeviceMenus() override {
        if (c_ && c_->signedOut_) {
            c_->micDropdown_->setEnabled(false);
            c_->cameraDropdown_->setEnabled(false);
            return;
        }
        RecordControlsBridge::enableDeviceMenus();
    }

protected:
    std::optional<RecordControls> controls() const override {
        if (!c_) return std::nullopt;
        return RecordControls{
            c_->record_, c_->cameraDropdown_, c_->micDropdown_, c_->presentStartRecordError, c_->presentCaptureProblem,
            &c_->stack_};
    }
    void cameraAvailabilityDidChange(bool available) override {
        if (!c_) return;
        const QString title = available ? QStringLiteral("Camera") : QStringLiteral("NoCameraAvailable");
        if (auto* field = c_->cameraDropdown_->title()) {
            field->setOn(title);
            field->setOff(title);
            field->updateAppearance();
        }
    }
    // The tray icon turns red while the button shows a recording.
    void recordButtonDidChange(bool recording) override {
        c_->setStatusImage(recording ? recordingStatusImage() : statusImage());
    }

private:
    void setSignedOut(bool signedOut) {
        if (!c_ || c_->signedOut_ == signedOut) return;
        c_->signedOut_ = signedOut;
        enableDeviceMenus();
        if (hasMic()) {
            if (c_->preferences_.micOn())
                showMicOn();
            else
                showMicOff();
        }
        if (!hasCamera()) return;
        if (c_->preferences_.cameraOn())
            showCameraOn();
        else
            showCameraOff();
    }

    QPointer<PopoverContentViewController> c_;
};

// ---------------------------------------------------- PopoverContentViewController

namespace {

// The tray's icon: the glyph over a light halo, so that it reads on a dark
// bar (sway's, a dark panel theme) as on a light one; trays here do not
// recolour a dark glyph as a menu bar of light and dark appearances would.
QIcon trayIcon(QImage glyph) {
    if (glyph.isNull()) return {};
    // In pixels.
    const qreal ratio = glyph.devicePixelRatio();
    glyph.setDevicePixelRatio(1.0);
    QImage light = tinted(glyph, QColor(255, 255, 255, 235));
    light.setDevicePixelRatio(1.0);
    const int halo = std::max(1, glyph.width() / 18);  // one point
    QImage icon(glyph.width() + 2 * halo, glyph.height() + 2 * halo, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        for (int dy = -halo; dy <= halo; ++dy)
            for (int dx = -halo; dx <= halo; ++dx)
                if (dx != 0 || dy != 0) painter.drawImage(halo + dx, halo + dy, light);
        painter.drawImage(halo, halo, glyph);
    }
    icon.setDevicePixelRatio(ratio);
    return QIcon(QPixmap::fromImage(icon));
}

}  // namespace

QImage PopoverContentViewController::statusImage() {
    return requireAssetImage(QStringLiteral("StatusBarButtonImage"), 2.0);
}

QImage PopoverContentViewController::recordingStatusImage() {
    static const QImage red = tinted(statusImage(), QColor(255, 59, 48));
    return red;
}

PopoverContentViewController::PopoverContentViewController(WindowStack& stack, const UserPreference& preferences,
                                                           NotificationCenter& center, QWidget* parent)
    : QWidget(parent), stack_(stack), preferences_(preferences), center_(center) {
    registerStatusStrings();
    bridge_ = std::make_shared<Bridge>(this);
    setObjectName(QStringLiteral("PopoverContentView"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#PopoverContentView { background: white; }"));
    setFixedWidth(kPopoverWidth);

    rootLayout_ = new QVBoxLayout(this);
    rootLayout_->setContentsMargins(0, 0, 0, 0);
    rootLayout_->setSpacing(0);

    // Header: record button and settings.
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 14, 12, 8);
    record_ = new CustomButton(header);
    record_->setObjectName(QStringLiteral("record"));
    record_->setOn(QStringLiteral("Stoprecord"));
    record_->setOff(QStringLiteral("Startrecord"));
    record_->updateAppearance();
    headerLayout->addWidget(record_);
    auto* title = new QLabel(QStringLiteral("Pelmarot"), header);
    title->setStyleSheet(QStringLiteral("color: #222222; font-weight: 600; font-size: 15px;"));
    headerLayout->addWidget(title, 1);
    settings_ = new QPushButton(header);
    settings_->setObjectName(QStringLiteral("settings"));
    settings_->setFlat(true);
    settings_->setIcon(QIcon(QPixmap::fromImage(requireAssetImage(QStringLiteral("settings"), 2.0))));
    settings_->setIconSize(QSize(20, 20));
    headerLayout->addWidget(settings_);
    rootLayout_->addWidget(header);

    // Why the screen cannot be recorded here (a Wayland session without a
    // usable portal), shown before Record is pressed.
    captureNotice_ = new QLabel(this);
    captureNotice_->setObjectName(QStringLiteral("captureNotice"));
    captureNotice_->setWordWrap(true);
    captureNotice_->setContentsMargins(16, 0, 16, 6);
    captureNotice_->setStyleSheet(QStringLiteral("color: #b3261e;"));
    captureNotice_->hide();
    rootLayout_->addWidget(captureNotice_);

    // Devices.
    auto* devices = new QWidget(this);
    auto* devicesLayout = new QVBoxLayout(devices);
    devicesLayout->setContentsMargins(16, 4, 16, 4);
    cameraDropdown_ = new CustomDropdown(stack_, devices);
    cameraDropdown_->makeStandardParts(QStringLiteral("CameraOn"), QStringLiteral("CameraOff"),
                                       QStringLiteral("Camera"), QStringLiteral("Camera"));
    cameraDropdown_->setMenuNibName(QStringLiteral("DeviceMenuView"));
    cameraDropdown_->setMenuPosition(QStringLiteral("bottom"));
    micDropdown_ = new CustomDropdown(stack_, devices);
    micDropdown_->makeStandardParts(QStringLiteral("MicOn"), QStringLiteral("MicOff"), QStringLiteral("Microphone"),
                                    QStringLiteral("Microphone"));
    micDropdown_->setMenuNibName(QStringLiteral("DeviceMenuView"));
    micDropdown_->setMenuPosition(QStringLiteral("bottom"));
    devicesLayout->addWidget(cameraDropdown_);
    devicesLayout->addWidget(micDropdown_);
    sensorView_ = new AudioSensorView(devices);
    devicesLayout->addWidget(sensorView_, 0, Qt::AlignLeft);
    rootLayout_->addWidget(devices);

    QPointer<PopoverContentViewController> weak(this);
    cameraDropdown_->willShowMenu = [weak] {
        if (weak && weak->viewModel_) weak->viewModel_->loadCameras();
    };
    cameraDropdown_->selectionChange = [weak](const QString& id) {
        if (weak && weak->viewModel_) weak->viewModel_->selectVideoDevice(id.toStdString());
    };
    micDropdown_->willShowMenu = [weak] {
        if (weak && weak->viewModel_) weak->viewModel_->loadMics();
    };
    micDropdown_->selectionChange = [weak](const QString& id) {
        if (weak && weak->viewModel_) weak->viewModel_->selectMic(id.toStdString());
    };
    connect(record_, &QAbstractButton::clicked, this, &PopoverContentViewController::toggleRecord);
    connect(cameraDropdown_->button(), &QAbstractButton::clicked, this,
            &PopoverContentViewController::cameraStateChange);
    connect(micDropdown_->button(), &QAbstractButton::clicked, this, &PopoverContentViewController::micStateChange);

    // The three content views.
    QPushButton* signinButton = nullptr;
    QPushButton* permissionsButton = nullptr;
    QPushButton* timelineButton = nullptr;
    loggedIn_ = makeContentView(localized("StatusLoggedInText"), &timelineButton, localized("EditTimeline"));
    loggedOut_ = makeContentView(localized("StatusLoggedOutText"), &signinButton, localized("Sign in"));
    permissions_ =
        makeContentView(localized("StatusPermissionsText"), &permissionsButton, localized("EnablePermissions"));
    loggedIn_->setObjectName(QStringLiteral("loggedIn"));
    loggedOut_->setObjectName(QStringLiteral("loggedOut"));
    permissions_->setObjectName(QStringLiteral("permissions"));
    for (auto* v : {loggedIn_, loggedOut_, permissions_}) v->setParent(this), v->hide();
    connect(signinButton, &QPushButton::clicked, this, &PopoverContentViewController::signin);
    connect(permissionsButton, &QPushButton::clicked, this, &PopoverContentViewController::enablePermissions);
    connect(timelineButton, &QPushButton::clicked, this, &PopoverContentViewController::editTimeline);
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("content"));
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    rootLayout_->addWidget(content_);

    // Settings menus.
    loggedInMenu_ = new QMenu(this);
    loggedInMenu_->setObjectName(QStringLiteral("loggedInMenu"));
    loggedInMenu_->addAction(localized("OpenWebApp"), this, &PopoverContentViewController::showWebApp);
    loggedInMenu_->addAction(localized("Preferences"), this, &PopoverContentViewController::preferences);
    auto* pause = loggedInMenu_->addMenu(localized("PauseRecording"));
    pauseItem_ = pause->menuAction();
    // While paused: the entry says until when, and its menu can end the pause.
    resumeItem_ = pause->addAction(localized("ResumeRecording"), this, [this] {
        if (viewModel_) viewModel_->resumeRecording();
    });
    resumeItem_->setVisible(false);
    resumeSeparator_ = pause->addSeparator();
    resumeSeparator_->setVisible(false);
    pause->addAction(localized("Pause30Minutes"), this, &PopoverContentViewController::snooze30Minutes);
    pause->addAction(localized("PauseOneHour"), this, &PopoverContentViewController::snoozeNextHour);
    pause->addAction(localized("Pause24Hours"), this, &PopoverContentViewController::snoozeNext24Hours);
    loggedInMenu_->addAction(localized("Help"), this, &PopoverContentViewController::help);
    updateItem_ = loggedInMenu_->addAction(QString(), this, [this] {
        if (checkForUpdates) checkForUpdates();
    });
    updateItem_->setVisible(false);
    connect(loggedInMenu_, &QMenu::aboutToShow, this, [this] {
        const auto paused = viewModel_ ? viewModel_->pauseText() : std::nullopt;
        pauseItem_->setText(paused ? QString::fromStdString(*paused) : localized("PauseRecording"));
        resumeItem_->setVisible(paused.has_value());
        resumeSeparator_->setVisible(paused.has_value());
        updateItem_->setVisible(static_cast<bool>(validateUpdateItem));
        if (!validateUpdateItem) return;
        const auto [title, enabled] = validateUpdateItem();
        updateItem_->setText(title);
        updateItem_->setEnabled(enabled);
    });
    loggedInMenu_->addSeparator();
    loggedInMenu_->addAction(localized("QuitPelmarot"), this, &PopoverContentViewController::quit);
    loggedOutMenu_ = new QMenu(this);
    loggedOutMenu_->setObjectName(QStringLiteral("loggedOutMenu"));
    loggedOutMenu_->addAction(localized("Sign in"), this, &PopoverContentViewController::signin);
    loggedOutMenu_->addAction(localized("OpenWebApp"), this, &PopoverContentViewController::showWebApp);
    loggedOutMenu_->addAction(localized("Help"), this, &PopoverContentViewController::help);
    loggedOutMenu_->addSeparator();
    loggedOutMenu_->addAction(localized("QuitPelmarot"), this, &PopoverContentViewController::quit);
    settings_->setMenu(loggedOutMenu_);
}

PopoverContentViewController::~PopoverContentViewController() = default;

void PopoverContentViewController::setViewModel(std::shared_ptr<StatusViewToViewModel> viewModel) {
    viewModel_ = std::move(viewModel);
    if (viewModel_) viewModel_->setDelegate(bridge_);
}

void PopoverContentViewController::setTipsArea(TipsViewController* tips) {
    if (tipsArea_) tipsArea_->deleteLater();
    tipsArea_ = tips;
    if (tips) rootLayout_->insertWidget(rootLayout_->indexOf(content_), tips);
}

QWidget* PopoverContentViewController::currentContent() const {
    for (auto* v : {loggedIn_, loggedOut_, permissions_})
        if (v->parentWidget() == content_) return v;
    return nullptr;
}

void PopoverContentViewController::showContent(QWidget* view, QMenu* menu) {
    for (auto* v : {loggedIn_, loggedOut_, permissions_}) {
        contentLayout_->removeWidget(v);
        v->hide();
        v->setParent(this);
        v->hide();
    }
    view->setParent(content_);
    contentLayout_->addWidget(view);
    view->show();
    settings_->setMenu(menu);
    if (window()) window()->adjustSize();
    contentSizeChanged();
}

void PopoverContentViewController::contentSizeChanged() {
    if (statusMenuWindow) statusMenuWindow->contentSizeChanged();
}

void PopoverContentViewController::setStatusImage(const QImage& image) {
    recordingImage_ = image.cacheKey() == recordingStatusImage().cacheKey();
    if (statusItem) statusItem->setIcon(trayIcon(image));
}

void PopoverContentViewController::closePopover() {
    if (statusMenuWindow) statusMenuWindow->close(nullptr);
}

void PopoverContentViewController::viewWillAppear() {
    if (viewModel_) viewModel_->viewWillAppear();
    // The device rows tell at once when there is no microphone or camera.
    if (viewModel_) viewModel_->loadMics();
    if (viewModel_) viewModel_->loadCameras();
    if (tipsArea_) tipsArea_->viewWillAppear();
}

void PopoverContentViewController::viewWillDisappear() {
    if (viewModel_) viewModel_->viewWillDisappear();
}

void PopoverContentViewController::signin() {
    if (viewModel_) viewModel_->signin();
}
void PopoverContentViewController::preferences() {
    if (viewModel_) viewModel_->preferences();
}
void PopoverContentViewController::help() {
    if (viewModel_) viewModel_->help();
}
void PopoverContentViewController::showWebApp() {
    if (openWebApp) openWebApp();
    closePopover();
}
void PopoverContentViewController::quit() {
    if (viewModel_) viewModel_->quit();
}
void PopoverContentViewController::snooze30Minutes() {
    if (viewModel_) viewModel_->snooze30Minutes();
}
void PopoverContentViewController::snoozeNextHour() {
    if (viewModel_) viewModel_->snoozeNextHour();
}
void PopoverContentViewController::snoozeNext24Hours() {
    if (viewModel_) viewModel_->snoozeNext24Hours();
}
void PopoverContentViewController::editTimeline() {
    if (viewModel_) viewModel_->editTimeline();
}
void PopoverContentViewController::toggleRecord() {
    if (!viewModel_) return;
    if (record_->ignoreTap()) return;  // a start or stop is under way
    if (record_->toggleState())
        viewModel_->stopRecord();
    else
        viewModel_->record();
}
void PopoverContentViewController::enablePermissions() {
    center_.post(kBringFrontUserPrivacy);
    closePopover();
}
void PopoverContentViewController::cameraStateChange() {
    if (!viewModel_) return;
    if (cameraDropdown_->toggleState())
        viewModel_->stopCamera();
    else
        viewModel_->startCamera();
}
void PopoverContentViewController::micStateChange() {
    if (!viewModel_) return;
    if (micDropdown_->toggleState())
        viewModel_->stopMic();
    else
        viewModel_->startMic();
}

// --------------------------------------------------------------- StatusPopoverView

namespace {
constexpr Qt::WindowFlags kPopoverFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
}  // namespace

StatusPopoverView::StatusPopoverView(std::shared_ptr<StatusViewModel> viewModel, WindowStack& stack,
                                     WindowSystem& windows, Scheduler scheduler, TrayProbe trayAvailable)
    : QWidget(nullptr, kPopoverFlags),
      viewModel_(std::move(viewModel)),
      windows_(windows),
      scheduler_(std::move(scheduler)),
      trayAvailable_(std::move(trayAvailable)) {
    if (!trayAvailable_) trayAvailable_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!scheduler_) {
        scheduler_ = [](double seconds, std::function<void()> work) {
            mainQueue().asyncAfter(seconds, std::move(work));
        };
    }
    setObjectName(QStringLiteral("StatusPopover"));
    setWindowTitle(QStringLiteral("Pelmarot"));
    setAttribute(Qt::WA_ShowWithoutActivating, false);

    statusItem_ = new QSystemTrayIcon(this);
    statusItem_->setIcon(trayIcon(PopoverContentViewController::statusImage()));
    statusItem_->setToolTip(QStringLiteral("Pelmarot"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    content_ = new PopoverContentViewController(stack, viewModel_->settings(), viewModel_->center(), this);
    content_->statusMenuWindow = this;
    content_->statusItem = statusItem_;
    content_->setViewModel(viewModel_);
    layout->addWidget(content_);
    setStyleSheet(QStringLiteral("#StatusPopover { background: #d0d0d0; }"));

    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePopover();
    });
    QPointer<StatusPopoverView> weak(this);
    desktopSwitch_ = windows_.watchDesktopSwitches([weak] {
        if (weak) weak->spaceChanged();
    });
    if (trayAvailable_()) {
        statusItem_->show();
    } else {
        spdlog::info("[StatusPopover] No system tray: the popover opens as a window");
        setWindowMode(true);
    }
    // Trays come and go (a panel restarts, a session without one gets one).
    auto* trayWatch = new QTimer(this);
    connect(trayWatch, &QTimer::timeout, this, &StatusPopoverView::checkTray);
    trayWatch->start(kTrayCheckMilliseconds);
}

void StatusPopoverView::checkTray() {
    const bool available = trayAvailable_();
    if (available != windowMode_) return;  // nothing changed
    if (available) {
        spdlog::info("[StatusPopover] A system tray appeared: the tray icon takes over");
        if (isShown()) content_->viewWillDisappear();
        setWindowMode(false);  // hides the window
        // The icon finds the tray only when it is shown anew.
        statusItem_->hide();
        statusItem_->show();
    } else {
        spdlog::info("[StatusPopover] The system tray went away: the popover opens as a window");
        close(this);
        statusItem_->hide();
        setWindowMode(true);
        show();
    }
    if (trayChanged) trayChanged();
}

void StatusPopoverView::setWindowMode(bool on) {
    windowMode_ = on;
    if (on) statusItem_->hide();
    // Changing the flags hides the window; the callers show it again.
    setWindowFlags(on ? Qt::Window : kPopoverFlags);
    setWindowTitle(QStringLiteral("Pelmarot"));
}

bool StatusPopoverView::showWithoutTray() {
    if (!windowMode_) return false;
    spdlog::info("[StatusPopover] No system tray: showing the popover as a window");
    show();
    return true;
}

bool StatusPopoverView::showWithoutTrayBeside(const QRect& other) {
    if (!windowMode_) return false;
    if (!windowPlaced_) placeBeside_ = other;
    return showWithoutTray();
}

std::optional<QRect> StatusPopoverView::besideFrame(const QRect& other, const QSize& size, const QRect& screen) {
    constexpr int kGap = 16;
    const int y = std::max(screen.top(), std::min(other.top(), screen.bottom() + 1 - size.height()));
    if (other.right() + kGap + size.width() <= screen.right()) return QRect(QPoint(other.right() + 1 + kGap, y), size);
    if (other.left() - kGap - size.width() >= screen.left())
        return QRect(QPoint(other.left() - kGap - size.width(), y), size);
    return std::nullopt;
}

StatusPopoverView::~StatusPopoverView() {
    desktopSwitch_.reset();
    eventListener_.reset();
}

QRect StatusPopoverView::anchoredFrame(const QRect& icon, const QSize& size, const QRect& screen) {
    int x = icon.center().x() - size.width() / 2;
    x = std::max(screen.left(), std::min(x, screen.right() + 1 - size.width()));
    int y = icon.bottom() + 1;
    if (y + size.height() > screen.bottom() + 1) y = icon.top() - size.height();
    y = std::max(screen.top(), y);
    return QRect(QPoint(x, y), size);
}

void StatusPopoverView::togglePopover() { toggle(this); }

void StatusPopoverView::toggle(QObject* sender) {
    highlighted_ = true;
    if (isShown())
        close(sender);
    else
        show();
}

void StatusPopoverView::show() {
    if (!statusItem_) return;
    // The content settles first (which of its views shows decides the size).
    content_->viewWillAppear();
    fitToContent();
    if (windowMode_) {
        showNormal();  // also brings back a minimised window
    } else {
        // A window minimised before a tray came opens as a popover. (Not
        // changed while hidden: un-minimising maps the window.)
        if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
        QWidget::show();
    }
    raise();
    activateWindow();
    UsageAnalytics::track(AnalyticsEvent::StatusMenuDidOpen);
    QPointer<StatusPopoverView> weak(this);
    mainQueue().async([weak] {
        if (!weak) return;
        weak->highlighted_ = true;
        // Wrapped texts know their height only once laid out at the
        // popover's width: size and place it again, so nothing is cut.
        weak->fitToContent();
    });
}

void StatusPopoverView::contentSizeChanged() {
    if (!isVisible()) return;  // sized when it shows
    // After the content's layout has taken the change.
    QPointer<StatusPopoverView> weak(this);
    mainQueue().async([weak] {
        if (weak && weak->isVisible()) weak->fitToContent();
    });
}

void StatusPopoverView::fitToContent() {
    if (layout()) layout()->activate();
    if (content_->layout()) content_->layout()->activate();
    const int width = sizeHint().width();
    const int height =
        layout() && layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
    // Fixed at its content's size: as a window the popover is a panel, not
    // a page to stretch, and a tiling window manager (sway, i3) floats a
    // window of a fixed size instead of stretching it over half the screen.
    setFixedSize(width, std::max(height, sizeHint().height()));
    anchor();
}

void StatusPopoverView::anchor() {
    if (windowMode_) {
        // An ordinary window: centred once (or beside the window it was
        // shown beside), then where the user puts it.
        if (windowPlaced_) return;
        const std::optional<QRect> beside = std::exchange(placeBeside_, std::nullopt);
        const QScreen* screen = beside ? QGuiApplication::screenAt(beside->center()) : nullptr;
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        // The window manager's frame comes round the window (a window's
        // position is its frame's): room for a title bar and borders.
        if (const auto at =
                beside ? besideFrame(*beside, size() + QSize(16, 48), screen->availableGeometry()) : std::nullopt)
            frame.moveTopLeft(at->topLeft());
        move(frame.topLeft());
        windowPlaced_ = true;
        return;
    }
    QRect icon = statusItem_->geometry();
    // Before the tray host has embedded the icon Qt reports it at the origin.
    const bool known = icon.isValid() && icon.topLeft() != QPoint(0, 0);
    QScreen* screen = known ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (!known) icon = guessedIconFrame(screen->geometry(), area, QCursor::pos());
    setGeometry(anchoredFrame(icon, size(), area));
}

QRect StatusPopoverView::guessedIconFrame(const QRect& geometry, const QRect& available,
                                          std::optional<QPoint> pointer) {
    constexpr int kIcon = 24;
    if (pointer && !geometry.contains(*pointer)) pointer.reset();
    // On a panel: the click that opened the popover was on the icon, in the
    // panel's strip of the screen.
    if (pointer && !available.contains(*pointer)) {
        const QPoint p = *pointer;
        if (p.y() > available.bottom())
            return QRect(p.x() - kIcon / 2, available.bottom() + 1, kIcon, geometry.bottom() - available.bottom());
        if (p.y() < available.top())
            return QRect(p.x() - kIcon / 2, geometry.top(), kIcon, available.top() - geometry.top());
        if (p.x() < available.left())
            return QRect(geometry.left(), p.y() - kIcon / 2, available.left() - geometry.left(), kIcon);
        return QRect(available.right() + 1, p.y() - kIcon / 2, geometry.right() - available.right(), kIcon);
    }
    // A panel reserves its edge of the screen; its tray sits at its end.
    if (available.bottom() < geometry.bottom())
        return QRect(available.right() + 1 - kIcon, available.bottom() + 1, kIcon,
                     geometry.bottom() - available.bottom());
    if (available.top() > geometry.top())
        return QRect(available.right() + 1 - kIcon, geometry.top(), kIcon, available.top() - geometry.top());
    if (available.left() > geometry.left())
        return QRect(geometry.left(), available.bottom() + 1 - kIcon, available.left() - geometry.left(), kIcon);
    if (available.right() < geometry.right())
        return QRect(available.right() + 1, available.bottom() + 1 - kIcon, geometry.right() - available.right(),
                     kIcon);
    // No panel reserves anything: where the pointer is, else where trays
    // usually sit.
    if (pointer) return QRect(pointer->x() - kIcon / 2, pointer->y(), kIcon, 1);
    return QRect(available.right() + 1 - kIcon, available.top(), kIcon, 0);
}

void StatusPopoverView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible() && !anchoring_) {
        anchoring_ = true;
        anchor();
        anchoring_ = false;
    }
}

void StatusPopoverView::close(QObject*) {
    highlighted_ = false;
    if (!isShown()) return;
    content_->viewWillDisappear();
    if (windowMode_) {
        // Out of the way (of a recording, the browser), but still in the
        // task bar: nothing else would bring it back.
        showMinimized();
        popoverDidClose();
        QPointer<StatusPopoverView> weak(this);
        scheduler_(kMinimiseCheckSeconds, [weak, generation = showGeneration_] {
            if (!weak || weak->showGeneration_ != generation || !weak->windowMode_ || !weak->isVisible()) return;
            weak->hideUnlessMinimised();
        });
    } else {
        hide();
    }
}

void StatusPopoverView::hideUnlessMinimised() {
    // Some window managers minimise nothing (sway keeps an X window on
    // screen, floating above the tiled ones; a bare X server has no window
    // manager at all): a window still on screen a moment later is taken off
    // it, and starting the program again brings it back. Others minimise
    // and keep the window mapped (GNOME): what the window manager says of
    // the window decides, not whether it is still mapped, or the program
    // would vanish from the overview and the dash.
    const std::optional<bool> minimised = windows_.windowMinimised(winId());
    if (minimised.value_or(false)) {
        spdlog::info("[StatusPopover] The window manager minimised the window");
        return;
    }
    // A window system that cannot tell: a window it no longer shows is out
    // of the way.
    if (!minimised && !(windowHandle() && windowHandle()->isExposed())) return;
    spdlog::info("[StatusPopover] The window manager did not minimise the window: hidden");
    hide();
}

void StatusPopoverView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !windowMode_) return;
    // The user minimised or restored the window through the window manager.
    if (isMinimized())
        popoverDidClose();
    else if (isVisible())
        popoverDidShow();
}

void StatusPopoverView::closeEvent(QCloseEvent* event) {
    // The window's close button: the window goes, the program stays (the
    // launcher brings it back; "Quit Pelmarot" quits).
    if (windowMode_ && isShown()) content_->viewWillDisappear();
    event->accept();
}

void StatusPopoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    popoverDidShow();
}

void StatusPopoverView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    popoverDidClose();
}

void StatusPopoverView::popoverDidShow() {
    if (announcedShown_ || !isShown()) return;
    announcedShown_ = true;
    viewModel_->center().post(kStatusViewStateChanged);
    const auto generation = ++showGeneration_;
    // An ordinary window stays when the user clicks elsewhere.
    if (windowMode_) return;
    QPointer<StatusPopoverView> weak(this);
    scheduler_(5.0, [weak, generation, this] {
        if (!weak || !isShown() || showGeneration_ != generation) return;
        listenForOutsideClicks();
        scheduler_(0.5, [weak, generation, this] {
            if (!weak || !isShown() || showGeneration_ != generation) return;
            eventListener_.reset();
            listenForOutsideClicks();
        });
    });
}

void StatusPopoverView::popoverDidClose() {
    ++showGeneration_;
    if (!announcedShown_) return;
    announcedShown_ = false;
    viewModel_->center().post(kStatusViewStateChanged);
    if (eventListener_) eventListener_->stop();
    eventListener_.reset();
}

void StatusPopoverView::listenForOutsideClicks() {
    QPointer<StatusPopoverView> weak(this);
    eventListener_ = EventListener::withHandler(
        kEventMaskLeftMouseDown | kEventMaskRightMouseDown, [weak](std::optional<Event> event) {
            if (!weak || !weak->isShown()) return;
            QPoint at;
            if (event) at = QPoint(int(event->locationInScreen.x), int(event->locationInScreen.y));
            weak->outsideClick(at);
        });
    eventListener_->startGlobal();
}

void StatusPopoverView::outsideClick(const QPoint& globalPoint) {
    if (!isShown() || windowMode_) return;
    // The X server reports clicks in our own windows too: those stay inside.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->frameGeometry().contains(globalPoint)) return;
    }
    close(this);
}

void StatusPopoverView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !windowMode_) close(this);
    event->accept();  // other keys are not passed on
}

void StatusPopoverView::spaceChanged() {
    if (!windowMode_) close(this);
}

}  // namespace pm
