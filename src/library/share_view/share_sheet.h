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

#include "backend_client/share/share_view_model.h"
#include "platform/clock.h"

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

// The avatar's circle colour for an address: hue (first letter − 'a') / 27,
// full saturation, brightness 0.6; none for an address that does not begin
// with a lower-case ASCII letter (nothing is drawn then).
std::optional<QColor> avatarColor(const QString& email);

// The round avatar with the address's initial.
class ShareImageView : public QWidget {
    Q_OBJECT
public:
    explicit ShareImageView(QWidget* parent = nullptr);
    std::optional<QString> email() const { return email_; }
    void setEmail(std::optional<QString> email);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> email_ = QStringLiteral("?");
};

// One row of the list of invitees.
class ShareEmailCell : public QWidget {
    Q_OBJECT
public:
    explicit ShareEmailCell(QWidget* parent = nullptr);
    ShareImageView* shareImage() const { return shareImage_; }
    QPushButton* removeButton() const { return removeButton_; }
    QLabel* email() const { return email_; }
    // Told the row's address when its remove button is pressed.
    std::function<void(const std::string&)> didRemove;
    void notifyRemove();

private:
    ShareImageView* shareImage_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QLabel* email_ = nullptr;
};

// The address field: typed text becomes a token at a comma, at Return and
// when the field loses focus; Backspace in an empty field removes the last
// token. A token that is a valid address shows as a rounded token, any other
// as plain text. Its value is the tokens followed by the text being typed.
class ShareTokenField : public QWidget {
    Q_OBJECT
public:
    explicit ShareTokenField(QWidget* parent = nullptr);
    ~ShareTokenField() override;
    // Decides a token's look: true for the rounded token.
    std::function<bool(const QString&)> isRoundedToken;

    QStringList value() const;
    // Replaces the tokens (and clears the text being typed).
    void setValue(const QStringList& tokens);
    QStringList tokens() const { return tokens_; }
    // Whether the token at `index` shows as a rounded token.
    bool isRounded(int index) const;
    CustomTokenField* editor() const { return editor_; }
    // Types text as the keyboard would (commas make tokens).
    void typeText(const QString& text);
    // Turns the text being typed into a token.
    void commitText();

signals:
    void valueChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildTokens();
    void onTextEdited(const QString& text);

    QStringList tokens_;
    QHBoxLayout* tokenLayout_ = nullptr;
    QWidget* tokenArea_ = nullptr;
    CustomTokenField* editor_ = nullptr;
};

class ShareViewController : public QWidget {
    Q_OBJECT
public:
    // The copy confirmation shows this long, in seconds.
    static constexpr float kCopiedConfirmationSeconds = 5;

    explicit ShareViewController(std::shared_ptr<ShareViewModel> shareViewModel, QWidget* parent = nullptr,
                                 TimerFactory& timers = systemTimers());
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
    QPushButton* send_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* close_ = nullptr;
    ActivityIndicator* progress_ = nullptr;
    QPushButton* copiedToClipboard_ = nullptr;
};

}  // namespace pm
