#pragma once
// The share sheet: the panel the media browser lays over its window to share
// one video of the cloud library by e-mail. It shows the video's share link
// with a copy button, a field of e-mail tokens with a send button and an
// activity indicator, and the people the video is shared with, each row with
// a round avatar, the address and a button that ends that person's access.
// The sheet runs on its model (ShareViewModel) and is the model's view.
#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "library/share_view/share_email_cell.h"
#include "library/share_view/share_image_view.h"
#include "library/share_view/share_token_field.h"
#include "platform/clock.h"
#include "share/sheet/share_view_model.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QHBoxLayout;

namespace pm {

class ActivityIndicator;
class CustomTokenField;
class EventListener;
class ViewAutoHideHandler;

class ShareViewController : public QWidget {
    Q_OBJECT
public:
    // The copy confirmation shows this long, in seconds.
    static constexpr float kCopiedConfirmationSeconds = 5;

    ShareViewController(std::shared_ptr<ShareViewModel> shareViewModel, QWidget* parent, TimerFactory& timers);
    ~ShareViewController() override;

    // Runs once, when the sheet closes (by its close button, by Escape or by
    // its view going away), whichever comes first.
    std::function<void()> completion;

    ShareViewModel& shareViewModel() const { return *shareViewModel_; }
    // What the model talks to (the model holds it weakly; it goes with the sheet).
    std::shared_ptr<ShareViewModelToView> modelView() const { return bridge_; }

    void installKeyListener();
    void fadeIn();
    // Fades the sheet out, then removes it from its parent and deletes it.
    void dismiss();
    void invite();
    void updateSendButton();
    // The actions of the sheet's buttons.
    void copy();
    void close();

    // The model's view.
    void showProgress();
    void hideProgress();
    void updateEmailList(const ShareRowSet& inserted, const ShareRowSet& removed);
    void didSendInvitations();

    // The views, for the media browser and tests.
    ShareTokenField* email() const { return email_; }
    QLineEdit* shareLink() const { return shareLink_; }
    QListWidget* emailList() const { return emailList_; }
    // Shown in the list's place while nobody is invited.
    QLabel* noInvitees() const { return noInvitees_; }
    // Says that invitations stay on this computer (the local backend).
    QLabel* keptOnThisComputerNote() const { return keptHere_; }
    QPushButton* send() const { return send_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* closeButton() const { return close_; }
    ActivityIndicator* progress() const { return progress_; }
    QPushButton* copiedToClipboard() const { return copiedToClipboard_; }
    ViewAutoHideHandler* copiedToClipboardAutoHideHandler() const { return copiedToClipboardAutoHideHandler_.get(); }
    QWidget* panel() const { return panel_; }
    ShareEmailCell* emailCell(int row) const;
    bool isClosed() const { return closed_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Clicks and scrolling on the sheet never reach the views underneath.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    class Bridge;
    void buildViews();
    void viewWillAppear();
    void viewWillDisappear();
    void runCompletion();
    void reloadEmailList();
    void updateNoInvitees();
    ShareEmailCell* makeEmailCell(int row);
    bool tokenStyleIsRounded(const QString& token) const;

    std::shared_ptr<ShareViewModel> shareViewModel_;
    std::shared_ptr<ShareViewModelToView> bridge_;
    TimerFactory& timers_;
    std::unique_ptr<EventListener> appEventListener_;
    std::unique_ptr<ViewAutoHideHandler> copiedToClipboardAutoHideHandler_;
    bool closed_ = false;
    bool dismissing_ = false;

    QWidget* panel_ = nullptr;
    ShareTokenField* email_ = nullptr;
    QLineEdit* shareLink_ = nullptr;
    QListWidget* emailList_ = nullptr;
    QLabel* noInvitees_ = nullptr;
    QLabel* keptHere_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* close_ = nullptr;
    ActivityIndicator* progress_ = nullptr;
    QPushButton* copiedToClipboard_ = nullptr;
};

}  // namespace pm
