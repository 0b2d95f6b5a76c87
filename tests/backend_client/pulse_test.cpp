// Heartbeat, web application token, contact form and event reports.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QUrl>

#include <fstream>
#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "backend_client/device_identifier.h"
#include "backend_client/event_logger.h"
#include "backend_client/pulse.h"
#include "backend_client/web_sign_in.h"
#include "backend_fixture.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "support/fake_account_state.h"
#include "support/log.h"
#include "support/scratch_settings.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

// Timers fired by hand.
class ManualTimers final : public TimerFactory {
public:
    // One repeating timer as it was requested: its interval in seconds and the task fire() runs.
    struct Entry {
        double interval;
        Task task;
    };
    // Every repeating timer requested, in order. Tests read its size and intervals.
    std::vector<Entry> repeating_;
    // A handle that stays valid and whose cancel does nothing, so a task stays in repeating_ for
    // fire() to run.
    class T final : public Timer {
    public:
        void cancel() override {}
        bool isValid() const override { return true; }
    };
    // A one-shot timer gets a handle, but its task is dropped and never runs.
    std::unique_ptr<Timer> oneShot(Queue&, double, Task) override { return std::make_unique<T>(); }
    std::unique_ptr<Timer> repeating(Queue&, double interval, Task task) override {
        repeating_.push_back({interval, std::move(task)});
        return std::make_unique<T>();
    }
    // Runs each repeating task once, at once, as if every interval had elapsed together.
    void fire() {
        for (auto& e : repeating_) e.task();
    }
};

class PulseTest : public test::BackendFixture {
protected:
    // Counts the requests the local backend has journaled for this method and path.
    std::size_t count(const std::string& method, const std::string& path) {
        return server.journal(method, path).size();
    }
};

// execute() sets one hourly repeating timer. While signed out, 30 ms of main loop bring no
// heartbeat. After sign-in, one fire sends one beat carrying the version and the device token.
TEST_F(PulseTest, HeartbeatBeatsOnlyWhileSignedIn) {
    ManualTimers timers;
    AppPulseTask task(accountSession(), backendAppShortVersion(hooks), timers);
    task.execute();
    ASSERT_EQ(timers.repeating_.size(), 1u);
    EXPECT_EQ(timers.repeating_[0].interval, 3600.0);
    test::runMainLoopFor(std::chrono::milliseconds(30));
    EXPECT_EQ(count("POST", "/v1/heartbeat"), 0u);

    ASSERT_TRUE(signIn());
    timers.fire();
    ASSERT_TRUE(runMainLoopUntil([&] { return count("POST", "/v1/heartbeat") == 1; }));
    const auto beat = server.journal("POST", "/v1/heartbeat")[0];
    EXPECT_EQ(beat.body, R"({"clientVersion":"9.8.7"})");
    EXPECT_EQ(beat.header("Authorization"), "Bearer " + *accountSession().deviceToken());
    EXPECT_EQ(beat.header("Accept"), "application/json");
    EXPECT_EQ(beat.header("Content-Type"), "application/json");
}

// Each account's requests go to the backend set in the settings it carries:
// two accounts handed two settings files, each naming its own backend, beat
// each to its own, and neither reaches the other's.
TEST_F(PulseTest, EachAccountBeatsToTheBackendOfItsOwnSettings) {
    // A second local backend, so that a beat reaching the wrong server shows up in its journal.
    localbackend::LocalBackend other;
    ASSERT_TRUE(other.start());
    UserDefaults mine(test::makeTempDir("mine") / "defaults.json");
    mine.set(BackendSettings::kBackendURL, server.baseURL());
    UserDefaults theirs(test::makeTempDir("theirs") / "defaults.json");
    theirs.set(BackendSettings::kBackendURL, other.baseURL());
    // Both accounts share the error state and HTTP session, so only their tokens and settings
    // files differ, and the settings alone pick the server.
    test::HandedAccount mineAccount("token-of-mine", backendErrors(), httpSession(), mine);
    test::HandedAccount theirAccount("token-of-theirs", backendErrors(), httpSession(), theirs);
    ManualTimers timers;
    AppPulseTask mineTask(mineAccount, "1.0", timers);
    AppPulseTask theirTask(theirAccount, "2.0", timers);
    mineTask.execute();  // each beats at once
    theirTask.execute();
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return count("POST", "/v1/heartbeat") == 1 && other.journal("POST", "/v1/heartbeat").size() == 1; }));
    test::runMainLoopFor(std::chrono::milliseconds(50));  // nothing more arrives
    const auto here = server.journal("POST", "/v1/heartbeat");
    const auto there = other.journal("POST", "/v1/heartbeat");
    ASSERT_EQ(here.size(), 1u);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(here[0].header("Authorization"), "Bearer token-of-mine");
    EXPECT_EQ(there[0].header("Authorization"), "Bearer token-of-theirs");
    other.stop();
}

// A 503 with an HTML body is only reported to analytics and shows no alert. A later 401 carrying
// errorCode 1006 signs out, relaunches and shows exactly one alert.
TEST_F(PulseTest, AnInvalidSessionHeartbeatSignsOutWithoutOtherAlerts) {
    ASSERT_TRUE(signIn());
    localbackend::Fault f;
    f.status = 503;
    f.body = "<html>down</html>";
    f.times = 1;
    server.setFault("POST", "/v1/heartbeat", f);
    ManualTimers timers;
    AppPulseTask task(accountSession(), backendAppShortVersion(hooks), timers);
    // run() makes the first beat meet the 503. The timer fired below makes the next beat meet the
    // 401.
    task.run();
    ASSERT_TRUE(runMainLoopUntil([&] { return analytics.size() == 1; }));
    EXPECT_TRUE(presenter->alerts.empty());

    // Setting a fault on the same route again replaces the first one with the 401.
    f.status = 401;
    f.body = R"({"errorCode":1006})";
    server.setFault("POST", "/v1/heartbeat", f);
    timers.fire();
    ASSERT_TRUE(runMainLoopUntil([&] { return relaunches == 1; }));
    EXPECT_EQ(presenter->alerts.size(), 1u);
    EXPECT_FALSE(accountSession().isSignedIn());
}

// "Open web app" hands the browser a page of the user's own that posts the
// token: the address opened carries none (a browser's history keeps every
// address it opened), the page is the user's alone, it signs the browser in
// once while fresh, and it goes.
TEST_F(PulseTest, TheWebAppOpensAPrivatePageThatPostsTheTokenOnceWhileFresh) {
    ASSERT_TRUE(signIn());
    // A fresh folder stands in for the session's runtime folder. XDG_RUNTIME_DIR is saved, pointed
    // at it, and restored at the end of the test.
    const auto runtime = test::makeTempDir("runtime");
    // As the session makes it: the user's alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = before ? before : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    struct Page {
        std::string token, address, action, posted;
        std::filesystem::path file;
    };
    // Asks for a token, opens the web app, then reads the page file that the opened file URL
    // names. It pulls the form's action and the posted customToken out of the HTML, leaving either
    // empty if its pattern is not found.
    auto open = [&] {
        Page p;
        std::optional<std::string> token;
        TokenGenerator::generate(accountSession(), ProcessType::WebAppOpen(), [&](const std::string& t) { token = t; });
        EXPECT_TRUE(runMainLoopUntil([&] { return token.has_value(); }));
        p.token = token.value_or("");
        openWebApplication(accountSession().settings(), hooks, p.token);
        p.address = openedURLs.back();
        p.file = QUrl(QString::fromStdString(p.address)).toLocalFile().toStdString();
        std::ifstream in(p.file);
        const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch m;
        if (std::regex_search(html, m, std::regex(R"re(<form method="post" action="([^"]+)">)re"))) p.action = m[1];
        if (std::regex_search(html, m, std::regex(R"re(name="customToken" value="([^"]+)")re"))) p.posted = m[1];
        return p;
    };
    // What the browser does with the page: posts its form, from no origin.
    httplib::Client browser("127.0.0.1", server.port());
    struct Visit {
        std::string cookie, page;
    };
    // Posts the page's form as a browser would, with Origin null. On a 200 it keeps Set-Cookie,
    // follows the url= target in the body, and sends only the cookie's name=value part (the text
    // before the first ';'). Any failure returns empty fields.
    auto post = [&](const Page& p) {
        Visit v;
        auto r = browser.Post("/web/session", {{"Origin", "null"}}, "customToken=" + p.posted,
                              "application/x-www-form-urlencoded");
        if (!r || r->status != 200) return v;
        v.cookie = r->get_header_value("Set-Cookie");
        std::smatch m;
        const std::string body = r->body;
        if (!std::regex_search(body, m, std::regex(R"re(url=([^"]+)")re"))) return v;
        auto page = browser.Get(m[1].str(), {{"Cookie", v.cookie.substr(0, v.cookie.find(';'))}});
        if (page) v.page = page->body;
        return v;
    };

    const Page page = open();
    // The address is a local file URL, and the token appears only inside the page.
    EXPECT_EQ(page.address.rfind("file:///", 0), 0u) << page.address;
    EXPECT_EQ(page.address.find(page.token), std::string::npos) << "the token is in the address";
    EXPECT_EQ(page.action, server.baseURL() + "/web/session");
    EXPECT_EQ(page.posted, page.token);
    // The page lies in runtime/pelmarot, the file is 0600 and owned by the effective user, and the
    // folder is 0700.
    EXPECT_EQ(page.file.parent_path(), runtime / "pelmarot");
    struct stat st {};
    ASSERT_EQ(::stat(page.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(page.file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(desktop::isOpenableURL(page.address));

    // The first post signs in with a SameSite=Strict cookie. The second post of the same token
    // gets no cookie and the expired page, so each token signs in once.
    const Visit first = post(page);
    EXPECT_NE(first.cookie.find("SameSite=Strict"), std::string::npos) << first.cookie;
    EXPECT_NE(first.page.find("Signed in as me@localhost"), std::string::npos) << first.page;
    const Visit again = post(page);
    EXPECT_TRUE(again.cookie.empty());
    EXPECT_NE(again.page.find("This link has expired"), std::string::npos) << again.page;

    // A link that waited too long signs nobody in.
    const Page late = open();
    {
        // Under the server's database lock, this moves the token's creation time back 3600
        // seconds, so it reads as an hour old when posted.
        std::lock_guard lock(server.dbMutex());
        store::Statement(server.database(), "UPDATE custom_tokens SET created = created - 3600 WHERE token = ?")
            .bind(1, late.token)
            .exec();
    }
    const Visit stale = post(late);
    EXPECT_TRUE(stale.cookie.empty());
    EXPECT_NE(stale.page.find("This link has expired"), std::string::npos) << stale.page;

    // The pages go once their tokens have expired.
    removeWebSignInPages(0);
    EXPECT_FALSE(std::filesystem::exists(page.file));
    EXPECT_FALSE(std::filesystem::exists(late.file));
    if (before)
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// Where the runtime folder is shared, another account may have made
// "pelmarot" there first (and could replace the page before the browser
// opens it): the page goes to a folder of the user's own instead.
TEST_F(PulseTest, TheWebAppPageStaysOutOfAnotherAccountsFolder) {
    // Handing a folder to uid 65534 with chown needs root, so other runs skip.
    if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs a test run as root (to hand it to uid 65534)";
    ASSERT_TRUE(signIn());
    namespace fs = std::filesystem;
    // A sticky, world-writable runtime folder in which "pelmarot" already belongs to uid 65534 and
    // is open to all (0777).
    const auto shared = test::makeTempDir("shared-runtime");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto theirs = shared / "pelmarot";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    // The same where the runtime folder is the user's but "pelmarot" in it
    // is another account's.
    const auto own = test::makeTempDir("own-runtime");
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(own / "pelmarot");
    ASSERT_EQ(::chown((own / "pelmarot").c_str(), 65534, 65534), 0);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = before ? before : "";
    // In both layouts the page must land in the application support folder under
    // Pelmarot/web-sign-in, the other account's folder must stay empty, and lstat checks owner and
    // modes without following links.
    for (const auto& runtime : {shared, own}) {
        SCOPED_TRACE(runtime.string());
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::optional<std::string> token;
        TokenGenerator::generate(accountSession(), ProcessType::WebAppOpen(), [&](const std::string& t) { token = t; });
        ASSERT_TRUE(runMainLoopUntil([&] { return token.has_value(); }));
        openWebApplication(accountSession().settings(), hooks, *token);
        const fs::path file = QUrl(QString::fromStdString(openedURLs.back())).toLocalFile().toStdString();
        EXPECT_EQ(file.parent_path(), *folders::applicationSupportDirectory() / "Pelmarot" / "web-sign-in");
        EXPECT_TRUE(fs::is_empty(runtime / "pelmarot")) << "the page went into another account's folder";
        struct stat st {};
        ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // Masking with 07777 also rules out setuid, setgid and sticky bits on the folder.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    if (before)
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// The token request is a POST with an empty body to the customToken route of this device's UUID,
// as read from the shared settings and the key store.
TEST_F(PulseTest, WebApplicationTokenRequestAndOpening) {
    ASSERT_TRUE(signIn());
    std::optional<std::string> token;
    TokenGenerator::generate(accountSession(), ProcessType::WebAppOpen(), [&](const std::string& t) { token = t; });
    ASSERT_TRUE(runMainLoopUntil([&] { return token.has_value(); }));
    const auto req =
        server.journal("POST", "/v1/devices/" + *PMUUID::deviceUUID(test::sharedSettings(), keyStore) + "/customToken");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].body, "");
    openWebApplication(accountSession().settings(), hooks, *token);
    ASSERT_FALSE(openedURLs.empty());
    // Opening goes through a local file, and the token never appears in the URL.
    EXPECT_EQ(openedURLs.back().rfind("file:///", 0), 0u) << openedURLs.back();
    EXPECT_EQ(openedURLs.back().find(*token), std::string::npos);

    // A reply without "token" goes down the failure path, with the alert.
    localbackend::Fault f;
    f.status = 200;
    f.body = "{}";
    // The route here is a pattern, so the fault covers the customToken request whatever the
    // device's UUID.
    server.setFault("POST", ".*/customToken", f);
    bool failed = false;
    TokenGenerator::generate(
        accountSession(), ProcessType::WebAppOpen(), [](const std::string&) { FAIL(); }, [&] { failed = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return failed; }));
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("FailedToOpenWebApp"));
}

// newestLogFile is injected, so the test chooses which file counts as the newest log.
TEST_F(PulseTest, ContactFormSendsTheTextAndTheNewestLog) {
    ASSERT_TRUE(signIn());
    const auto dir = test::makeTempDir("logs");
    const auto log = dir / "Pelmarot 2026-12-12.log";
    std::ofstream(log) << "line one\nline two\n";
    ContactQuerySender sender(accountSession());
    sender.newestLogFile = [log] { return std::optional<std::filesystem::path>(log); };

    int ok = 0;
    sender.send(
        "Hello \xc3\xa9", true, [&] { ++ok; }, [] { FAIL(); });
    ASSERT_TRUE(runMainLoopUntil([&] { return ok == 1; }));
    sender.send(
        "Without log", false, [&] { ++ok; }, [] { FAIL(); });
    ASSERT_TRUE(runMainLoopUntil([&] { return ok == 2; }));

    const auto sent = server.journal("POST", "/v1/usermessage");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *accountSession().deviceToken());
    ASSERT_EQ(sent[0].formFields.size(), 2u);
    EXPECT_EQ(sent[0].formFields[0].name, "description");
    EXPECT_EQ(sent[0].formFields[0].content, "Hello \xc3\xa9");
    EXPECT_EQ(sent[0].formFields[0].filename, "");
    EXPECT_EQ(sent[0].formFields[1].name, "input");
    EXPECT_EQ(sent[0].formFields[1].filename, "Pelmarot 2026-12-12.log");
    EXPECT_EQ(sent[0].formFields[1].content, "line one\nline two\n");
    ASSERT_EQ(sent[1].formFields.size(), 1u);
    EXPECT_EQ(sent[1].formFields[0].content, "Without log");

    // No log file at all: nothing is sent and no closure runs.
    sender.newestLogFile = [] { return std::optional<std::filesystem::path>(); };
    sender.send(
        "x", true, [] { FAIL(); }, [] { FAIL(); });
    test::runMainLoopFor(std::chrono::milliseconds(30));
    EXPECT_EQ(server.journal("POST", "/v1/usermessage").size(), 2u);

    // A refusal shows the support alert and calls the failure closure.
    localbackend::Fault f;
    // A 413 refusal takes the failure path, with one support alert titled by the MessagFailed
    // string.
    f.status = 413;
    server.setFault("POST", "/v1/usermessage", f);
    sender.newestLogFile = [log] { return std::optional<std::filesystem::path>(log); };
    bool failed = false;
    sender.send(
        "x", true, [] { FAIL(); }, [&] { failed = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return failed; }));
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("MessagFailed"));
}

TEST_F(PulseTest, TheLogNeverHoldsTheTokenOrTheAddress) {
    // Every log line at trace level is copied into a string while signing in. The sink is removed
    // before the first assert, so an early return cannot leave it attached to the default logger.
    auto sink = std::make_shared<std::ostringstream>();
    auto ostreamSink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink);
    spdlog::default_logger()->sinks().push_back(ostreamSink);
    spdlog::default_logger()->set_level(spdlog::level::trace);
    const bool ok = signIn();
    spdlog::default_logger()->sinks().pop_back();
    ASSERT_TRUE(ok);
    const std::string text = sink->str();
    // Activation is logged, but neither the device token nor the account's address appears.
    EXPECT_NE(text.find("[Auth] activate device Unknown"), std::string::npos);
    EXPECT_EQ(text.find(*accountSession().deviceToken()), std::string::npos);
    EXPECT_EQ(text.find("me@localhost"), std::string::npos);
}

TEST_F(PulseTest, EventReportsCountEvenWhenTheBackendIsDown) {
    ASSERT_TRUE(signIn());
    // A logger names the device it is handed.
    DeviceInfo device;
    device.deviceName = "studio-pc";
    // The event message is built from the clip name and the destination, and the body carries the
    // device name the logger was handed.
    PelmarotEventLogger logger(device, accountSession(), secureStore());
    logger.logExport("Pelmarot-clip-1.mp4", "the local Movies folder");
    ASSERT_TRUE(runMainLoopUntil([&] { return count("POST", "/v1/events") == 1; }));
    const auto e = server.journal("POST", "/v1/events")[0];
    EXPECT_EQ(nlohmann::json::parse(e.body),
              (nlohmann::json{{"deviceName", "studio-pc"},
                              {"message", "User exported clip Pelmarot-clip-1.mp4 to the local Movies folder"}}));
    EXPECT_EQ(e.header("Authorization"), "Bearer " + *accountSession().deviceToken());
    // Each report also adds one to numberOfVideosExported in the secure store.
    EXPECT_EQ(secureStore().integer("numberOfVideosExported"), 1);

    // With the backend stopped, send still adds to the count before the main loop runs, and the
    // failed request raises no alert.
    server.stop();
    logger.send("box", "offline");
    EXPECT_EQ(secureStore().integer("numberOfVideosExported"), 2);
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(presenter->alerts.empty());
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

TEST_F(PulseTest, ContactFormTakesTheFileLoggersNewestFile) {
    ASSERT_TRUE(signIn());
    FileLogger logFile(test::makeTempDir("contact-logs"));
    const auto folder = logFile.folder();
    std::filesystem::create_directories(folder);
    // Both the file names and the write times below make the 12th the newest file.
    const auto older = folder / "pelmarot_2026-12-10.log";
    const auto newer = folder / "pelmarot_2026-12-12.log";
    std::ofstream(older) << "old";
    std::ofstream(newer) << "new";
    // Sets the older file's write time 48 hours before the newer one's.
    std::filesystem::last_write_time(older, std::filesystem::last_write_time(newer) - std::chrono::hours(48));
    ContactQuerySender sender(accountSession(), [&logFile] { return logFile.newestLogFile(); });
    bool ok = false;
    sender.send(
        "hi", true, [&] { ok = true; }, nullptr);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return ok; }));
    const auto sent = server.journal("POST", "/v1/usermessage");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].formFields.size(), 2u);
    EXPECT_EQ(sent[0].formFields[1].filename, "pelmarot_2026-12-12.log");
    EXPECT_EQ(sent[0].formFields[1].content, "new");
    // The attached log is sent as text/plain.
    EXPECT_EQ(sent[0].formFields[1].contentType, "text/plain");
    // Removes the two log files the test wrote.
    std::filesystem::remove(older);
    std::filesystem::remove(newer);
}

}  // namespace
}  // namespace pm
