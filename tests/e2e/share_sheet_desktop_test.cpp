// End to end on the test desktop: the share sheet of "My videos" in the
// running program.
//
//   1. the program signs in against the local backend, records a few seconds
//      from the tray and saves them from the studio; the save uploads the
//      clip and brings "My videos" forward;
//   2. the clip's menu (its cell selected, then the cell's menu button)
//      → Share lays the share sheet over the window;
//   3. two addresses typed into the address field and sent show as two rows
//      of the sheet (each row's round avatar in the colour of its address),
//      and the backend's share of the video names both;
//   4. the first row's Remove takes that person off the list and off the
//      backend's share; the other stays in both;
//   5. "Copy link" puts the video's share link on the clipboard and shows the
//      confirmation.
//
// The picture "e2e_share_sheet.png" (the window with the sheet after the
// copy) is left beside the test program.
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QListWidget>

#include "backend_client/shared_account.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_thumbnail.h"
#include "library/share_view/open_share_sheet.h"
#include "library/share_view/share_sheet.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {
namespace {

using namespace pm::e2e;

const std::string kFirst = "ann@example.com";
const std::string kSecond = "kim@example.com";

class ShareSheetEndToEnd : public AppShellEndToEnd {
protected:
    // No slow storage here: the upload only has to finish.
    ShareSheetEndToEnd() { storageDelayMs = 0; }

    // How many addresses the backend's shares of the account's videos name
    // `email` in.
    std::int64_t sharedWith(const std::string& email) const {
        return backend.count(
            "SELECT COUNT(*) FROM shares s, json_each(s.record, '$.sharedEmails') e WHERE e.value = '" + email + "'");
    }
};

// Where the first cell of "My videos" and its menu sit inside a window of
// `size`, and where the menu's first entry ("Share") sits inside the menu:
// the same window and menu laid out here, off screen.
struct GridOnScreen {
    QPoint picture;     // centre of the first cell's picture (a click selects it)
    QPoint menuButton;  // centre of the selected first cell's menu button
    QPoint share;       // centre of the menu's "Share", from the menu's corner
};

GridOnScreen measureGrid(const QSize& size) {
    MediaBrowserWindow replica;
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    replica.resize(size);
    QCoreApplication::processEvents();
    const auto l = MediaThumbnailLayout::in(myVideosCell(0));
    GridOnScreen at;
    at.picture = l.picture.center();
    at.menuButton = l.menuButton.center();
    replica.hide();
    QMenu menu;
    for (const auto& option : mediaMenuOptions(false)) menu.addAction(option.title);
    menu.adjustSize();
    at.share = menu.actionGeometry(menu.actions().constFirst()).center();
    return at;
}

// Where the share sheet's controls sit inside a "My videos" window of `size`:
// a sheet laid over the same window here, off screen.
struct SheetOnScreen {
    QRect panelMargin;  // blank panel, inside its left margin
    QRect veiled;       // left of the panel: under the sheet's dark veil
    QPoint addresses;   // the address field's text
    QPoint send;
    QPoint copy;
    QRect confirmation;          // "Copied to the clipboard"
    std::vector<QRect> avatars;  // of the list's first two rows
    std::vector<QPoint> remove;  // the rows' Remove buttons
};

SheetOnScreen measureSheet(const QSize& size) {
    test::TestAccountSession account;  // nobody signed in
    MediaBrowserWindow replica;
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    replica.resize(size);
    QCoreApplication::processEvents();
    // No share identifier: the replica asks the backend nothing.
    ShareSheetServices services;
    services.account = &account.session();
    ShareViewController* sheet = openShareSheet(replica.container(), ShareMediaInfo{}, services, systemTimers(), [] {});
    QCoreApplication::processEvents();
    if (sheet->layout()) sheet->layout()->activate();
    if (sheet->panel()->layout()) sheet->panel()->layout()->activate();
    QCoreApplication::processEvents();
    const auto centre = [&](QWidget* w) { return w->mapTo(&replica, w->rect().center()); };
    SheetOnScreen at;
    QWidget* panel = sheet->panel();
    at.panelMargin = QRect(panel->mapTo(&replica, QPoint(4, panel->height() / 2)), QSize(10, 10));
    at.veiled = QRect(panel->mapTo(&replica, QPoint(-14, panel->height() / 2)), QSize(10, 10));
    at.addresses = centre(sheet->email()->editor());
    at.send = centre(sheet->send());
    // The replica's list is empty, so the sheet shows its "nobody invited"
    // text in the list's place (where the addresses are typed, above); the
    // real one shows the list once it has rows.
    if (auto* nobody = sheet->findChild<QLabel*>(QStringLiteral("noInvitees"))) nobody->hide();
    sheet->emailList()->show();
    if (sheet->panel()->layout()) sheet->panel()->layout()->activate();
    QCoreApplication::processEvents();
    // The panel is centred in the window and its height follows what it
    // shows: the link's controls are measured with the list shown, as they
    // are used once people are invited.
    at.copy = centre(sheet->copyButton());
    QPushButton* copied = sheet->copiedToClipboard();
    at.confirmation = QRect(copied->mapTo(&replica, QPoint(0, 0)), copied->size());
    // The rows are as wide as the list's inside and 48 high, one under the other.
    QWidget* inside = sheet->emailList()->viewport();
    const QPoint listCorner = inside->mapTo(&replica, QPoint(0, 0));
    ShareEmailCell row;
    row.setAttribute(Qt::WA_DontShowOnScreen);
    row.show();
    row.resize(inside->width(), 48);
    if (row.layout()) row.layout()->activate();
    QCoreApplication::processEvents();
    for (int i = 0; i < 2; ++i) {
        const QPoint corner = listCorner + QPoint(0, i * 48);
        at.avatars.push_back(row.shareImage()->geometry().translated(corner));
        at.remove.push_back(row.removeButton()->geometry().center() + corner);
    }
    delete sheet;
    replica.hide();
    return at;
}

// Whether the avatar at `area` shows the circle of `email`'s colour.
bool showsAvatarOf(const QRect& area, const std::string& email) {
    const auto colour = avatarColor(QString::fromStdString(email));
    return colour && shareOfScreenNear(area, *colour, 60) > 0.3;
}

TEST_F(ShareSheetEndToEnd, InvitesRevokesAndCopiesTheLinkFromMyVideos) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;

    // ---- 1. Signed in, one clip recorded and saved.
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, layout, profile, backend,
                                                      "email=share%40localhost&firstName=Share&lastName=Sheet"));
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile));
    const std::string shareId = backend.text("SELECT id FROM shares");
    ASSERT_FALSE(shareId.empty()) << "the upload made no share of the video";

    // ---- 2. "My videos" → the clip's menu → Share.
    const std::optional<XWindow> browser = waitForMyVideos(pid);
    ASSERT_TRUE(browser) << "My videos did not come forward after the save";
    const QPoint origin = browser->frame.topLeft();
    const GridOnScreen grid = measureGrid(browser->frame.size());
    const SheetOnScreen sheet = measureSheet(browser->frame.size());
    // The sheet is up when its blank light panel is drawn where the replica
    // has it and the window beside the panel is darker than before.
    const auto brightness = [](const QRect& area) {
        const QImage picture = grabScreenArea(area);
        double sum = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) sum += qGray(picture.pixel(x, y));
        return sum / std::max(1, picture.width() * picture.height());
    };
    const QRect veiled = sheet.veiled.translated(origin);
    raise(*browser);
    test::runMainLoopFor(500ms);
    const double unveiled = brightness(veiled);
    const auto sheetShows = [&] {
        return shareOfScreenNear(sheet.panelMargin.translated(origin), QColor(0xf6, 0xf6, 0xf6), 12) > 0.9 &&
               (brightness(veiled) < unveiled * 0.8 || unveiled < 40);
    };
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        raise(*browser);
        test::runMainLoopFor(500ms);
        ASSERT_TRUE(clickAt(origin + grid.picture));  // selects the cell: its menu button shows
        test::runMainLoopFor(800ms);
        const std::vector<QString> known = windowIds(pid);
        ASSERT_TRUE(clickAt(origin + grid.menuButton));
        std::optional<XWindow> menu;
        if (!test::runMainLoopUntil([&] { return (menu = otherWindow(pid, known)).has_value(); }, 10s)) continue;
        ASSERT_TRUE(clickAt(menu->frame.topLeft() + grid.share));
        opened = test::runMainLoopUntil(sheetShows, 10s);
    }
    ASSERT_TRUE(opened) << "the item menu's Share did not lay the share sheet over My videos";

    // ---- 3. Two addresses typed and sent.
    // The sheet first reads who the video is shared with; a send meanwhile
    // is not taken. The field is left as it was then, and Send pressed again.
    test::runMainLoopFor(2s);
    ASSERT_TRUE(clickAt(origin + sheet.addresses));
    // The keyboard goes to the window (bounded: no window manager may answer).
    run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), browser->id});
    test::runMainLoopFor(300ms);
    typeWithTheKeyboard(kFirst + "," + kSecond, 40ms);
    bool sent = false;
    for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
        ASSERT_TRUE(clickAt(origin + sheet.send));
        sent = test::runMainLoopUntil([&] { return sharedWith(kFirst) == 1 && sharedWith(kSecond) == 1; }, 10s);
    }
    ASSERT_TRUE(sent) << "the backend's share does not name the two invited addresses";
    const auto rowsShow = [&](const std::vector<std::string>& emails) {
        for (std::size_t i = 0; i < sheet.avatars.size(); ++i) {
            const QRect avatar = sheet.avatars[i].translated(origin);
            if (i < emails.size() ? !showsAvatarOf(avatar, emails[i])
                                  : (showsAvatarOf(avatar, kFirst) || showsAvatarOf(avatar, kSecond)))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            return rowsShow({kFirst, kSecond});
        },
        kStep))
        << "the list does not show the two invited people";

    // ---- 4. The first person's access revoked.
    bool revoked = false;
    for (int attempt = 0; attempt < 3 && !revoked; ++attempt) {
        raise(*browser);
        ASSERT_TRUE(clickAt(origin + sheet.remove[0]));
        revoked = test::runMainLoopUntil([&] { return sharedWith(kFirst) == 0; }, 10s);
    }
    ASSERT_TRUE(revoked) << "Remove did not take the first person off the backend's share";
    EXPECT_EQ(sharedWith(kSecond), 1);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return rowsShow({kSecond}); }, kStep))
        << "the list does not show the remaining person alone";

    // ---- 5. The link copied.
    const QString link = QString::fromStdString(backend.url() + "/share/" + shareId);
    const QColor confirmationText(0x1f, 0x7a, 0x35);
    const QRect confirmation = sheet.confirmation.translated(origin);
    EXPECT_LT(shareOfScreenNear(confirmation, confirmationText, 90), 0.005) << "the confirmation shows before the copy";
    QGuiApplication::clipboard()->clear();
    // The confirmation's green text fades in and shows for a few seconds:
    // looked for right after the click, and pictured while it shows.
    const auto confirmationShows = [&] { return shareOfScreenNear(confirmation, confirmationText, 90) > 0.01; };
    bool confirmed = false;
    for (int attempt = 0; attempt < 3 && !confirmed; ++attempt) {
        raise(*browser);
        ASSERT_TRUE(clickAt(origin + sheet.copy));
        confirmed = test::runMainLoopUntil(confirmationShows, 4s);
        if (!confirmed && QGuiApplication::clipboard()->text() == link) break;  // copied, but nothing shown
    }
    savePicture(browser->frame, QStringLiteral("e2e_share_sheet.png"));
    EXPECT_TRUE(confirmed) << "the copy confirmation did not show";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return QGuiApplication::clipboard()->text() == link; }, 10s))
        << "the clipboard holds \"" << QGuiApplication::clipboard()->text().toStdString() << "\", not the share link "
        << link.toStdString();
}

}  // namespace
}  // namespace pm
