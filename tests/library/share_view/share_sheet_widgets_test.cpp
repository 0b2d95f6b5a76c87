// The share sheet over a window, on the local backend: the link and its copy
// confirmation, the address tokens and the send button, the list of invitees
// with avatars and remove buttons, and the ways the sheet closes. A picture
// of the sheet is left beside the test program (share_sheet.png).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

#include <nlohmann/json.hpp>

#include "backend_client/backend_fixture.h"
#include "library/library_store.h"
#include "library/share_view/open_share_sheet.h"
#include "library/share_view/share_sheet.h"
#include "share/fake_pasteboard.h"
#include "share/share_services.h"
#include "share/sheet/share_sheet_services.h"
#include "support/manual_timers.h"
#include "uikit/auto_hide.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {
namespace {

using test::runMainLoopFor;
using test::runMainLoopUntil;

// The sheet has faded out and left its window.
bool gone(const QPointer<ShareViewController>& sheet) {
    return runMainLoopUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return sheet.isNull() || sheet->parent() == nullptr;
    });
}

TEST(ShareAvatar, ColourByFirstLowerCaseLetter) {
    struct Case {
        const char* email;
        std::optional<float> hue;  // none: nothing drawn
    };
    const Case cases[] = {
        {"ada@example.org", 0.0f},  // red
        {"mia@example.org", 12.0f / 27},
        {"zoe@example.org", 25.0f / 27},    // short of red again
        {"Ada@example.org", std::nullopt},  // capital letters get no avatar
        {"7up@example.org", std::nullopt},
        {"\xc3\xa9mile@example.org", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto colour = avatarColor(QString::fromUtf8(c.email));
        ASSERT_EQ(colour.has_value(), c.hue.has_value()) << c.email;
        if (!colour) continue;
        EXPECT_NEAR(colour->hsvHueF(), *c.hue, 1e-4) << c.email;
        EXPECT_NEAR(colour->hsvSaturationF(), 1.0, 1e-4);
        EXPECT_NEAR(colour->valueF(), 0.6, 1e-3);
    }
    // Drawn: the circle's middle has the colour, its corner stays clear.
    ShareImageView view;
    view.setEmail(QStringLiteral("mia@example.org"));
    QImage picture(view.size(), QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    view.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_EQ(qAlpha(picture.pixel(1, 1)), 0);
    const QColor edge = picture.pixelColor(view.width() / 2, 2);
    EXPECT_NEAR(edge.hsvHueF(), 12.0 / 27, 0.02);
    view.setEmail(QStringLiteral("Mia@example.org"));
    picture.fill(Qt::transparent);
    view.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_EQ(qAlpha(picture.pixel(view.width() / 2, view.height() / 2)), 0);
}

class ShareSheetTest : public test::BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        clipboard = std::make_shared<test::FakePasteboard>();
        const auto account = server.ensureAccount("ada@example.org", "Ada", "Lovelace");
        auto& session = accountSession();
        session.setListener(listener);
        session.login();
        session.activate(server.issueSignInToken(account));
        ASSERT_TRUE(runMainLoopUntil([&] { return !listener->logins.empty(); }));
        server.addVideos(account, {nlohmann::json{{"videoId", "v1"}, {"name", "clip"}, {"status", "uploaded"}}});
        http::Session s({std::nullopt, false});
        http::Request r;
        r.method = "POST";
        r.url = backendURL(accountSession().settings(), {"shares"});
        r.headers = authorizationHeaders(accountSession());
        setJSONBody(r, nlohmann::json{{"videoId", "v1"},
                                      {"name", "Shared"},
                                      {"type", "email"},
                                      {"data", {"bea@example.org", "cy@example.org"}}});
        std::optional<http::Response> out;
        s.send(std::move(r), [&](const http::Response& x) { out = x; });
        ASSERT_TRUE(runMainLoopUntil([&] { return out.has_value(); }));
        shareId = nlohmann::json::parse(out->bodyText(), nullptr, false).value("shareId", "");
        ASSERT_FALSE(shareId.empty());
        server.clearJournal();
        host = std::make_unique<QWidget>();
        host->resize(900, 640);
        host->show();
    }
    void TearDown() override {
        // No reply of this test may arrive in the next one.
        for (const auto& m : models) EXPECT_TRUE(runMainLoopUntil([&] { return !m->operationInProgress(); }));
        host.reset();
        BackendFixture::TearDown();
    }

    SharedVideo record(std::optional<std::string> share) {
        SharedVideo v;
        v.identifier = "v1";
        v.shareIdValue = std::move(share);
        return v;
    }
    ShareSheetServices sheetServices() { return test::shareSheetServices(accountSession(), clipboard); }
    static constexpr const char* kDeviceName = test::kShareSheetDeviceName;
    // A sheet made as the browser makes it, with timers the test drives.
    ShareViewController* makeSheet(const ShareMediaInfo& media) {
        auto model = std::make_shared<ShareViewModel>(media, sheetServices());
        models.push_back(model);
        auto* sheet = new ShareViewController(model, host.get(), timers);
        model->setView(sheet->modelView());
        sheet->setGeometry(host->rect());
        sheet->completion = [this] { ++completions; };
        sheet->show();
        return sheet;
    }
    bool listed(ShareViewController* sheet, int rows) {
        return runMainLoopUntil(
            [&] { return sheet->emailList()->count() == rows && !sheet->shareViewModel().operationInProgress(); });
    }
    std::vector<std::string> cellTexts(ShareViewController* sheet) {
        std::vector<std::string> out;
        for (int i = 0; i < sheet->emailList()->count(); ++i) {
            auto* cell = sheet->emailCell(i);
            out.push_back(cell ? cell->email()->text().toStdString() : "<no cell>");
            if (cell) {
                EXPECT_EQ(cell->shareImage()->email(), cell->email()->text());
            }
        }
        return out;
    }

    std::string shareId;
    std::unique_ptr<QWidget> host;
    test::SteppedTimers timers;
    int completions = 0;
    std::vector<std::shared_ptr<ShareViewModel>> models;
    std::shared_ptr<test::FakePasteboard> clipboard;
};

TEST_F(ShareSheetTest, OpensOverTheWindowWithTheLinkAndTheInvitees) {
    int closed = 0;
    QPointer<ShareViewController> sheet =
        openShareSheet(host.get(), shareMediaInfo(accountSession().settings(), record(shareId)), sheetServices(),
                       timers, [&] { ++closed; });
    ASSERT_TRUE(sheet);
    models.push_back(sheet->shareViewModel().shared_from_this());
    EXPECT_EQ(sheet->geometry(), host->rect());
    host->resize(1000, 700);
    EXPECT_EQ(sheet->geometry(), host->rect()) << "the sheet follows the window's size";
    EXPECT_EQ(sheet->shareLink()->text().toStdString(), server.baseURL() + "/share/" + shareId);
    EXPECT_FALSE(sheet->send()->isEnabled());
    ASSERT_TRUE(listed(sheet, 2));
    EXPECT_EQ(cellTexts(sheet), (std::vector<std::string>{"bea@example.org", "cy@example.org"}));
    EXPECT_FALSE(sheet->progress()->isAnimating());
    EXPECT_FALSE(sheet->progress()->isVisible());

    sheet->email()->typeText(QStringLiteral("dan@example.org, typo@example"));
    runMainLoopFor(std::chrono::milliseconds(300));  // the fade-in ends
    const QImage picture = host->grab().toImage();
    EXPECT_TRUE(picture.save(QCoreApplication::applicationDirPath() + QStringLiteral("/share_sheet.png")));

    EXPECT_EQ(closed, 0);
    sheet->closeButton()->click();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(gone(sheet)) << "faded out and gone";
}

// With the local backend an invitation reaches nobody (no e-mail goes out,
// and its link opens only here): the sheet says so before anyone is invited,
// as the contact pane says it of a message. A backend on a server says
// nothing of it.
TEST_F(ShareSheetTest, WithTheLocalBackendItSaysInvitationsStayOnThisComputer) {
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "the local backend" : "a backend on a server");
        ShareSheetServices services = sheetServices();
        services.keptOnThisComputer = [local] { return local; };
        QPointer<ShareViewController> sheet = openShareSheet(
            host.get(), shareMediaInfo(accountSession().settings(), record(shareId)), services, timers, [] {});
        ASSERT_TRUE(sheet);
        models.push_back(sheet->shareViewModel().shared_from_this());
        ASSERT_TRUE(listed(sheet, 2));
        runMainLoopFor(std::chrono::milliseconds(300));  // the fade-in ends
        QLabel* note = sheet->keptOnThisComputerNote();
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->isVisible(), local);
        EXPECT_EQ(note->text().toStdString(),
                  "Pelmarot uses the local backend on this computer: invitations are kept here, in its database, and "
                  "no e-mail is sent. Its links open only on this computer. A backend on a server shares with "
                  "others.");
        if (local) {
            // Whole on the sheet: every line of it inside the panel.
            const QRect inSheet(note->mapTo(sheet.data(), QPoint(0, 0)), note->size());
            EXPECT_GE(note->height(), note->heightForWidth(note->width()));
            EXPECT_TRUE(sheet->rect().contains(inSheet));
            EXPECT_TRUE(host->grab().toImage().save(QCoreApplication::applicationDirPath() +
                                                    QStringLiteral("/share_sheet_local.png")));
        }
        sheet->closeButton()->click();
        EXPECT_TRUE(gone(sheet));
    }
}

TEST_F(ShareSheetTest, TokensStyleAddressesAndDriveTheSendButton) {
    auto* sheet = makeSheet(shareMediaInfo(accountSession().settings(), record(shareId)));
    auto* field = sheet->email();
    EXPECT_FALSE(sheet->send()->isEnabled());
    field->typeText(QStringLiteral("d"));  // the first typed text enables it
    EXPECT_TRUE(sheet->send()->isEnabled());
    field->typeText(QStringLiteral("an@example.org,"));
    field->typeText(QStringLiteral("eve@example,"));
    field->typeText(QStringLiteral("fay@example.o"));
    field->commitText();
    EXPECT_EQ(field->tokens(), (QStringList{"dan@example.org", "eve@example", "fay@example.o"}));
    EXPECT_TRUE(field->isRounded(0));
    EXPECT_FALSE(field->isRounded(1)) << "no dot and two letters after the at sign: plain text";
    EXPECT_FALSE(field->isRounded(2));

    // Backspace in the empty field takes the last token; the last one gone
    // disables the button again.
    field->editor()->setFocus();
    for (int i = 0; i < 3; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
        QCoreApplication::sendEvent(field->editor(), &press);
    }
    EXPECT_TRUE(field->tokens().isEmpty());
    EXPECT_FALSE(sheet->send()->isEnabled());
}

TEST_F(ShareSheetTest, SendingInvitesLowerCasedAddressesAndEmptiesTheField) {
    auto* sheet = makeSheet(shareMediaInfo(accountSession().settings(), record(shareId)));
    ASSERT_TRUE(listed(sheet, 2));
    sheet->email()->typeText(QStringLiteral("Dan@Example.org, cy@example.org"));
    sheet->send()->click();
    EXPECT_TRUE(sheet->progress()->isAnimating());
    EXPECT_TRUE(sheet->progress()->isVisible());

    // A remove press while the invitation runs does nothing.
    sheet->emailCell(0)->removeButton()->click();
    ASSERT_TRUE(listed(sheet, 3));
    EXPECT_TRUE(server.journal("DELETE", "/v1/shares/" + shareId).empty());
    EXPECT_EQ(cellTexts(sheet), (std::vector<std::string>{"bea@example.org", "cy@example.org", "dan@example.org"}));
    const auto sent = server.journal("POST", "/v1/shares");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["data"],
              nlohmann::json::array({"dan@example.org", "cy@example.org"}));
    EXPECT_TRUE(sheet->email()->value().isEmpty());
    EXPECT_FALSE(sheet->send()->isEnabled());
    EXPECT_FALSE(sheet->progress()->isAnimating());
    EXPECT_FALSE(sheet->progress()->isVisible());

    // Afterwards the same press revokes: the row goes.
    sheet->emailCell(0)->removeButton()->click();
    ASSERT_TRUE(listed(sheet, 2));
    EXPECT_EQ(cellTexts(sheet), (std::vector<std::string>{"cy@example.org", "dan@example.org"}));
    EXPECT_EQ(server.journal("DELETE", "/v1/shares/" + shareId).size(), 1u);
}

// Nobody invited: the list says so. An entry that is no address is refused
// with a warning and goes back into the text to be corrected; the addresses
// stay as tokens.
TEST_F(ShareSheetTest, AnEmptyListSaysSoAndARefusedEntryGoesBackToTheText) {
    auto* unshared = makeSheet(shareMediaInfo(accountSession().settings(), record(std::nullopt)));
    runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(unshared->emailList()->count(), 0);
    EXPECT_TRUE(unshared->noInvitees()->isVisible());
    EXPECT_EQ(unshared->noInvitees()->text(), QStringLiteral("Nobody has been invited to this video yet."));
    unshared->close();

    auto* sheet = makeSheet(shareMediaInfo(accountSession().settings(), record(shareId)));
    ASSERT_TRUE(listed(sheet, 2));
    EXPECT_FALSE(sheet->noInvitees()->isVisible());
    presenter->alerts.clear();
    sheet->email()->typeText(QStringLiteral("dan@example.org, eve@example"));
    sheet->send()->click();
    runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.journal("POST", "/v1/shares").empty());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].style, AlertStyle::warning);
    EXPECT_EQ(sheet->email()->tokens(), QStringList{"dan@example.org"});
    EXPECT_EQ(sheet->email()->editor()->text(), QStringLiteral("eve@example"));
    EXPECT_TRUE(sheet->send()->isEnabled());
}

TEST_F(ShareSheetTest, TheCopyConfirmationShowsOnlyWhenALinkWasCopied) {
    auto* sheet = makeSheet(shareMediaInfo(accountSession().settings(), record(shareId)));
    auto* confirmation = sheet->copiedToClipboardAutoHideHandler();
    EXPECT_EQ(confirmation->targetAlpha(), 0);
    sheet->copyButton()->click();
    EXPECT_EQ(clipboard->texts, std::vector<std::string>{server.baseURL() + "/share/" + shareId});
    EXPECT_EQ(confirmation->targetAlpha(), 1);
    timers.advance(4.9);
    sheet->copyButton()->click();  // within the five seconds: they start anew
    timers.advance(4.9);
    EXPECT_EQ(confirmation->targetAlpha(), 1);
    timers.advance(0.2);
    EXPECT_EQ(confirmation->targetAlpha(), 0);

    // A video without a share: nothing copied, no confirmation.
    auto* bare = makeSheet(shareMediaInfo(accountSession().settings(), record(std::string())));
    EXPECT_TRUE(bare->shareLink()->text().isEmpty());
    clipboard->clears = 0;
    bare->copyButton()->click();
    EXPECT_EQ(clipboard->clears, 0);
    EXPECT_EQ(bare->copiedToClipboardAutoHideHandler()->targetAlpha(), 0);
    EXPECT_FALSE(bare->copiedToClipboardAutoHideHandler()->hasPendingHide());
}

// Close button, Escape and the window going away each close the sheet; the
// completion runs once whichever comes first and whatever follows.
TEST_F(ShareSheetTest, EveryWayOfClosingRunsTheCompletionOnce) {
    QWidget other;
    auto* otherField = new QLineEdit(&other);
    other.show();
    otherField->setFocus();
    int otherKeys = 0;
    struct KeySpy : QObject {
        int* count;
        explicit KeySpy(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::KeyPress) ++*count;
            return false;
        }
    } spy(&otherKeys);
    otherField->installEventFilter(&spy);
    auto escape = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(other.windowHandle(), &press);
    };

    // Escape typed in another window closes the sheet; that window never sees it.
    QPointer<ShareViewController> sheet = makeSheet(shareMediaInfo(accountSession().settings(), record(shareId)));
    escape();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(otherKeys, 0);
    sheet->closeButton()->click();
    host->hide();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(gone(sheet));
    escape();  // with no sheet the key goes where it was typed
    EXPECT_EQ(otherKeys, 1);

    // The window hiding takes the sheet with it; then its close button.
    host->show();
    completions = 0;
    sheet = makeSheet(shareMediaInfo(accountSession().settings(), record(shareId)));
    host->hide();
    EXPECT_EQ(completions, 1);
    if (sheet) sheet->close();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(gone(sheet));
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

std::vector<std::string>* gPaintWarnings = nullptr;

void keepPaintWarnings(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (gPaintWarnings && message.contains(QStringLiteral("QPainter")))
        gPaintWarnings->push_back(message.toStdString());
}

// The sheet fades in and out over the window while its copy confirmation
// has a fade of its own: painting it then drew one device with two
// painters at once ("QPainter::begin: A paint device can only be painted
// by one painter at a time.", once on opening and once on closing).
TEST_F(ShareSheetTest, FadingInAndOutPaintsWithOnePainter) {
    std::vector<std::string> warnings;
    gPaintWarnings = &warnings;
    const auto previous = qInstallMessageHandler(keepPaintWarnings);
    QPointer<ShareViewController> sheet = openShareSheet(
        host.get(), shareMediaInfo(accountSession().settings(), record(shareId)), sheetServices(), timers, [] {});
    ASSERT_TRUE(sheet);
    models.push_back(sheet->shareViewModel().shared_from_this());
    for (int i = 0; i < 4; ++i) {  // through the fade-in
        host->grab();
        runMainLoopFor(std::chrono::milliseconds(80));
    }
    sheet->copyButton()->click();  // the confirmation fades in
    runMainLoopFor(std::chrono::milliseconds(100));
    host->grab();
    sheet->closeButton()->click();  // and the sheet fades out with it
    for (int i = 0; i < 4 && sheet; ++i) {
        host->grab();
        runMainLoopFor(std::chrono::milliseconds(80));
    }
    qInstallMessageHandler(previous);
    gPaintWarnings = nullptr;
    EXPECT_TRUE(gone(sheet));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

}  // namespace
}  // namespace pm
