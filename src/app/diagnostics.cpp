/*
 * Launch task that connects logging, sets the usage-analytics client and starts the crash
 * reporter, then acts as that reporter's delegate. applicationEnvironment builds the program's
 * Environment from references that must outlive it. The constructor stops the program if a
 * required part is missing and reads the analytics secret. execute attaches the sinks first, so
 * every later step can log. Settings-store warnings go into a process-wide list, guarded by a
 * mutex, that settingsWarnings copies.
 */
#include "app/diagnostics.h"

#include <mutex>
#include <regex>

#include "platform/defaults.h"
#include "platform/files.h"
#include "support/analytics.h"
#include "support/log.h"
#include "support/unwrap.h"

namespace pm {
namespace {

struct SettingsWarnings {
    std::mutex mutex;
    std::vector<std::string> texts;
};
// A function-local static, created on first use and shared by the warning receiver and
// settingsWarnings.
SettingsWarnings& settingsWarningList() {
    static SettingsWarnings list;
    return list;
}

std::string secretSetting(const UserDefaults& defaults) {
    // Only lower-case hex in 8-4-4-4-12 form passes; a missing key, a non-string value or
    // upper-case text falls back to the default secret.
    static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    auto v = defaults.object(Diagonstics::kAnalyticsSecretKey);
    if (v) {
        if (auto* s = std::get_if<std::string>(&*v); s && std::regex_match(*s, uuid)) return *s;
    }
    return Diagonstics::kDefaultAnalyticsSecret;
}

}  // namespace

Diagonstics::Environment Diagonstics::applicationEnvironment(CrashReporter& reporter, FileLogger& logFile,
                                                             const UserDefaults& defaults) {
    Environment env;
    env.defaults = &defaults;
    // Captures logFile by reference and runs only when execute calls it. A missing system-log sink
    // stops the program before the file sink is configured.
    env.attachSinks = [&logFile] {
        auto systemLog = makeSystemLogSink();
        if (!systemLog) fatalError("The system-log sink is missing");
        attachLogSink(systemLog);
        logFile.configure(kRollingFrequency, kMaximumNumberOfLogFiles);
        // Without today's file (no room, a folder that is not the user's)
        // the program still starts; the delegate tells the user.
        attachFileLogOrStandardError(logFile);
    };
    env.crashReporter = &reporter;
    // The paths are read when a crash report asks, not when the environment is built.
    env.logFiles = [&logFile] { return logFile.sortedLogFilePaths(); };
    return env;
}

Diagonstics::Diagonstics(Environment env) : env_(std::move(env)) {
    if (!env_.crashReporter) fatalError("The diagnostics were made without the crash reporter they start");
    if (!env_.attachSinks) fatalError("The diagnostics were made without the log's sinks to attach");
    if (!env_.logFiles) fatalError("The diagnostics were made without the log files a crash report takes");
    if (!env_.defaults) fatalError("The diagnostics were made without the user's settings: Diagonstics' defaults");
    analyticsSecret_ = secretSetting(*env_.defaults);
    // The analytics client is the one optional part; when left empty it gets the JSON-lines
    // default.
    if (!env_.makeAnalyticsClient) {
        env_.makeAnalyticsClient = [] { return makeJsonLinesAnalyticsClient(defaultAnalyticsFile()); };
    }
}

void Diagonstics::execute() {
    env_.attachSinks();
    // What the settings store noticed before the log had anywhere to go; the
    // delegate tells the user at the end of the launch.
    UserDefaults::setWarningReceiver([](const std::string& text) {
        spdlog::warn("{}", text);
        auto& list = settingsWarningList();
        std::lock_guard lock(list.mutex);
        list.texts.push_back(text);
    });
    CrashReporter& reporter = *env_.crashReporter;
    // weak_from_this needs the task to be owned by a shared_ptr by the time execute runs.
    reporter.setDelegate(weak_from_this());
    // The client is set before the reporter starts and before the launch events are tracked.
    setAnalyticsClient(env_.makeAnalyticsClient());
    reporter.start(env_.installCrashHandler);
    UsageAnalytics::track(AnalyticsEvent::AppLaunched);
    UsageAnalytics::trackFirstLaunch();
}

std::vector<std::string> Diagonstics::settingsWarnings() {
    auto& list = settingsWarningList();
    std::lock_guard lock(list.mutex);
    // Returns a copy made under the lock, so callers never see the list while it is being
    // appended.
    return list.texts;
}

// Only the newest file counts. If its size cannot be read there is no attachment; a 6 MB file
// exceeds kMaxAttachedLogSize and gets placeholder text instead of its content.
std::optional<CrashAttachment> Diagonstics::attachmentForLogs(const std::vector<std::filesystem::path>& newestFirst) {
    if (newestFirst.empty()) return std::nullopt;
    const auto& path = newestFirst.front();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    CrashAttachment attachment;
    attachment.fileName = std::filesystem::absolute(path, ec).string();
    if (size <= kMaxAttachedLogSize) {
        std::string content;
        attachment.text = readFile(path, content) ? content : "Unable to read the Log";
    } else {
        attachment.text = "Logs too big to attach";
    }
    return attachment;
}

std::optional<CrashAttachment> Diagonstics::attachments(const CrashReportData&) {
    spdlog::debug("[Debug] attachments callback invoked");
    auto attachment = attachmentForLogs(env_.logFiles());
    if (attachment) spdlog::debug("[Debug] attachments attached");
    return attachment;
}

void Diagonstics::crashReporterDidSend() { spdlog::debug("[Debug] Success to send crash report!"); }

void Diagonstics::crashReporterDidFail() { spdlog::warn("[Debug] Fail to send crash report!"); }

}  // namespace pm
