/*
 * Builds the Qt widgets that show UserPrivacyController's permission rows and answers the
 * controller's view calls. UserPrivacyWindow fills a one-column QStandardItemModel whose index
 * widgets are UserPrivacyCell rows, with ScreenPrivacy used for the screen permission. Each row's
 * button reports through didEnable, which reaches the controller's enable through a weak pointer.
 * The controller calls back into reloadRows, showStatus, orderOut, bringToFront and stopPlayback.
 * PermissionWindowPresenter makes the window lazily through its factory, only when a QApplication
 * exists, and registers a teardown that drops it.
 */
#include "app/permissions/permission_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "app/onboarding/tutorial_movie.h"
#include "app/preferences/preference_strings.h"
#include "platform/display_session.h"
#include "platform/shared_teardown.h"
#include "support/unwrap.h"
#include "uikit/image_asset.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {

// ---- UserPrivacyCell ----

UserPrivacyCell::UserPrivacyCell(QWidget* parent) : QWidget(parent) {
    registerPreferenceStrings();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(14);
    deviceImage_ = new QLabel(this);
    deviceImage_->setFixedSize(40, 40);
    deviceImage_->setAlignment(Qt::AlignCenter);
    row->addWidget(deviceImage_, 0, Qt::AlignTop);
    // Subclasses reach this column through textColumn(); ScreenPrivacy static_casts its layout to
    // QVBoxLayout and appends its note and movie, so this layout must stay a QVBoxLayout.
    textColumn_ = new QWidget(this);
    auto* column = new QVBoxLayout(textColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    deviceTitle_ = new QLabel(textColumn_);
    deviceTitle_->setObjectName(QStringLiteral("deviceTitle"));
    QFont bold = deviceTitle_->font();
    bold.setBold(true);
    deviceTitle_->setFont(bold);
    column->addWidget(deviceTitle_);
    deviceDescription_ = new QLabel(textColumn_);
    deviceDescription_->setObjectName(QStringLiteral("deviceDescription"));
    deviceDescription_->setWordWrap(true);
    column->addWidget(deviceDescription_);
    // Stretch 1 gives the text column all the spare width, while the image, button and marks keep
    // their size hints.
    row->addWidget(textColumn_, 1);
    // Both the button and the granted mark with its text are built here; showGranted decides which
    // of them is visible.
    enableButton_ = new QPushButton(localized("PermissionEnable"), this);
    enableButton_->setObjectName(QStringLiteral("enableButton"));
    row->addWidget(enableButton_, 0, Qt::AlignTop);
    enabledImage_ = new QLabel(this);
    enabledImage_->setObjectName(QStringLiteral("enabledImage"));
    enabledImage_->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(18, 18));
    row->addWidget(enabledImage_, 0, Qt::AlignTop);
    enabledText_ = new QLabel(localized("PermissionEnabled"), this);
    enabledText_->setObjectName(QStringLiteral("enabledText"));
    row->addWidget(enabledText_, 0, Qt::AlignTop);
    connect(enableButton_, &QPushButton::clicked, this, &UserPrivacyCell::enabled);
}

void UserPrivacyCell::configure(const UserPrivacyItem& item) {
    deviceTitle_->setText(QString::fromStdString(item.title));
    // The description is kept so that showAbsence(none) can put it back after an absence message
    // has replaced it.
    description_ = QString::fromStdString(item.description);
    deviceDescription_->setText(description_);
    // When no asset matches the type's image name, the label keeps its previous pixmap, which is
    // empty on a new cell.
    if (auto asset = imageAssetFromRawValue(QString::fromUtf8(imageName(item.type)))) {
        const QImage image = loadAssetImage(*asset, devicePixelRatioF());
        // The target size is 40×40 scaled by the device pixel ratio, for example 80×80 at ratio
        // 2.0, keeping the image's aspect.
        deviceImage_->setPixmap(QPixmap::fromImage(image).scaled(QSize(40, 40) * devicePixelRatioF(),
                                                                 Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // The type is set only here; until configure runs, enabled() has no type and does nothing.
    type = item.type;
}

// Exactly one side shows: either the enable button, or the mark with its text.
void UserPrivacyCell::showGranted(bool granted) {
    enableButton_->setVisible(!granted);
    enabledImage_->setVisible(granted);
    enabledText_->setVisible(granted);
}

void UserPrivacyCell::showAbsence(DeviceAbsence absence) {
    switch (absence) {
        case DeviceAbsence::none: deviceDescription_->setText(description_); break;
        case DeviceAbsence::noSoundServer: deviceDescription_->setText(localized("PermissionMicNoSoundServer")); break;
        case DeviceAbsence::noMicrophone: deviceDescription_->setText(localized("PermissionMicNone")); break;
        case DeviceAbsence::noCamera: deviceDescription_->setText(localized("PermissionCameraNone")); break;
    }
    // For example, noCamera gives the button "PermissionWithoutSound" and the text
    // "PermissionNoCamera", while noMicrophone gives "PermissionEnabledWithoutSound".
    const bool none = absence == DeviceAbsence::none;
    const bool camera = absence == DeviceAbsence::noCamera;
    enableButton_->setText(localized(none ? "PermissionEnable" : "PermissionWithoutSound"));
    enabledText_->setText(localized(none     ? "PermissionEnabled"
                                    : camera ? "PermissionNoCamera"
                                             : "PermissionEnabledWithoutSound"));
    // The mark says "enabled": a device that is not there is not.
    if (!none) enabledImage_->setVisible(false);
}

void UserPrivacyCell::enabled() {
    // The click is dropped unless both a handler and a type are set.
    if (didEnable && type) didEnable(*type);
}

// ---- ScreenPrivacy ----

ScreenPrivacy::ScreenPrivacy(QWidget* parent) : UserPrivacyCell(parent) {
    // This relies on the base cell's text column layout being a QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(textColumn()->layout());
    note_ = new QLabel(textColumn());
    note_->setObjectName(QStringLiteral("note"));
    note_->setWordWrap(true);
    note_->setTextFormat(Qt::RichText);
    note_->setText(noteHtml());
    column->addWidget(note_);
    player_ = new TutorialMovieView(textColumn());
    player_->setObjectName(QStringLiteral("player"));
    player_->setLoopPause(kLoopPauseMs);
    column->addWidget(player_, 1, Qt::AlignHCenter);
    // Setting the player starts the movie.
    player_->play();
}

// Static, so it registers the strings itself instead of relying on a cell constructor having done
// so.
QString ScreenPrivacy::noteHtml() {
    registerPreferenceStrings();
    // Roboto where it is installed, the system's font otherwise, at the size
    // of the rest of the window.
    const auto run = [](const char* key, bool bold) {
        // %1 becomes weight 700 or 400, and %2 the escaped text, so characters such as < or & in a
        // string are not read as markup by the RichText label.
        return QStringLiteral("<span style=\"font-family:'Roboto'; font-weight:%1\">%2</span>")
            .arg(bold ? 700 : 400)
            .arg(localized(key).toHtmlEscaped());
    };
    // On Wayland the grant is the desktop's own: its portal asks which screen to share.
    const bool wayland = currentDisplaySession().kind == SessionKind::Wayland;
    // Only the first span changes on Wayland; the bold part and the second part are the same in
    // both sessions.
    return run(wayland ? "ScreenNoteWaylandPart1Normal" : "ScreenNotePart1Normal", false) +
           run("ScreenNoteBold", true) + run("ScreenNotePart2Normal", false);
}

// The movie is paused rather than removed. Plain cells inherit an empty stopPlayback, so only this
// row reacts to the window's call.
void ScreenPrivacy::stopPlayback() { player_->pause(); }

// ---- UserPrivacyWindow ----

UserPrivacyWindow::UserPrivacyWindow(std::shared_ptr<UserPrivacyController> controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(std::move(controller)) {
    registerPreferenceStrings();
    setObjectName(QStringLiteral("UserPrivacyController"));
    setWindowTitle(localized("PermissionWindowTitle"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    auto* title = new QLabel(localized("PermissionWindowTitle"), this);
    QFont big = title->font();
    // The title is 1.4 times the default point size, in bold.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    enabledCount_ = new QLabel(this);
    enabledCount_->setObjectName(QStringLiteral("enabledCount"));
    layout->addWidget(enabledCount_);

    permissionList_ = new UserPrivacyView(this);
    permissionList_->setObjectName(QStringLiteral("permissionList"));
    rows_ = new QStandardItemModel(this);
    permissionList_->setModel(rows_);
    permissionList_->horizontalHeader()->hide();
    permissionList_->verticalHeader()->hide();
    // The single column stretches across the view's width.
    permissionList_->horizontalHeader()->setStretchLastSection(true);
    permissionList_->setSelectionMode(QAbstractItemView::NoSelection);
    permissionList_->setFocusPolicy(Qt::NoFocus);
    permissionList_->setShowGrid(false);
    // Scroll bars are off because the list is later fixed to the full height of all its rows.
    permissionList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    permissionList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(permissionList_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    done_ = new QPushButton(localized("Done"), this);
    done_->setObjectName(QStringLiteral("done"));
    buttons->addWidget(done_);
    layout->addLayout(buttons);
    // finish hides the window, runs the launch steps once, and stops the movie.
    connect(done_, &QPushButton::clicked, this, [this] { controller_->finish(); });

    // When the window has loaded: the list's height, the rows, the status.
    reloadRows();
    // The height is the sum of the controller's row heights plus the top and bottom frame. For
    // example, screen, camera and mic give 421 + 93 + 93 = 607 plus 2 × frameWidth. The items are
    // loaded once, so this height stays valid.
    permissionList_->setFixedHeight(permissionListHeight() + 2 * permissionList_->frameWidth());
    setFixedWidth(620);
    // Attach comes last: it calls showStatus right away, which needs done_ and enabledCount_ to
    // exist.
    controller_->attach(this);
}

// This clears the controller's raw view pointer, so later callbacks such as a late permission
// answer skip the view instead of reaching a destroyed window.
UserPrivacyWindow::~UserPrivacyWindow() { controller_->attach(nullptr); }

int UserPrivacyWindow::permissionListHeight() const { return controller_->permissionListTotalHeight(); }

UserPrivacyCell* UserPrivacyWindow::cell(int row) const {
    if (row < 0 || row >= rows_->rowCount()) return nullptr;
    // qobject_cast yields null when the row has no index widget or the widget is not a
    // UserPrivacyCell.
    return qobject_cast<UserPrivacyCell*>(permissionList_->indexWidget(rows_->index(row, 0)));
}

void UserPrivacyWindow::reloadRows() {
    const auto& items = controller_->privacyItems();
    // Cells are rebuilt only when the item count changes. With the same count, the existing cells,
    // and the screen row's running movie, are kept and only configured again.
    if (rows_->rowCount() != static_cast<int>(items.size())) {
        rows_->clear();
        rows_->setColumnCount(1);
        rows_->setRowCount(static_cast<int>(items.size()));
        // A weak pointer keeps the cells from holding the controller alive; the window owns the
        // controller through its shared_ptr.
        std::weak_ptr<UserPrivacyController> weak = controller_;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const int row = static_cast<int>(i);
            UserPrivacyCell* cell =
                items[i].type == UserPrivacyType::screen ? new ScreenPrivacy() : new UserPrivacyCell();
            cell->didEnable = [weak](UserPrivacyType type) {
                if (auto c = weak.lock()) c->enable(type);
            };
            permissionList_->setIndexWidget(rows_->index(row, 0), cell);
            // These heights come from the same rowHeight used for permissionListTotalHeight, so
            // the fixed list height matches the rows.
            permissionList_->setRowHeight(row, controller_->rowHeight(items[i].type));
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto* c = cell(static_cast<int>(i))) {
            c->configure(items[i]);
            c->showGranted(controller_->isGranted(items[i].type));
            // showAbsence must follow showGranted, because for an absent device it hides the mark
            // that showGranted(true) may have just shown.
            c->showAbsence(controller_->absence(items[i].type));
        }
    }
}

void UserPrivacyWindow::showStatus(int given, int total, bool doneEnabled) {
    done_->setEnabled(doneEnabled);
    // "PermissionCount" fills its first two arguments with the counts, for example 2 and 3.
    enabledCount_->setText(localized("PermissionCount").arg(given).arg(total));
}

// The window is only hidden, so bringToFront can show it again with its rows intact.
void UserPrivacyWindow::orderOut() { hide(); }

void UserPrivacyWindow::bringToFront() {
    // Only a hidden window is resized and centred; a window that is already visible keeps where
    // the user put it.
    if (!isVisible()) {
        adjustSize();
        if (auto* screen = QGuiApplication::primaryScreen()) {
            const auto area = screen->availableGeometry();
            // This aligns the window's centre with the centre of the available area. For example,
            // a 620×700 window has a rect centre of (309,349); with the area centre at (960,520),
            // the window moves to (651,171).
            move(area.center() - rect().center());
        }
        show();
    }
    // Raise and activate run on every call, including when the window is already visible.
    raise();
    activateWindow();
}

void UserPrivacyWindow::stopPlayback() {
    for (int row = 0; row < rows_->rowCount(); ++row)
        if (auto* c = cell(row)) c->stopPlayback();
}

// ---- PermissionWindowPresenter ----

PermissionWindowPresenter::Factory PermissionWindowPresenter::windowsAsking(Gatekeeper& gatekeeper,
                                                                            TimerFactory& timers,
                                                                            NotificationCenter& center) {
    // The references are captured as they are, so the three objects must outlive every call. Each
    // call makes a fresh controller and window.
    return [&gatekeeper, &timers, &center] {
        auto env = UserPrivacyController::defaultEnvironment();
        env.gateKeeper = &gatekeeper;
        env.timers = &timers;
        env.center = &center;
        // This replaces the default, which always says the application is active, with Qt's state;
        // the screen poll then relaunches only while the application is in front.
        env.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
        return std::make_unique<UserPrivacyWindow>(UserPrivacyController::make(std::move(env)));
    };
}

PermissionWindowPresenter::PermissionWindowPresenter(Factory factory, NotificationCenter& center)
    : factory_(std::move(factory)) {
    // An empty factory would leave show() with nothing to call.
    if (!factory_) fatalError("The permission window presenter was made without a way to make its window");
    // The popover's permission entry reaches the window also when the
    // launch did not make it; once made, the window answers itself.
    bringFront_ = center.addObserver(UserPrivacyController::kBringFrontUserPrivacy, [this](const std::string&) {
        if (!state_->window) show();
    });
}

PermissionWindowPresenter::~PermissionWindowPresenter() = default;

void PermissionWindowPresenter::show() {
    if (!state_->window) {
        // Widgets need a QApplication, so under a plain QCoreApplication nothing is made. A later
        // call tries again.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            spdlog::warn("[Permissions] no window system: the permission window is not shown");
            return;
        }
        state_->window = factory_();
        std::weak_ptr<State> weak = state_;
        // The teardown holds only a weak pointer: once the presenter's state is gone, the lock
        // fails and it does nothing. Otherwise it resets the window, whose destructor detaches the
        // controller.
        registerSharedTeardown("the permission window", [weak] {
            if (auto state = weak.lock()) state->window.reset();
        });
    }
    // The factory may return null, so the window is checked again here.
    if (state_->window) state_->window->bringToFront();
}

}  // namespace pm
