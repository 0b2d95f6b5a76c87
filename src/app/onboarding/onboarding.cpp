/*
 * Builds the first-run walkthrough and the task that decides whether to show it. Four pages sit in
 * a stacked widget that PageController moves through with the arrow keys, horizontal wheel steps
 * or the Next button. OnboardContent turns its one button into Sign in on the last page; clicking
 * it there calls login and posts kOnBoardExperienceCompleted. OnboardTask shows the window only to
 * a signed-out account and listens for that post. It then hides and deletes the window and shows
 * the permission window when a signed-in account may not record yet.
 */
#include "app/onboarding/onboarding.h"

#include <spdlog/spdlog.h>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/action_executor.h"
#include "app/onboarding/tutorial_movie.h"
#include "app/permissions/gatekeeper.h"
#include "app/permissions/permission_window.h"
#include "app/status/app_resources.h"
#include "app/status/status_strings.h"
#include "backend_client/licensing_manager.h"
#include "support/analytics.h"
#include "support/unwrap.h"
#include "uikit/colors.h"
#include "uikit/custom_button.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {

namespace {

struct PageText {
    const char* title;
    const char* body;
    const char* picture;  // a bundled picture of what the page explains (page 1 plays the movie)
};

// Indexed by page, 0 to 3. Page 0 plays the tutorial movie instead of a picture, and page 3 takes
// its body from signInPageText.
const PageText kPages[4] = {
    {"Your screen, rewindable", "Once you press record, Pelmarot keeps the last hour of your screen to cut clips from.",
     nullptr},
    {"Cut the moment", "Stop the recording: the editor opens on it. Drag the handles to keep the stretch you want.",
     "FirstRunEditor.jpg"},
    {"Share in a click", "Press Save: the clip goes to your export folder and the web app, and its link is copied.",
     "FirstRunShare.jpg"},
    {"Sign in to start", nullptr, "FirstRunSignIn.jpg"},  // the body: signInPageText
};

QWidget* makePage(int index) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 24, 32, 8);
    if (index == 0) {
        auto* movie = new TutorialMovieView(page);
        movie->setObjectName(QStringLiteral("Tutorial"));
        layout->addWidget(movie, 0, Qt::AlignHCenter);
        movie->play();
    } else if (const char* name = kPages[index].picture) {
        auto* picture = new QLabel(page);
        picture->setObjectName(QStringLiteral("Picture"));
        QImage image;
        // A missing resource or undecodable data leaves the image null; this is logged, and the
        // 320x200 label is still added, so the layout keeps its shape.
        if (const auto bytes = readAppResource(QString::fromUtf8(name))) image.loadFromData(*bytes);
        if (image.isNull()) spdlog::error("[OOBE] The picture {} is missing", name);
        // Scaled to fit inside 320x200 while keeping the aspect ratio; for example, an 800x400
        // picture becomes 320x160.
        picture->setPixmap(
            QPixmap::fromImage(image.scaled(QSize(320, 200), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        picture->setFixedSize(320, 200);
        picture->setAlignment(Qt::AlignCenter);
        layout->addWidget(picture, 0, Qt::AlignHCenter);
    }
    auto* title = new QLabel(QString::fromUtf8(kPages[index].title), page);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; color: #222222;"));
    title->setAlignment(Qt::AlignHCenter);
    // A null body selects the sign-in wording, which depends on whether a system tray exists.
    auto* body = new QLabel(kPages[index].body ? QString::fromUtf8(kPages[index].body)
                                               : signInPageText(QSystemTrayIcon::isSystemTrayAvailable()),
                            page);
    body->setObjectName(QStringLiteral("Body"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter);
    body->setStyleSheet(QStringLiteral("color: #505050;"));
    layout->addWidget(title);
    layout->addWidget(body);
    layout->addStretch(1);
    return page;
}

}  // namespace

QString signInPageText(bool trayAvailable) {
    return trayAvailable ? QStringLiteral(
                               "Sign in with your browser. Nothing is recorded until you press the record "
                               "button in the tray icon's menu.")
                         : QStringLiteral(
                               "Sign in with your browser. Nothing is recorded until you press the record "
                               "button in Pelmarot's window.");
}

// ---- PageController ----

PageController::PageController(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    pageView_ = new QStackedWidget(this);
    pageControl_ = new PageControl(this);
    layout->addWidget(pageView_, 1);
    layout->addWidget(pageControl_, 0, Qt::AlignHCenter);
    setFocusPolicy(Qt::StrongFocus);
    // These identifiers name the pages, and each one's position in this list is the page index
    // that makePage receives.
    arrangedObjects_ = {QStringLiteral("screen1"), QStringLiteral("screen2"), QStringLiteral("screen3"),
                        QStringLiteral("screen4")};
    for (const auto& id : arrangedObjects_) pageView_->addWidget(viewControllerForIdentifier(id));
}

QWidget* PageController::viewControllerForIdentifier(const QString& identifier) {
    int index = arrangedObjects_.indexOf(identifier);
    // An unknown identifier gives index -1, which is clamped to page 0.
    auto* page = makePage(std::max(0, index));
    page->setObjectName(identifier);
    return page;
}

void PageController::viewDidLoad() {
    // Reports the current page once; setSelectedIndex never reports an unchanged index, so without
    // this the first page would go unannounced.
    pageControl_->setNumberOfPages(4);
    pageControl_->setActivePage(selectedIndex_);
    if (didChangePage) didChangePage(selectedIndex_);
}

void PageController::setSelectedIndex(int index) {
    // Clamped to the page range, so going forward from the last page or back from the first
    // changes nothing.
    index = std::clamp(index, 0, static_cast<int>(arrangedObjects_.size()) - 1);
    if (index == selectedIndex_) return;
    selectedIndex_ = index;
    pageView_->setCurrentIndex(index);
    selectedIndexDidChange();
}

void PageController::selectedIndexDidChange() {
    pageControl_->setActivePage(selectedIndex_);
    if (didChangePage) didChangePage(selectedIndex_);
}

void PageController::navigateForward() { setSelectedIndex(selectedIndex_ + 1); }
void PageController::navigateBack() { setSelectedIndex(selectedIndex_ - 1); }

void PageController::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Right)
        navigateForward();
    else if (event->key() == Qt::Key_Left)
        navigateBack();
    else
        QWidget::keyPressEvent(event);
}

void PageController::wheelEvent(QWheelEvent* event) {
    // A horizontal swipe on a touchpad arrives as horizontal wheel steps.
    wheelAccumulator_ += event->angleDelta().x();
    // 120 units is one wheel notch. The sum resets after each move; for example, four steps of +30
    // add up to 120 and go back one page, and a sum of -120 or less goes forward.
    if (wheelAccumulator_ <= -120) {
        wheelAccumulator_ = 0;
        navigateForward();
    } else if (wheelAccumulator_ >= 120) {
        wheelAccumulator_ = 0;
        navigateBack();
    }
    // Every wheel event is accepted, so none of them reach the parent.
    event->accept();
}

// ---- OnboardContent ----

OnboardContent::OnboardContent(NotificationCenter& center, QWidget* parent) : QWidget(parent), center_(center) {
    registerStatusStrings();
    auto* layout = new QVBoxLayout(this);
    pageController_ = new PageController(this);
    layout->addWidget(pageController_, 1);
    signin_ = new CustomButton(this);
    signin_->setObjectName(QStringLiteral("signin"));
    signin_->setOn(QStringLiteral("Signin"));
    signin_->setOff(QStringLiteral("Next"));
    signin_->setOnTitle(localized("Sign in"));
    signin_->setOffTitle(localized("Next"));
    signin_->updateAppearance();
    layout->addWidget(signin_, 0, Qt::AlignHCenter);
    connect(signin_, &QAbstractButton::clicked, this, &OnboardContent::signin);
    QPointer<OnboardContent> weak(this);
    // The QPointer keeps a page change that arrives after this widget is destroyed from calling
    // into it.
    pageController_->didChangePage = [weak](int page) {
        if (weak) weak->pageDidChange(page);
    };
    // Called after didChangePage is set, so the button gets the face for the starting page.
    pageController_->viewDidLoad();
}

void OnboardContent::pageDidChange(int page) {
    // Page 3, the last one, switches the button to its Sign in face; every other page shows Next.
    signin_->setToggleState(page == 3);
    // The sign-in face is a filled brand-blue button, so its white title shows.
    signin_->setDrawsBackground(page == 3);
    signin_->setColor(color::brandBlue());
    signin_->setMinimumSize(page == 3 ? QSize(160, 36) : QSize(0, 0));
    signin_->updateAppearance();
    // The tint is set after updateAppearance, so the appearance update does not overwrite it.
    signin_->cell().tint = page == 3 ? QColor::fromRgbF(1.0, 1.0, 1.0, 0.85) : QColor(80, 80, 80);
    signin_->update();
    UsageAnalytics::trackOnboarding(page);
}

void OnboardContent::signin() {
    // The toggle state is on only on the last page, as set by pageDidChange.
    if (signin_->toggleState()) {
        if (login) login();
        UsageAnalytics::track(AnalyticsEvent::DidInitiateSignin,
                              {{rawValue(AnalyticsPropertyKey::location), std::string("OOBE")}});
        // Posting this makes OnboardTask hide and delete the window and go on to the permission
        // check.
        center_.post(kOnBoardExperienceCompleted);
    } else {
        pageController_->navigateForward();
    }
}

// ---- OOBEWindowController ----

OOBEWindowController::OOBEWindowController(NotificationCenter& center) : QWidget(nullptr, Qt::Window) {
    setObjectName(QStringLiteral("OOBEWindow"));
    setWindowTitle(QStringLiteral("Welcome to Pelmarot"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#OOBEWindow { background: white; }"));
    auto* layout = new QVBoxLayout(this);
    content_ = new OnboardContent(center, this);
    layout->addWidget(content_);
    resize(520, 460);
}

void OOBEWindowController::showOnboarding() {
    // Only a window that was hidden is centred on the primary screen; one already shown keeps its
    // place.
    bool wasVisible = isVisible();
    show();
    if (!wasVisible) {
        if (auto* screen = QGuiApplication::primaryScreen()) {
            auto area = screen->availableGeometry();
            move(area.center() - rect().center());
        }
    }
    raise();
    activateWindow();
}

std::unique_ptr<OOBEWindowController> makeOOBEWindowController(NotificationCenter& center) {
    return std::make_unique<OOBEWindowController>(center);
}

// ---- OnboardTask ----

OnboardTask::Environment OnboardTask::defaultEnvironment(const AccountState& account, Gatekeeper& gatekeeper,
                                                         PelmarotActionExecutor& executor,
                                                         std::shared_ptr<PermissionWindowPresenter> permissionWindow,
                                                         NotificationCenter& center) {
    if (!permissionWindow) fatalError("The onboarding was made without the permission window it brings up");
    Environment env;
    env.center = &center;
    env.account = heldAccountState(account);
    env.allowRecording = [&gatekeeper] { return gatekeeper.currentStatus().allowRecording; };
    env.showPermissionWindow = [presenter = std::move(permissionWindow)] { presenter->show(); };
    // Each call builds a new window whose Sign in runs the executor's login. The executor and the
    // centre are captured by reference and must outlive the task.
    env.makeOnboarding = [&executor, &center] {
        auto window = makeOOBEWindowController(center);
        window->content()->login = [&executor] { executor.login(); };
        return window;
    };
    return env;
}

OnboardTask::OnboardTask(Environment env) : env_(std::move(env)) {
    if (!env_.center) fatalError("The onboarding was made without the notification centre");
}

void OnboardTask::execute() {
    // A signed-in account skips the walkthrough and goes straight to the permission check.
    if (env_.account->isSignedIn()) {
        showPermissionsIfNeeded();
        return;
    }
    onboardexperience_ = env_.makeOnboarding();
    onboardexperience_->showOnboarding();
    // The observer is added once, so running execute again does not add a second one.
    if (!observer_) {
        // The token is a member: the observation ends with the task.
        observer_ =
            env_.center->addObserver(kOnBoardExperienceCompleted, [this](const std::string&) { onboardCompleted(); });
    }
}

void OnboardTask::onboardCompleted() {
    // The completion is posted from inside the Sign in button's click: the
    // window (and the button) must outlive that click, so it goes once the
    // event loop is back.
    if (auto* window = onboardexperience_.release()) {
        window->hide();
        window->deleteLater();
    }
    showPermissionsIfNeeded();
}

void OnboardTask::showPermissionsIfNeeded() {
    // Nothing is shown when recording is already allowed or when the account is still signed out.
    if (env_.allowRecording()) return;
    if (!env_.account->isSignedIn()) return;
    UsageAnalytics::track(AnalyticsEvent::ShowPrivacyAlert);
    if (env_.showPermissionWindow) env_.showPermissionWindow();
}

}  // namespace pm
