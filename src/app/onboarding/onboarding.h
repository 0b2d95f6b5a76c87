#pragma once
// The first-run window: four pages that introduce the application and end
// with the sign-in button, and the launch task that shows it (or the
// permission window) at start-up.
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/launch_tasks.h"
#include "platform/notifications.h"
#include "support/account_state.h"

class QStackedWidget;

namespace pm {

class CustomButton;
class Gatekeeper;
class PageControl;
class PelmarotActionExecutor;
class PermissionWindowPresenter;
class TutorialMovieView;

inline constexpr const char* kOnBoardExperienceCompleted = "OnBoardExperienceCompleted";

// The last page's text: where the record button is, in the tray icon's menu
// or, on a desktop without a tray, in Pelmarot's window (the popover's
// content shown as an ordinary window).
QString signInPageText(bool trayAvailable);

// The pages, one at a time; the arrow keys and the mouse wheel move between
// them like a swipe.
class PageController : public QWidget {
    Q_OBJECT
public:
    explicit PageController(QWidget* parent = nullptr);
    PageControl* pageControl() const { return pageControl_; }
    QStackedWidget* pageView() const { return pageView_; }
    std::function<void(int page)> didChangePage;
    QStringList arrangedObjects() const { return arrangedObjects_; }
    int selectedIndex() const { return selectedIndex_; }
    void setSelectedIndex(int index);
    void navigateForward();
    void navigateBack();
    // The page widget of an identifier ("screen1" ... "screen4").
    QWidget* viewControllerForIdentifier(const QString& identifier);
    // Reports the current page (the pages are loaded).
    void viewDidLoad();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void selectedIndexDidChange();
    PageControl* pageControl_ = nullptr;
    QStackedWidget* pageView_ = nullptr;
    QStringList arrangedObjects_;
    int selectedIndex_ = 0;
    double wheelAccumulator_ = 0;
};

class OnboardContent : public QWidget {
    Q_OBJECT
public:
    // Its Sign in posts the onboarding's completion in `center`.
    explicit OnboardContent(NotificationCenter& center, QWidget* parent = nullptr);
    CustomButton* signinButton() const { return signin_; }
    PageController* pageController() const { return pageController_; }
    // Starts the web sign-in (none: the button only completes the pages).
    std::function<void()> login;

    void pageDidChange(int page);

public slots:
    void signin();

private:
    NotificationCenter& center_;
    CustomButton* signin_ = nullptr;
    PageController* pageController_ = nullptr;
};

class OOBEWindowController : public QWidget {
    Q_OBJECT
public:
    explicit OOBEWindowController(NotificationCenter& center);
    OnboardContent* content() const { return content_; }
    void showOnboarding();

private:
    OnboardContent* content_ = nullptr;
};

std::unique_ptr<OOBEWindowController> makeOOBEWindowController(NotificationCenter& center);

class OnboardTask final : public AppLaunchTask {
public:
    struct Environment {
        std::shared_ptr<const AccountState> account;
        std::function<bool()> allowRecording;
        // Makes and shows the permission window (replacing an earlier one).
        std::function<void()> showPermissionWindow;
        std::function<std::unique_ptr<OOBEWindowController>()> makeOnboarding;
        // The program's notification centre, where the first-run window's
        // completion is heard (required).
        NotificationCenter* center = nullptr;
    };
    // The account and the permissions decide; the first-run window's sign-in
    // goes through the executor; missing permissions bring the permission
    // window up. Stops the program when the window's presenter is missing.
    static Environment defaultEnvironment(const AccountState& account, Gatekeeper& gatekeeper,
                                          PelmarotActionExecutor& executor,
                                          std::shared_ptr<PermissionWindowPresenter> permissionWindow,
                                          NotificationCenter& center);
    // Stops the program where it is made without its centre.
    explicit OnboardTask(Environment env);

    void execute() override;
    void onboardCompleted();
    void showPermissionsIfNeeded();
    OOBEWindowController* onboardexperience() const { return onboardexperience_.get(); }

private:
    Environment env_;
    std::unique_ptr<OOBEWindowController> onboardexperience_;
    ObserverToken observer_;
};

}  // namespace pm
