#pragma once
// The permission window: one row per permission that recording needs, with
// its state and an enable button, the count of granted permissions, and
// Done. The rules are UserPrivacyController's; this is its view.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/permissions/user_privacy_controller.h"
#include "platform/notifications.h"

class QLabel;
class QPushButton;
class QStandardItemModel;

namespace pm {

class TutorialMovieView;
class UserPrivacyView;

// One row: the permission's image, title and description, and either its
// enable button or the granted mark and text.
class UserPrivacyCell : public QWidget {
    Q_OBJECT
public:
    explicit UserPrivacyCell(QWidget* parent = nullptr);

    QLabel* deviceImage() const { return deviceImage_; }
    QLabel* deviceTitle() const { return deviceTitle_; }
    QLabel* deviceDescription() const { return deviceDescription_; }
    QPushButton* enableButton() const { return enableButton_; }
    QLabel* enabledImage() const { return enabledImage_; }
    QLabel* enabledText() const { return enabledText_; }

    std::optional<UserPrivacyType> type;
    std::function<void(UserPrivacyType)> didEnable;

    void configure(const UserPrivacyItem& item);
    void showGranted(bool granted);
    // Where there is nothing to grant, the row says why in place of its
    // description, without the granted mark: the microphone's button lets
    // the user go on without sound; the camera's row says there is none.
    void showAbsence(DeviceAbsence absence);
    virtual void stopPlayback() {}

public slots:
    void enabled();

protected:
    QWidget* textColumn() const { return textColumn_; }

private:
    QLabel* deviceImage_ = nullptr;
    QLabel* deviceTitle_ = nullptr;
    QLabel* deviceDescription_ = nullptr;
    QPushButton* enableButton_ = nullptr;
    QLabel* enabledImage_ = nullptr;
    QLabel* enabledText_ = nullptr;
    QWidget* textColumn_ = nullptr;
    QString description_;
};

// The screen row: a three-part note and the tutorial movie, which plays
// again 2 s after each end.
class ScreenPrivacy : public UserPrivacyCell {
    Q_OBJECT
public:
    static constexpr int kLoopPauseMs = 2000;
    explicit ScreenPrivacy(QWidget* parent = nullptr);
    QLabel* note() const { return note_; }
    TutorialMovieView* player() const { return player_; }
    // The note's text: "ScreenNotePart1Normal", then "ScreenNoteBold" in
    // bold, then "ScreenNotePart2Normal", in Roboto at the window's size.
    static QString noteHtml();
    void stopPlayback() override;

private:
    QLabel* note_ = nullptr;
    TutorialMovieView* player_ = nullptr;
};

class UserPrivacyWindow : public QWidget, public UserPrivacyControllerToView {
    Q_OBJECT
public:
    explicit UserPrivacyWindow(std::shared_ptr<UserPrivacyController> controller, QWidget* parent = nullptr);
    ~UserPrivacyWindow() override;

    UserPrivacyController& controller() { return *controller_; }
    QLabel* enabledCount() const { return enabledCount_; }
    QPushButton* done() const { return done_; }
    UserPrivacyView* permissionList() const { return permissionList_; }
    int permissionListHeight() const;
    // The row's view, or null.
    UserPrivacyCell* cell(int row) const;

    // UserPrivacyControllerToView.
    void reloadRows() override;
    void showStatus(int given, int total, bool doneEnabled) override;
    void orderOut() override;
    void bringToFront() override;
    void stopPlayback() override;

private:
    std::shared_ptr<UserPrivacyController> controller_;
    QLabel* enabledCount_ = nullptr;
    QPushButton* done_ = nullptr;
    UserPrivacyView* permissionList_ = nullptr;
    QStandardItemModel* rows_ = nullptr;
};

// Makes the window when permissions are missing (the launch's onboarding)
// or when the popover asks for it ("BringFrontUserPrivacy"), and keeps it.
class PermissionWindowPresenter {
public:
    using Factory = std::function<std::unique_ptr<UserPrivacyWindow>()>;
    // The program's windows, asking `gatekeeper`, polling with `timers` and
    // hearing `center` (which must outlive them).
    static Factory windowsAsking(Gatekeeper& gatekeeper, TimerFactory& timers, NotificationCenter& center);
    // Stops the program where it is made without a factory. The popover's
    // call for the window is heard in `center`.
    PermissionWindowPresenter(Factory factory, NotificationCenter& center);
    ~PermissionWindowPresenter();
    // Makes the window on first use and brings it to the front.
    void show();
    UserPrivacyWindow* window() const { return state_->window.get(); }

private:
    // Held apart so that the program's end can take the window down while
    // the application object still exists.
    struct State {
        std::unique_ptr<UserPrivacyWindow> window;
    };
    Factory factory_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    ObserverToken bringFront_;
};

}  // namespace pm
