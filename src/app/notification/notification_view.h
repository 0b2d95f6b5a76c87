#pragma once
// The in-app notification: a small window that fades in at the top-right of
// the first screen to say that a clip or screenshot was saved and where, with
// an Open button; it fades out by itself after 5 seconds, or at once after
// Open.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <utility>

class QLabel;
class QPushButton;

namespace pm {

class DesktopShell;
class WindowStack;

enum class NotificationContent { VideoClip, ScreenShot };

// Where it went: a file on this computer, or a destination's link.
struct NotificationType {
    enum class Kind { local, url } kind = Kind::local;
    // The id of the destination (shareDestinations()); url only.
    std::string destination;
    NotificationContent content = NotificationContent::VideoClip;
    static NotificationType local(NotificationContent c) { return {Kind::local, {}, c}; }
    static NotificationType url(std::string destination, NotificationContent c) {
        return {Kind::url, std::move(destination), c};
    }
};

// The two lines a notification shows: the message key and where it went (a
// destination's name, its id when the list does not hold it).
struct NotificationLines {
    std::string contentKey;
    std::string location;
};
NotificationLines notificationLines(const NotificationType& type);
// The folder a saved file went to, as its notification says it: the home
// folder written "~".
QString savedFolderText(const std::string& path);

// The window: at the notification level, its top-right corner 20 points in
// from the top-right of the first screen's available area.
class NotificationWindow : public QWidget {
    Q_OBJECT
public:
    NotificationWindow();
    static QRect constrainFrameRect(const QSize& size, const QRect& visibleFrame);
    void placeOnScreen();
};

class OpenActionBasedNotificationContent : public QWidget {
    Q_OBJECT
public:
    // The alert it may show takes its level in `stack`, our windows' stack;
    // the link opens, or the file shows, through the desktop's `shell`.
    OpenActionBasedNotificationContent(WindowStack& stack, DesktopShell& shell, std::string path, NotificationType type,
                                       QWidget* parent = nullptr);
    std::string path;
    NotificationType type;
    std::function<void()> didFinish;
    QLabel* content() const { return content_; }
    QLabel* location() const { return location_; }
    QPushButton* openButton() const { return open_; }

public slots:
    void open();

private:
    WindowStack& stack_;
    DesktopShell& shell_;
    QLabel* content_ = nullptr;
    QLabel* location_ = nullptr;
    QPushButton* open_ = nullptr;
};

class NotificationView : public QObject {
    Q_OBJECT
public:
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;
    // The window takes the notifications' level in `stack`, our windows'
    // stack; its Open button goes through the desktop's `shell`.
    NotificationView(WindowStack& stack, DesktopShell& shell, Scheduler scheduler = {});
    ~NotificationView() override;

    std::function<void()> didComplete;

    void show(const NotificationType& type, const std::string& path, std::function<void()> didComplete);
    void scheduleDismiss();
    void dismiss();

    NotificationWindow* window() const { return window_; }
    OpenActionBasedNotificationContent* contentViewController() const { return content_; }

private:
    WindowStack& stack_;
    DesktopShell& shell_;
    Scheduler scheduler_;
    QPointer<NotificationWindow> window_;
    QPointer<OpenActionBasedNotificationContent> content_;
    bool dismissing_ = false;
};

}  // namespace pm
