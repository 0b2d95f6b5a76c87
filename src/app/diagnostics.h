#pragma once
// The first launch task: connects the log sinks, starts the usage-analytics
// client and the crash reporter, and sends the launch events. As the crash
// reporter's delegate it attaches the newest log file to each report.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/crash_report.h"
#include "app/launch_tasks.h"

namespace pm {

class AnalyticsClient;
class FileLogger;

class Diagonstics final : public AppLaunchTask,
                          public CrashReporterDelegate,
                          public std::enable_shared_from_this<Diagonstics> {
public:
    static constexpr std::uintmax_t kMaxAttachedLogSize = 5242880;  // 5 MiB
    static constexpr double kRollingFrequency = 86400;
    static constexpr int kMaximumNumberOfLogFiles = 7;
    // The settings key of the analytics secret (a UUID text).
    static constexpr const char* kAnalyticsSecretKey = "AnalyticsSecret";
    static constexpr const char* kDefaultAnalyticsSecret = "00000000-0000-4000-8000-000000000000";

    struct Environment {
        // Attach the log's sinks (required).
        std::function<void()> attachSinks;
        // The analytics client to start (default: the JSON-lines client).
        std::function<std::shared_ptr<AnalyticsClient>()> makeAnalyticsClient;
        CrashReporter* crashReporter = nullptr;  // required
        bool installCrashHandler = true;
        // The log files, newest first (required): the newest goes with a crash report.
        std::function<std::vector<std::filesystem::path>()> logFiles;
        // The user's settings, which may hold the analytics secret (required).
        const UserDefaults* defaults = nullptr;
    };
    // The program's: the system log, then `logFile` (or standard error when
    // today's file cannot be opened) as the sinks; `reporter` started with
    // its signal handler; `logFile`'s newest file with each crash report.
    // Both must outlive the task.
    static Environment applicationEnvironment(CrashReporter& reporter, FileLogger& logFile,
                                              const UserDefaults& defaults);

    // Stops the program where it is made without its sinks, its crash
    // reporter or its log files.
    explicit Diagonstics(Environment env);

    const std::string& analyticsSecret() const { return analyticsSecret_; }
    void execute() override;

    // CrashReporterDelegate.
    bool crashReporterShouldProcess() override { return true; }
    std::optional<CrashAttachment> attachments(const CrashReportData& report) override;
    void crashReporterDidSend() override;
    void crashReporterDidFail() override;

    // What the settings store said of this run's settings file (set aside as
    // unreadable), once the launch has started the diagnostics: for the user.
    static std::vector<std::string> settingsWarnings();

    // The attachment for a list of log files, newest first.
    static std::optional<CrashAttachment> attachmentForLogs(const std::vector<std::filesystem::path>& newestFirst);

private:
    Environment env_;
    std::string analyticsSecret_;
};

}  // namespace pm
