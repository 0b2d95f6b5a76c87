// The in-app notification: its lines, its place and its one-time dismissal.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>

#include "app/notification/notification_view.h"
#include "platform/desktop_shell.h"
#include "share/share_destination.h"
#include "support/support_fakes.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

// Each case pairs a notification type with the content key and the location name it should show.
// Local types name the file manager. URL types name their destination, and an unknown destination
// id is shown unchanged.
TEST(NotificationLines, ByTypeAndDestination) {
    using T = NotificationType;
    using C = NotificationContent;
    struct Case {
        NotificationType type;
        std::string key, location;
    };
    for (const auto& c : std::vector<Case>{{T::local(C::VideoClip), "VideoClipSaved", "Finder"},
                                           {T::local(C::ScreenShot), "ScreenshotSaved", "Finder"},
                                           {T::url("dropbox", C::ScreenShot), "VideoClipSaved", "Dropbox"},
                                           {T::url("pelmarot", C::VideoClip), "VideoClipSaved", "Pelmarot"},
                                           // An id the list does not hold is said as it is.
                                           {T::url("elsewhere", C::VideoClip), "VideoClipSaved", "elsewhere"}}) {
        auto lines = notificationLines(c.type);
        EXPECT_EQ(lines.contentKey, c.key);
        EXPECT_EQ(lines.location, c.location);
    }
}

// The frame keeps its size and sits 20 in from the visible area's right and top. With visible (0,
// 30, 1920, 1050), right() is 1919 and top() is 30, so the frame must end at x 1899 and start at y
// 50. This holds even for a 10x10 frame.
TEST(NotificationWindow, TopRightCornerTwentyIn) {
    const QRect visible(0, 30, 1920, 1050);
    for (QSize size : {QSize(300, 64), QSize(10, 10)}) {
        QRect r = NotificationWindow::constrainFrameRect(size, visible);
        EXPECT_EQ(r.size(), size);
        EXPECT_EQ(r.right(), visible.right() - 20);
        EXPECT_EQ(r.top(), visible.top() + 20);
    }
}

// Each scheduled callback is recorded with its delay instead of being run, so a test can fire a
// timer by hand, and fire it twice.
struct Scheduled {
    std::vector<std::pair<double, std::function<void()>>> items;
    NotificationView::Scheduler scheduler() {
        return [this](double s, std::function<void()> f) { items.emplace_back(s, std::move(f)); };
    }
};

// Showing schedules exactly one 5-second dismissal. Firing it completes the notification and drops
// the window, and firing it again must not complete it a second time.
TEST(NotificationView, DismissesAfterFiveSecondsOnce) {
    Scheduled timers;
    NotificationView view(test::windowStack(), test::desktopShell(), timers.scheduler());
    int completed = 0;
    view.show(NotificationType::local(NotificationContent::VideoClip), "/tmp/clip.mp4", [&] { ++completed; });
    ASSERT_TRUE(view.window());
    EXPECT_TRUE(view.window()->isVisible());
    EXPECT_EQ(view.contentViewController()->content()->text(), QStringLiteral("Video clip saved to"));
    ASSERT_EQ(timers.items.size(), 1u);
    EXPECT_EQ(timers.items[0].first, 5.0);
    timers.items[0].second();
    // The completion callback may only run after the event loop turns, so the test waits up to 3 s
    // for it.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return completed == 1; }, 3s));
    EXPECT_FALSE(view.window());
    timers.items[0].second();  // a second dismissal does nothing
    test::runMainLoopFor(50ms);
    EXPECT_EQ(completed, 1);
}

// A saved file's notification names the folder it went to (the file
// manager's name means nothing here), home written "~", and keeps its line
// within the window.
TEST(NotificationView, ASavedFileSaysTheFolderItWentTo) {
    const QString home = QDir::homePath();
    struct Case {
        QString path, folder;
    };
    // Home becomes "~" only when a slash follows it. A path under home + "x" is a different folder
    // and is kept whole.
    for (const auto& c : std::vector<Case>{
             {home + "/Videos/Pelmarot/walk one.mp4", "~/Videos/Pelmarot"},
             {home + "/clip.mp4", "~"},
             {"/media/usb/Clips/clip.mp4", "/media/usb/Clips"},
             {home + "x/clip.mp4", home + "x"},
         })
        EXPECT_EQ(savedFolderText(c.path.toStdString()), c.folder) << c.path.toStdString();

    Scheduled timers;
    NotificationView view(test::windowStack(), test::desktopShell(), timers.scheduler());
    view.show(NotificationType::local(NotificationContent::VideoClip),
              (home + "/Videos/Pelmarot/walk one.mp4").toStdString(), [] {});
    auto* content = view.contentViewController();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->location()->text(), QStringLiteral("~/Videos/Pelmarot"));

    // A 60-character folder name is too long for one line, so the shown text keeps its start and
    // end and replaces the middle with an ellipsis (U+2026). The tooltip still holds the whole
    // folder.
    const QString deep = "/srv/" + QString(60, 'd') + "/Pelmarot/clip.mp4";
    view.show(NotificationType::local(NotificationContent::ScreenShot), deep.toStdString(), [] {});
    content = view.contentViewController();
    ASSERT_TRUE(content);
    const QString shown = content->location()->text();
    EXPECT_TRUE(shown.startsWith("/srv/") && shown.endsWith("/Pelmarot") && shown.contains(QChar(0x2026)))
        << shown.toStdString();
    // The elided text must fit the content's width minus the Open button, measured with the
    // label's own font.
    EXPECT_LE(content->location()->fontMetrics().horizontalAdvance(shown),
              content->width() - content->openButton()->width())
        << shown.toStdString();
    EXPECT_EQ(content->location()->toolTip(), "/srv/" + QString(60, 'd') + "/Pelmarot");

    // For a shared link, the location line names the destination, not the URL.
    view.show(NotificationType::url(kBackendDestination, NotificationContent::VideoClip),
              "http://127.0.0.1:8765/share/x", [] {});
    EXPECT_EQ(view.contentViewController()->location()->text(), QStringLiteral("Pelmarot"));
}

// For a local file, Open reveals the file rather than opening it, and it dismisses the
// notification without waiting for the timer.
TEST(NotificationView, OpenRevealsLocalFileAndDismissesAtOnce) {
    Scheduled timers;
    test::FakeShell shell;
    std::vector<std::string>& revealed = shell.revealed;
    std::vector<std::string>& opened = shell.opened;
    NotificationView view(test::windowStack(), shell, timers.scheduler());
    int completed = 0;
    view.show(NotificationType::local(NotificationContent::VideoClip), "/tmp/clip.mp4", [&] { ++completed; });
    view.contentViewController()->openButton()->click();
    EXPECT_EQ(revealed, (std::vector<std::string>{"/tmp/clip.mp4"}));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return completed == 1; }, 3s));
    // This is the first view's 5-second timer firing after Open has already dismissed the
    // notification, so completion must stay at 1.
    timers.items[0].second();  // the 5-second timer fires later: nothing
    test::runMainLoopFor(50ms);
    EXPECT_EQ(completed, 1);

    // The second view adds its own timer to the same list. A null completion callback is accepted
    // here.
    NotificationView shared(test::windowStack(), shell, timers.scheduler());
    shared.show(NotificationType::url(kBackendDestination, NotificationContent::VideoClip), "https://127.0.0.1/share/x",
                nullptr);
    // For a URL notification, open() hands the link to the shell to open and reveals nothing.
    shared.contentViewController()->open();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://127.0.0.1/share/x"}));
}

}  // namespace
}  // namespace pm
