// The contact pane against the local backend on loopback: the question and
// the log as they arrive, the log's secrets removed, a refusal that keeps
// the question, and a message sent without any log file.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "app/app_settings.h"
#include "app/local_backend_keeper.h"
#include "app/preferences/contact_pane.h"
#include "backend_client/backend_fixture.h"
#include "backend_client/errors.h"
#include "backend_client/licensing_manager.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "uikit/localized.h"
#include "uikit/progress_overlay.h"
#include "uikit/small_controls.h"
#include "uikit/text_fields.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using test::runMainLoopUntil;

class ContactPaneTest : public test::BackendFixture {
protected:
    void SetUp() override {
        test::BackendFixture::SetUp();
        // The keeper tells the local backend by the address it is handed.
        settings.defaults.set(BackendSettings::kBackendURL, server.baseURL());
        ASSERT_TRUE(signIn());
        logDir = test::makeTempDir("contact-logs");
    }

    // The pane with the newest log given; the secrets are the account's.
    std::unique_ptr<ContactUsPreferenceViewController> makePane(std::optional<fs::path> log) {
        auto env = ContactUsPreferenceViewController::defaultEnvironment({.account = &accountSession(),
                                                                          .localBackend = &localBackend,
                                                                          .timers = &systemTimers(),
                                                                          .workers = &globalQueue()});
        env.newestLogFile = [log] { return log; };
        auto pane = std::make_unique<ContactUsPreferenceViewController>(env);
        pane->resize(480, 360);
        pane->show();
        pane->viewWillAppear();
        return pane;
    }
    test::AppSettings settings;
    LocalBackendKeeper localBackend{settings.defaults};
    std::vector<localbackend::JournalEntry> messages() { return server.journal("POST", "/v1/usermessage"); }
    bool sendAndWait(ContactUsPreferenceViewController& pane) {
        pane.sendButton()->click();
        EXPECT_TRUE(pane.progress() && pane.progress()->isShown());  // input blocked while it runs
        return runMainLoopUntil([&] { return !pane.statusLine()->text().isEmpty(); });
    }

    fs::path logDir;
};

TEST_F(ContactPaneTest, TheQuestionAndTheLogWithoutSecretsArrive) {
    const std::string token = *accountSession().deviceToken();
    const auto log = logDir / "pelmarot_2026-12-13.log";
    std::ofstream(log) << "[Core] started\n[Auth] device " << token << " for me@localhost\n"
                       << "[Net] GET /login?customToken=abc123&client=mac\n";
    auto pane = makePane(log);
    pane->question()->setPlainText("Why does it crash?\n  (twice)  ");
    ASSERT_TRUE(sendAndWait(*pane));

    const auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].formFields.size(), 2u);
    EXPECT_EQ(sent[0].formFields[0].name, "description");
    EXPECT_EQ(sent[0].formFields[0].content, "Why does it crash?\n  (twice)  ");  // unchanged
    EXPECT_EQ(sent[0].formFields[1].name, "input");
    EXPECT_EQ(sent[0].formFields[1].filename, "pelmarot_2026-12-13.log");
    EXPECT_EQ(sent[0].formFields[1].content,
              "[Core] started\n[Auth] device [removed] for [removed]\n"
              "[Net] GET /login?customToken=[removed]&client=mac\n");
    // The user's own log is left as it was.
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "[Core] started");

    EXPECT_EQ(pane->question()->toPlainText(), "");
    EXPECT_EQ(pane->statusLine()->text(), localized("ContactSent"));
    ASSERT_TRUE(runMainLoopUntil([&] { return !pane->progress()->isShown(); }));
    EXPECT_TRUE(presenter->alerts.empty());

    // Without the box checked no log goes, and an empty question is sent too.
    pane->attachlogs()->setChecked(false);
    pane->statusLine()->clear();
    ASSERT_TRUE(sendAndWait(*pane));
    ASSERT_EQ(messages().size(), 2u);
    ASSERT_EQ(messages()[1].formFields.size(), 1u);
    EXPECT_EQ(messages()[1].formFields[0].content, "");
}

TEST_F(ContactPaneTest, WithoutAnyLogFileTheMessageStillGoes) {
    auto pane = makePane(std::nullopt);
    pane->question()->setPlainText("No log here");
    ASSERT_TRUE(sendAndWait(*pane));
    EXPECT_EQ(pane->statusLine()->text(), localized("ContactSent"));
    ASSERT_EQ(messages().size(), 1u);
    ASSERT_EQ(messages()[0].formFields.size(), 2u);
    EXPECT_EQ(messages()[0].formFields[0].content, "No log here");
    EXPECT_EQ(messages()[0].formFields[1].content, "");  // an empty log in place of none
}

TEST_F(ContactPaneTest, ALogThatCannotBeReadStopsTheMessageVisibly) {
    auto pane = makePane(logDir);  // a folder where the log should be
    pane->question()->setPlainText("Keep me");
    ASSERT_TRUE(sendAndWait(*pane));
    EXPECT_EQ(pane->statusLine()->text(),
              localized("ContactNoAttachment").arg(QStringLiteral("the log file could not be read")));
    EXPECT_EQ(pane->question()->toPlainText(), "Keep me");
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(runMainLoopUntil([&] { return !pane->progress()->isShown(); }));
}

TEST_F(ContactPaneTest, ARefusalKeepsTheQuestionAndSaysWhy) {
    localbackend::Fault f;
    f.status = 500;
    f.times = 1;
    server.setFault("POST", "/v1/usermessage", f);
    auto pane = makePane(std::nullopt);
    pane->question()->setPlainText("Please keep me");
    ASSERT_TRUE(sendAndWait(*pane));
    EXPECT_EQ(pane->question()->toPlainText(), "Please keep me");
    EXPECT_EQ(pane->statusLine()->text(), localized("ContactNotSent"));
    ASSERT_EQ(presenter->alerts.size(), 1u);  // the sender's alert says why
    EXPECT_EQ(presenter->alerts[0].title, localizedString("MessagFailed"));
    EXPECT_FALSE(presenter->alerts[0].message.empty());
    ASSERT_TRUE(runMainLoopUntil([&] { return !pane->progress()->isShown(); }));

    // The next try goes through, and a new showing starts empty.
    pane->statusLine()->clear();
    ASSERT_TRUE(sendAndWait(*pane));
    EXPECT_EQ(pane->statusLine()->text(), localized("ContactSent"));
    pane->question()->setPlainText("draft");
    pane->viewWillDisappear();
    pane->viewWillAppear();
    EXPECT_EQ(pane->question()->toPlainText(), "");
}

// With the local backend (the configured backend is the local backend's
// address) nobody receives the message: the pane says it is kept on this
// computer, before and after Send, where it promised an answer by e-mail
// and thanked for a message "sent". Another backend keeps the old words.
TEST_F(ContactPaneTest, WithTheLocalBackendThePaneSaysTheMessageStaysOnThisComputer) {
    const auto log = logDir / "pelmarot_2026-12-14.log";
    std::ofstream(log) << "[Core] started\n";
    {
        auto pane = makePane(log);
        EXPECT_EQ(pane->intro()->text().toStdString(),
                  "Ask us anything, or tell us what went wrong. We answer by e-mail.");
    }
    settings.defaults.set(LocalBackendKeeper::kPortKey, DefaultsValue(std::int64_t{server.port()}));
    auto pane = makePane(log);
    EXPECT_EQ(pane->intro()->text().toStdString(),
              "Pelmarot uses the local backend on this computer: your message is kept here, in its database, and is "
              "not sent to anyone. No answer will come.");
    pane->question()->setPlainText("Is anyone there?");
    ASSERT_TRUE(sendAndWait(*pane));
    EXPECT_EQ(pane->statusLine()->text().toStdString(),
              "Your message is kept on this computer by the local backend. It was not sent to anyone.");
    const auto kept = messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].formFields[0].content, "Is anyone there?");
}

TEST_F(ContactPaneTest, LeavingThePaneCompletesTheOverlay) {
    localbackend::Fault slow;  // an answer that comes after the pane has gone
    slow.status = 200;
    slow.body = "{}";
    slow.delayMs = 400;
    server.setFault("POST", "/v1/usermessage", slow);
    auto pane = makePane(std::nullopt);
    pane->sendButton()->click();
    ASSERT_TRUE(pane->progress()->isShown());
    pane->viewWillDisappear();
    EXPECT_TRUE(runMainLoopUntil([&] { return !pane->progress()->isShown(); }));
    // The late answer completes it again, which changes nothing.
    EXPECT_TRUE(runMainLoopUntil([&] { return !pane->statusLine()->text().isEmpty(); }));
    EXPECT_FALSE(pane->progress()->isShown());
}

}  // namespace
}  // namespace pm
