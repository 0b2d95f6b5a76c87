/*
 * Tests the diagnostics side of the program: which log file is attached to a report and when it is
 * too big, the crash-report encoding round trip, and the crash reporter's write-then-send cycle.
 * Forked children crash for real, so that the signal handler's report, its hand-off to an earlier
 * handler and the symbolizing script can be checked from the parent. The launch task is checked
 * for attaching log sinks, sending launch events, replaying a settings warning raised before any
 * sink existed, and reading the analytics secret from the settings it is handed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app_settings.h"
#include "app/crash_report.h"
#include "app/diagnostics.h"
#include "app/launch_tasks.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "support/analytics.h"
#include "support/log.h"
#include "support/preference_keys.h"
#include "support/test_util.h"

namespace pm {
namespace {

// Writes exactly n bytes, so a file can sit right at the attachment limit or one byte past it.
void writeSize(const std::filesystem::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
}

// The first path in the list decides: with exact first it is attached whole even though small is
// also listed, and with bigger first the result is a placeholder rather than a fallback to small.
TEST(DiagnosticsAttachmentTest, NewestLogUpToFiveMiBIsAttachedWhole) {
    const auto dir = test::makeTempDir("logs");
    const auto exact = dir / "exact.log", bigger = dir / "bigger.log", small = dir / "small.log";
    writeSize(exact, Diagonstics::kMaxAttachedLogSize);
    writeSize(bigger, Diagonstics::kMaxAttachedLogSize + 1);
    { std::ofstream(small) << "line one\n"; }
    auto a = Diagonstics::attachmentForLogs({exact, small});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text.size(), Diagonstics::kMaxAttachedLogSize);
    EXPECT_EQ(a->fileName, exact.string());
    // One byte over the limit still returns an attachment, but with placeholder text in place of
    // the log.
    a = Diagonstics::attachmentForLogs({bigger, small});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, "Logs too big to attach");
    a = Diagonstics::attachmentForLogs({small});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, "line one\n");
    // An empty list and a file that does not exist both give no attachment at all, not an empty
    // one.
    EXPECT_FALSE(Diagonstics::attachmentForLogs({}));
    EXPECT_FALSE(Diagonstics::attachmentForLogs({dir / "missing.log"}));
}

// Every field gets a value other than its default, so the equality after decoding shows that each
// one survives the round trip.
TEST(CrashReportTest, EncodesAndDecodesEveryField) {
    CrashReportData d;
    d.appIdentifier = "com.pelmarot.Pelmarot";
    d.appVersion = "1.0.0";
    d.shortVersion = "1.0";
    d.signal = SIGSEGV;
    d.signalName = "SIGSEGV";
    d.crashTime = 1800000000;
    d.processId = 4242;
    // Frames mix a tiny value with one that needs more than 32 bits, so a narrowed field would
    // fail the equality.
    d.frames = {0x401000, 0x7fffdeadbeefULL, 1};
    d.osName = "Linux";
    d.attachmentName = "/logs/pelmarot.log";
    // The length argument keeps the embedded NUL; built from a plain literal, the string would
    // stop at it.
    d.attachmentText = std::string("bytes\0with nul", 14);
    d.moduleLoadAddress = 0x55d0c0de0000ULL;
    d.moduleBuildId = "9f3c0a7b51e2d4c8a6b0f1e2d3c4b5a697887766";
    d.modulePath = "/usr/bin/pelmarot";
    d.moduleSize = 0x2a1000;
    const auto bytes = encodeCrashReport(d);
    // Field 1, wire type 2 (length-delimited) comes first.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x0a);
    EXPECT_EQ(decodeCrashReport(bytes), d);
    // Malformed bytes fail to decode, while empty input decodes to a default report, so empty and
    // broken input are told apart.
    EXPECT_FALSE(decodeCrashReport(std::string("\xff\xff\xff", 3)));
    EXPECT_EQ(decodeCrashReport(std::string()), CrashReportData{});
}

// Logs each delegate call in order and returns a fixed attachment, so the sent report can be
// checked for it.
struct RecordingDelegate final : CrashReporterDelegate {
    std::vector<std::string> log;
    std::optional<CrashAttachment> attachments(const CrashReportData& r) override {
        log.push_back("attachments " + r.signalName);
        return CrashAttachment{"log.txt", "the log"};
    }
    void crashReporterDidSend() override { log.push_back("sent"); }
    void crashReporterDidFail() override { log.push_back("failed"); }
};

// The report is written from the running process without a crash, so its process id is this one's
// and its frames come from the current stack.
TEST(CrashReportTest, AReportWrittenAtACrashIsDeliveredAtTheNextStart) {
    CrashReporter reporter(test::makeTempDir("crashes"));
    auto delegate = std::make_shared<RecordingDelegate>();
    reporter.setDelegate(delegate);
    EXPECT_FALSE(reporter.sendPendingReport());  // nothing pending
    ASSERT_TRUE(reporter.writePendingReport(SIGABRT));
    ASSERT_TRUE(std::filesystem::exists(reporter.pendingReportFile()));
    EXPECT_TRUE(reporter.sendPendingReport());
    // The attachment is asked for before the send succeeds, and after sending the pending file is
    // gone and exactly one file is in the sent folder.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"attachments SIGABRT", "sent"}));
    EXPECT_FALSE(std::filesystem::exists(reporter.pendingReportFile()));
    std::vector<std::filesystem::path> sent;
    for (const auto& e : std::filesystem::directory_iterator(reporter.sentFolder())) sent.push_back(e.path());
    ASSERT_EQ(sent.size(), 1u);
    std::ifstream in(sent[0], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto report = decodeCrashReport(bytes);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal, SIGABRT);
    EXPECT_EQ(report->processId, static_cast<int>(::getpid()));
    EXPECT_FALSE(report->frames.empty());
    EXPECT_EQ(report->attachmentText, "the log");
}

// The real handler in a child process that crashes.
TEST(CrashReportTest, TheSignalHandlerWritesTheReport) {
    const auto folder = test::makeTempDir("crash-child");
    // Forking keeps the real crash inside the child; the child never returns to the test runner,
    // since it either dies or calls _exit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CrashReporter reporter(folder);
        reporter.start(true);
        std::raise(SIGSEGV);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must still die by SIGSEGV, so the handler writes its report and then lets the
    // signal end the process rather than exiting normally.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::ifstream in(folder / "pending.crash", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto report = decodeCrashReport(bytes);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalName, "SIGSEGV");
    EXPECT_EQ(report->processId, child);
}

// Where the child below faults, for the handler it installed before the
// program's own.
void* gFaultAddress = nullptr;

// A fault of the program's own (not a signal sent to it) is written down,
// then goes on to what handled it before: under a sanitizer, its report with
// the faulting stack; here, a handler of the test's that says where it
// faulted.
TEST(CrashReportTest, AFaultGoesOnToTheHandlerBeforeTheProgramsOwn) {
    const auto folder = test::makeTempDir("crash-fault");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A read of this inaccessible page faults with si_addr set to its address, unlike raise,
        // which gives no faulting address to check.
        gFaultAddress = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        struct sigaction before {};
        // A captureless lambda converts to a plain handler pointer; exit code 42 means the handler
        // was told the right address and 43 a wrong one.
        before.sa_sigaction = [](int, siginfo_t* info, void*) { ::_exit(info->si_addr == gFaultAddress ? 42 : 43); };
        before.sa_flags = SA_SIGINFO;
        // Installed before the reporter starts, so it is the handler that the reporter finds and
        // passes the fault on to.
        sigaction(SIGSEGV, &before, nullptr);
        CrashReporter reporter(folder);
        reporter.start(true);
        reporter.start(true);  // a second start does not hand the fault to itself
        // The volatile read cannot be dropped by the optimizer; this is where the child faults.
        [[maybe_unused]] const char c = *static_cast<volatile const char*>(gFaultAddress);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit shows that the earlier handler ran and ended the child, yet the reporter's
    // file must still have been written first.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the earlier handler was not told where the fault was";
    std::ifstream in(folder / "pending.crash", std::ios::binary);
    const auto report = decodeCrashReport(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalName, "SIGSEGV");
    EXPECT_EQ(report->processId, child);
}

// Not inlined, so that the crash has a frame of its own to be named by.
[[gnu::noinline]] void crashInAKnownPlace() {
    std::raise(SIGSEGV);
    asm volatile("");  // the call above is not the function's last act
}

// A report of a real crash, turned into function names by the script a
// developer runs on a saved report.
TEST(CrashReportTest, ASavedReportTurnsIntoFunctionNamesAndLines) {
    const auto folder = test::makeTempDir("crash-symbols");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CrashReporter reporter(folder);
        reporter.start(true);
        crashInAKnownPlace();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto report = folder / "pending.crash";
    std::ifstream in(report, std::ios::binary);
    const auto decoded = decodeCrashReport(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(decoded);
    // The parent's /proc/self/exe is the same executable that the forked child ran, so the
    // recorded module path must match it.
    EXPECT_EQ(decoded->modulePath, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(decoded->moduleBuildId.size(), 40u) << "a GNU build id is 20 bytes";
    EXPECT_NE(decoded->moduleLoadAddress, 0u) << "the program is position-independent";

    const auto output = test::makeTempDir("crash-symbols-out") / "symbols.txt";
    // Standard output and error both go to the file, so a failing script's messages appear in the
    // assertion.
    const std::string command = "python3 " PELMAROT_SOURCE_DIR "/scripts/symbolize-crash.py '" + report.string() +
                                "' > '" + output.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << std::ifstream(output).rdbuf();
    std::stringstream symbols;
    symbols << std::ifstream(output).rdbuf();
    const std::string text = symbols.str();
    // Both the crashing function and the test body must be named, so the symbolized stack has to
    // reach past the crash into its caller, with file and line.
    EXPECT_NE(text.find("pm::(anonymous namespace)::crashInAKnownPlace() at "), std::string::npos) << text;
    EXPECT_NE(text.find("diagnostics_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("CrashReportTest_ASavedReportTurnsIntoFunctionNamesAndLines_Test::TestBody() at "),
              std::string::npos)
        << text;

    // Another build of the program gives wrong lines: the script refuses it.
    const std::string other =
        "python3 " PELMAROT_SOURCE_DIR "/scripts/symbolize-crash.py '" + report.string() + "' /bin/ls > /dev/null 2>&1";
    EXPECT_NE(std::system(other.c_str()), 0);
}

// Both overloads record only the name, dropping properties, so the events can be compared as a
// plain ordered list.
struct CapturingClient final : AnalyticsClient {
    std::vector<std::string> events;
    void track(const std::string& name) override { events.push_back(name); }
    void track(const std::string& name, const AnalyticsProperties&) override { events.push_back(name); }
};

// The same settings, reporter and client serve two launches; FirstLaunch follows only the first
// AppLaunched, because FirstLaunchState writes its mark into those settings after the first run.
TEST(DiagnosticsTaskTest, SinksFirstThenLaunchEventsAndFirstLaunchOnlyOnce) {
    // The first-launch event is told from the settings the task is handed,
    // where the launch step writes it down.
    UserDefaults defaults(test::makeTempDir("diag-settings") / "defaults.json");
    CrashReporter reporter(test::makeTempDir("diag-crashes"));
    auto client = std::make_shared<CapturingClient>();
    int sinks = 0;
    for (int launch = 0; launch < 2; ++launch) {
        auto task = std::make_shared<Diagonstics>(
            Diagonstics::Environment{[&] { ++sinks; }, [client] { return client; }, &reporter, false,
                                     [] { return std::vector<std::filesystem::path>{}; }, &defaults});
        task->execute();
        FirstLaunchState(defaults).execute();
    }
    // Clears the analytics client the task registered, so later tests start without it.
    setAnalyticsClient(nullptr);
    EXPECT_EQ(sinks, 2);
    EXPECT_EQ(client->events, (std::vector<std::string>{"AppLaunched", "FirstLaunch", "AppLaunched"}));
}

// With no sinks and no warning receiver, the log is as it is before launch, so the damaged file's
// warning arises with nowhere to go.
TEST(DiagnosticsTaskTest, ASettingsWarningFromBeforeTheSinksReachesThem) {
    // The settings file is read before the log has sinks (the analytics
    // secret is a setting): its warning must still reach the log.
    detachAllLogSinks();
    UserDefaults::setWarningReceiver(nullptr);
    const auto file = test::makeTempDir("diag-settings") / "defaults.json";
    // The JSON is cut off mid-array, so reading the file fails.
    ASSERT_TRUE(writeFileAtomically(file, "{\"a\": [1,"));
    { UserDefaults damaged(file); }
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // The pattern puts the level in brackets before the message, which is why the search begins
    // with the warning level.
    sink->set_pattern("[%l] %v");
    CrashReporter reporter(test::makeTempDir("diag-crashes"));
    auto client = std::make_shared<CapturingClient>();
    test::AppSettings settings;
    auto task = std::make_shared<Diagonstics>(
        Diagonstics::Environment{[&] { attachLogSink(sink); }, [client] { return client; }, &reporter, false,
                                 [] { return std::vector<std::filesystem::path>{}; }, &settings.defaults});
    task->execute();
    setAnalyticsClient(nullptr);
    sink->flush();
    // Sinks and the receiver are cleared again so later tests do not log into this stream.
    detachAllLogSinks();
    UserDefaults::setWarningReceiver(nullptr);
    EXPECT_NE(out.str().find("[warning] [Core] Settings file " + file.string() + " is unreadable; kept as " +
                             file.string() + ".corrupt"),
              std::string::npos)
        << out.str();
    // Kept for the end of the launch, which tells the user.
    const auto kept = Diagonstics::settingsWarnings();
    // The kept warning carries the extra words about starting with defaults, which the logged line
    // does not.
    EXPECT_NE(std::find(kept.begin(), kept.end(),
                        "[Core] Settings file " + file.string() + " is unreadable; kept as " + file.string() +
                            ".corrupt, starting with defaults"),
              kept.end());
}

// A stored secret counts only when it reads as a UUID; otherwise, and for settings with nothing
// stored, the default secret is used. With nothing stored the result is 36 characters, the length
// of UUID text.
TEST(DiagnosticsTaskTest, SecretIsAUuidSetting) {
    CrashReporter reporter(test::makeTempDir("diag-crashes"));
    FileLogger logFile(test::makeTempDir("diag-logs"));
    test::AppSettings settings, other;
    const auto made = [&](const UserDefaults& defaults) {
        return Diagonstics(Diagonstics::applicationEnvironment(reporter, logFile, defaults));
    };
    EXPECT_EQ(made(settings.defaults).analyticsSecret().size(), 36u);
    settings.defaults.set(Diagonstics::kAnalyticsSecretKey, std::string("0123abcd-0000-4000-8000-00000000abcd"));
    EXPECT_EQ(made(settings.defaults).analyticsSecret(), "0123abcd-0000-4000-8000-00000000abcd");
    // Only the settings handed in count.
    EXPECT_EQ(made(other.defaults).analyticsSecret(), Diagonstics::kDefaultAnalyticsSecret);
    settings.defaults.set(Diagonstics::kAnalyticsSecretKey, std::string("not a uuid"));
    EXPECT_EQ(made(settings.defaults).analyticsSecret(), Diagonstics::kDefaultAnalyticsSecret);
}

}  // namespace
}  // namespace pm
