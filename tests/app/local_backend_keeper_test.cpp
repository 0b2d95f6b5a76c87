// The local backend's log: what the keeper starts writes its output there,
// and only the user may read it (it names ports, paths and the requests
// that failed). What a save that got no answer from the backend says: the
// local backend on this computer did not answer, and Retry starts it; a
// backend elsewhere is the network's business.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/app_settings.h"
#include "app/local_backend_keeper.h"
#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "platform/defaults.h"
#include "platform/folders.h"
#include "support/other_account.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pelmarot may start the local backend while one lives: the test run turns
// that off for the programs it starts (PELMAROT_NO_LOCAL_BACKEND).
class BackendStartsHere {
public:
    BackendStartsHere() {
        if (const char* off = std::getenv(kOff)) saved_ = off;
        ::unsetenv(kOff);
    }
    ~BackendStartsHere() {
        if (saved_) ::setenv(kOff, saved_->c_str(), 1);
    }
    BackendStartsHere(const BackendStartsHere&) = delete;
    BackendStartsHere& operator=(const BackendStartsHere&) = delete;

private:
    static constexpr const char* kOff = "PELMAROT_NO_LOCAL_BACKEND";
    std::optional<std::string> saved_;
};

// The installed backend program, standing in: it writes a line to each of
// its outputs and ends.
class KeeperLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int port = test::freePort();
        const auto folder = test::makeTempDir("keeper-program");
        program_ = folder / "pelmarot-backend";
        std::ofstream(program_) << "#!/bin/sh\necho \"out $*\"\necho \"err $*\" >&2\n";
        fs::permissions(program_, fs::perms::owner_all);
        // The backend's address, its port and program are read from the
        // settings the keeper is handed.
        settings_.defaults.set(BackendSettings::kBackendURL, "http://127.0.0.1:" + std::to_string(port));
        settings_.defaults.set(LocalBackendKeeper::kPortKey, std::int64_t{port});
        settings_.defaults.set(LocalBackendKeeper::kProgramKey, program_.string());
        args_ = "--port " + std::to_string(port);
    }
    BackendStartsHere startsHere_;
    test::AppSettings settings_;
    LocalBackendKeeper keeper_{settings_.defaults};
    fs::path program_;
    std::string args_;
};

TEST_F(KeeperLogTest, TheBackendsLogIsTheUsersAlone) {
    const fs::path log = folders::logDirectory().parent_path() / "local-backend.log";
    // A new log, and one an earlier version made readable to everyone.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier log, 0644" : "no log yet");
        std::error_code ec;
        fs::remove(log, ec);
        if (earlier) {
            fs::create_directories(log.parent_path());
            std::ofstream(log) << "earlier line\n";
            ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
        }
        // A launch of its own: the keeper of the first waits for the program
        // it started until it sees it end, instead of starting another.
        const LocalBackendKeeper keeper(settings_.defaults);
        ASSERT_EQ(keeper.ensureRunning(), LocalBackendKeeper::Outcome::started);
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                const auto text = test::fileText(log);
                return text.find("out " + args_) != std::string::npos && text.find("err " + args_) != std::string::npos;
            },
            20s))
            << test::fileText(log);
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (earlier) {
            EXPECT_EQ(test::fileText(log).rfind("earlier line\n", 0), 0u) << "the earlier lines were lost";
        }
    }
}

// A link in the log's place is not followed: the backend's output goes
// nowhere, and the file the link leads to stays as it was.
TEST_F(KeeperLogTest, ALinkInTheLogsPlaceIsNotWritten) {
    const fs::path log = folders::logDirectory().parent_path() / "local-backend.log";
    const fs::path elsewhere = test::makeTempDir("elsewhere") / "target";
    std::ofstream(elsewhere) << "kept\n";
    fs::create_directories(log.parent_path());
    std::error_code ec;
    fs::remove(log, ec);
    fs::create_symlink(elsewhere, log);
    ASSERT_EQ(keeper_.ensureRunning(), LocalBackendKeeper::Outcome::started);
    test::runMainLoopFor(1500ms);
    EXPECT_EQ(test::fileText(elsewhere), "kept\n");
    fs::remove(log, ec);
}

// Retry starts the backend only when it can: when starting it is turned
// off, its program is not installed, or the last start failed, the alert
// says so instead of "Retry starts it".
TEST_F(KeeperLogTest, WhenRetryCannotStartTheBackendTheAlertSaysWhy) {
    const std::string stopped =
        "The Pelmarot service on this computer (the local backend) is not answering, so the clip could not be "
        "uploaded. ";
    ASSERT_EQ(keeper_.unansweredMessage(), LocalBackendKeeper::stoppedMessage());
    ASSERT_EQ(keeper_.trouble(), LocalBackendKeeper::stoppedMessage());

    ::setenv("PELMAROT_NO_LOCAL_BACKEND", "1", 1);
    EXPECT_EQ(
        keeper_.unansweredMessage(),
        stopped +
            "Pelmarot does not start it, because PELMAROT_NO_LOCAL_BACKEND is set: start it yourself, then Retry.");
    ::unsetenv("PELMAROT_NO_LOCAL_BACKEND");

    // Nothing installed: not at the configured place, nor on the PATH.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", test::makeTempDir("empty-path").c_str(), 1);
    settings_.defaults.set(LocalBackendKeeper::kProgramKey, (program_.parent_path() / "missing").string());
    const auto none = keeper_.unansweredMessage();
    const auto troubleNone = keeper_.trouble();
    const bool besideTheTests = keeper_.findProgram().has_value();
    ::setenv("PATH", path.c_str(), 1);
    if (besideTheTests) GTEST_SKIP() << "a pelmarot-backend is installed beside the tests";
    EXPECT_EQ(none, stopped +
                        "Pelmarot cannot start it: its program, pelmarot-backend, is not installed. Install "
                        "it, then Retry.");
    EXPECT_EQ(troubleNone, none);

    // A program that cannot be run: the start fails, and the alert says why.
    const fs::path broken = program_.parent_path() / "broken-backend";
    std::ofstream(broken) << "\x7f" << std::string(64, '\0');
    fs::permissions(broken, fs::perms::owner_all);
    settings_.defaults.set(LocalBackendKeeper::kProgramKey, broken.string());
    ASSERT_EQ(keeper_.ensureRunning(), LocalBackendKeeper::Outcome::failed);
    const auto failed = keeper_.unansweredMessage();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rfind(stopped + "Pelmarot could not start its program: ", 0), 0u) << *failed;
    EXPECT_NE(failed->find("Exec format error"), std::string::npos) << *failed;
    EXPECT_EQ(failed->find("Retry starts it"), std::string::npos) << *failed;

    // Once a start works, Retry starts it again.
    settings_.defaults.set(LocalBackendKeeper::kProgramKey, program_.string());
    ASSERT_EQ(keeper_.ensureRunning(), LocalBackendKeeper::Outcome::started);
    EXPECT_EQ(keeper_.unansweredMessage(), LocalBackendKeeper::stoppedMessage());
}

// A backend program that starts and ends at once (here, its database cannot
// be opened) did not start: Retry goes on without waiting out its patience,
// and the alert gives the program's own words instead of "Retry starts it".
TEST_F(KeeperLogTest, ABackendThatEndsAsItStartsIsSaidWithItsOwnWords) {
    const std::string why =
        "cannot open the database /data/local-backend.sqlite: it cannot be opened (is its disk full, or not "
        "writable?)";
    std::ofstream(program_) << "#!/bin/sh\necho \"pelmarot-backend: " << why << "\" >&2\nexit 5\n";
    bool retried = false;
    keeper_.patienceSeconds = 120;
    keeper_.ensureRunningThen([&] { retried = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return retried; }, 60s)) << "Retry waited for a program that ended";
    const std::string said =
        "The Pelmarot service on this computer (the local backend) is not answering, so the clip could not be "
        "uploaded. Pelmarot could not start its program: it ended at once (exit status 5): " +
        why + ". Retry tries once more; the log says more.";
    EXPECT_EQ(keeper_.unansweredMessage(), said);
    EXPECT_EQ(keeper_.trouble(), said);

    // Once a start works, Retry starts it again.
    std::ofstream(program_) << "#!/bin/sh\n";
    ASSERT_EQ(keeper_.ensureRunning(), LocalBackendKeeper::Outcome::started);
    EXPECT_EQ(keeper_.unansweredMessage(), LocalBackendKeeper::stoppedMessage());
}

// Before a page of the local backend opens in the browser, the keeper makes
// the user's own backend answer at its address: it starts it when nothing
// answers, waits for it, and otherwise says what failed. The installed
// program stands in as a script: it marks that it ran, then does what the
// case says.
class KeeperStartTest : public KeeperLogTest {
protected:
    std::optional<std::string> askFor(const std::string& then) {
        started_ = program_.parent_path() / "started";
        std::ofstream(program_) << "#!/bin/sh\ntouch '" << started_.string() << "'\n" << then << "\n";
        std::optional<std::optional<std::string>> answer;
        keeper_.whenAnswering(url() + "/login?client=mac",
                              [&](const std::optional<std::string>& why) { answer = why; });
        EXPECT_TRUE(test::runMainLoopUntil([&] { return answer.has_value(); }, 30s)) << "no answer";
        return answer.value_or("no answer");
    }
    std::string url() const { return BackendSettings::string(settings_.defaults, BackendSettings::kBackendURL, ""); }
    int port() const { return std::atoi(url().substr(url().rfind(':') + 1).c_str()); }
    bool started() const { return fs::exists(started_); }
    fs::path started_;
};

// Hears how often the keeper says that the backend it started answers.
struct CountingReturns final : BackendReturnListener {
    int heard = 0;
    void backendAnswersAgain() override { ++heard; }
};

// A shell line that listens on `port` after `seconds`, for five seconds.
std::string listensAfter(double seconds, int port) {
    return "exec python3 -c 'import socket, time, sys\ntime.sleep(" + std::to_string(seconds) +
           ")\ns = socket.socket()\ns.bind((\"127.0.0.1\", int(sys.argv[1])))\ns.listen(8)\ntime.sleep(5)' " +
           std::to_string(port);
}

TEST_F(KeeperStartTest, APageOpensOnlyOnceTheUsersOwnBackendAnswers) {
    CountingReturns returns;
    keeper_.setReturnListener(&returns);
    // It listens a moment after its start.
    EXPECT_EQ(askFor(listensAfter(0.3, port())), std::nullopt);
    EXPECT_TRUE(started());
    EXPECT_TRUE(LocalBackendKeeper::answers(port()));
    EXPECT_EQ(returns.heard, 1) << "what waits for the backend's return is not told";
    // Answering now, it is not started again.
    fs::remove(started_);
    EXPECT_EQ(askFor("exit 0"), std::nullopt);
    EXPECT_FALSE(started());
    EXPECT_EQ(returns.heard, 1);
    keeper_.setReturnListener(nullptr);
}

// The launch starts the backend, and the saves the last run left unfinished
// go on only once it answers: the wait for it starts no second program (which
// would find the port taken and end), and the save is not told that the
// backend is down while it comes up. A launch start that fails is said with
// the program's own words.
TEST_F(KeeperStartTest, TheLaunchsStartIsWaitedForNotMadeAgain) {
    const fs::path starts = program_.parent_path() / "starts";
    auto program = [&](const std::string& then) {
        std::ofstream(program_) << "#!/bin/sh\necho started >> '" << starts.string() << "'\n" << then << "\n";
    };
    CountingReturns returns;
    keeper_.setReturnListener(&returns);
    struct Case {
        const char* what;
        std::string then;
        bool answers;
        std::optional<std::string> said;
    };
    const std::string why = "cannot open the database /data/local-backend.sqlite";
    const Case cases[] = {
        {"it listens a second after its start", listensAfter(1, port()), true, std::nullopt},
        {"it ends a moment after its start", "sleep 0.5\necho \"pelmarot-backend: " + why + "\" >&2\nexit 5", false,
         "The Pelmarot service on this computer (the local backend) is not answering, so the clip could not be "
         "uploaded. Pelmarot could not start its program: it ended at once (exit status 5): " +
             why + ". Retry tries once more; the log says more."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !LocalBackendKeeper::answers(port()); }, 30s));
        std::error_code ec;
        fs::remove(starts, ec);
        program(c.then);
        returns.heard = 0;
        ASSERT_EQ(keeper_.ensureRunning(), LocalBackendKeeper::Outcome::started);
        std::optional<std::optional<std::string>> trouble;
        bool answered = false;
        keeper_.ensureRunningThen([&] {
            answered = LocalBackendKeeper::answers(port());
            trouble = keeper_.trouble();
        });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return trouble.has_value(); }, 60s));
        EXPECT_EQ(answered, c.answers);
        EXPECT_EQ(*trouble, c.said);
        EXPECT_EQ(test::fileText(starts), "started\n") << "the backend's program was started again";
        EXPECT_EQ(returns.heard, c.answers ? 1 : 0);
    }
    keeper_.setReturnListener(nullptr);
}

TEST_F(KeeperStartTest, AFailedStartOpensNothingAndSaysWhatFailed) {
    const std::string words =
        "The data folder /srv/shared belongs to another account (nobody): the backend keeps its data only where it is "
        "the user's own";
    EXPECT_EQ(askFor("echo \"pelmarot-backend: " + words + "\" >&2\nexit 6"),
              "The Pelmarot service on this computer ended as it started (exit status 6): " + words +
                  ". So the page was not opened.");
    keeper_.patienceSeconds = 2;
    EXPECT_EQ(askFor("exec sleep 5"),
              "The Pelmarot service on this computer was started but did not answer within 2 seconds, so the page was "
              "not opened.");
    settings_.defaults.set(LocalBackendKeeper::kProgramKey, (program_.parent_path() / "missing").string());
    const auto path = std::getenv("PATH");
    ::setenv("PATH", program_.parent_path().parent_path().c_str(), 1);
    const auto missing = askFor("exit 0");
    if (path) ::setenv("PATH", path, 1);
    EXPECT_EQ(missing,
              "The Pelmarot service on this computer does not answer, and it cannot be started: "
              "pelmarot-backend is not installed, so the page was not opened.");
}

// Another account on the port (while the user's backend is down) is said as
// it is: nothing is started, and no page opens.
TEST_F(KeeperStartTest, AnotherAccountOnThePortIsSaidAndNothingStarts) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    test::OtherAccountListener squatter(port());
    ASSERT_EQ(squatter.port(), port());
    const auto why = askFor("exit 0");
    EXPECT_EQ(why, PelmarotError::portTaken(port(), "nobody").description());
    EXPECT_FALSE(started());
}

TEST(LocalBackendKeeperTest, NoAnswerIsTheLocalBackendsOnlyWhenTheBackendIsLocal) {
    const BackendStartsHere startsHere;
    // The address and the port are read from the settings the keeper is handed.
    test::AppSettings settings;
    const LocalBackendKeeper keeper(settings.defaults);
    // An installed program: Retry can start it.
    const fs::path program = test::makeTempDir("keeper-installed") / "pelmarot-backend";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    settings.defaults.set(LocalBackendKeeper::kProgramKey, program.string());
    struct Case {
        const char* url;
        std::int64_t port;  // the setting "LocalBackendPort"
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:48123", 48123, true},
        {"http://localhost:48123/", 48123, true},
        {"http://127.0.0.1:48124", 48123, false},  // not the local backend's port
        {"https://backend.example.com", 48123, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        settings.defaults.set(BackendSettings::kBackendURL, std::string(c.url));
        settings.defaults.set(LocalBackendKeeper::kPortKey, c.port);
        const auto said = keeper.unansweredMessage();
        if (c.local) {
            ASSERT_TRUE(said);
            EXPECT_EQ(*said, LocalBackendKeeper::stoppedMessage());
        } else {
            EXPECT_FALSE(said) << *said;
        }
    }
    const std::string text = LocalBackendKeeper::stoppedMessage();
    EXPECT_NE(text.find("local backend) is not answering"), std::string::npos) << text;
    EXPECT_NE(text.find("Retry starts it"), std::string::npos) << text;
    EXPECT_EQ(text.find("Internet"), std::string::npos) << text;
    // A port kept in other settings is not the keeper's: its own is the
    // default, and the address is not the local backend's.
    UserDefaults other(test::makeTempDir("keeper-other") / "defaults.json");
    settings.defaults.remove(LocalBackendKeeper::kPortKey);
    other.set(LocalBackendKeeper::kPortKey, std::int64_t{48123});
    settings.defaults.set(BackendSettings::kBackendURL, std::string("http://127.0.0.1:48123"));
    EXPECT_FALSE(keeper.unansweredMessage());
}

}  // namespace
}  // namespace pm
