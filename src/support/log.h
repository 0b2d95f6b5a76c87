#pragma once
// The logging facility and the small pieces of our own around it.
//
// Every part of the system logs through spdlog's default logger at one of
// five severities (error, warn, info, debug, trace for "verbose"), the text
// starting with its bracketed area tag ("[Recorder] ", "[Core] ", ...).
// Until the diagnostics start-up attaches the sinks, lines go nowhere.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace pm {

// Makes the facility's logger (no sinks, every level admitted) the default.
// Idempotent; called first thing in main and by the test main.
void initLogging();
// Attaches a sink to the facility.
void attachLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
// Removes every sink (tests).
void detachAllLogSinks();
// The system-log sink (syslog, identity "pelmarot").
std::shared_ptr<spdlog::sinks::sink> makeSystemLogSink();
// The standard-error sink: where the log goes when no log file can be kept.
std::shared_ptr<spdlog::sinks::sink> makeStandardErrorSink();

// The rolling file sink: a file per day in the log folder. The program's
// main makes the one it logs to and hands it to who reads its files.
class FileLogger {
public:
    // Rolling period in seconds (one file per 24 hours) and how many files to
    // keep. Takes effect when the sink is made: call it before sink().
    void configure(double rollingFrequencySeconds, int maximumNumberOfLogFiles);
    // The sink, made on first use; null when today's file cannot be opened
    // (failure() says why; it is not tried again in this process).
    std::shared_ptr<spdlog::sinks::sink> sink();
    std::optional<std::string> failure() const;
    // The log files, newest first (empty when there is none).
    std::vector<std::filesystem::path> sortedLogFilePaths() const;
    std::optional<std::filesystem::path> newestLogFile() const;
    const std::filesystem::path& folder() const { return folder_; }
    explicit FileLogger(std::filesystem::path folder);

private:
    std::filesystem::path folder_;
    double rollingFrequency_ = 86400;
    int maxFiles_ = 7;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::optional<std::string> failure_;
    mutable std::mutex mutex_;
};

// Attaches `file`'s sink; when today's file cannot be opened, the
// standard-error sink instead, and says so in the log. True with the file.
bool attachFileLogOrStandardError(FileLogger& file);

enum class LogLevel { VERBOSE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4 };

const std::string& logLevelName(LogLevel level);
std::optional<LogLevel> logLevelFromName(const std::string& name);

// The facade that appends the caller's source file and line.
class PMLog {
public:
    // Sends "message (file:line)" at the level; nothing inside an extension.
    void log(LogLevel level, const std::string& message, const std::string& file, int line);
    static void debug(const std::string& message, const std::string& file, int line);
    static void log(const std::string& message, LogLevel level, const std::string& file, int line);
    static void error(const std::string& message, const std::string& file, int line);
    bool runningFromExtension() const { return runningFromExtension_; }
    // The text the facade sends.
    static std::string format(const std::string& message, const std::string& file, int line);
    explicit PMLog(bool runningFromExtension) : runningFromExtension_(runningFromExtension) {}

private:
    bool runningFromExtension_;
};

class PelmarotEventLogger;
// A holder of backend event loggers; nothing creates one.
class EventLogger {
public:
    std::optional<std::vector<std::shared_ptr<PelmarotEventLogger>>>& loggerList();

private:
    std::optional<std::vector<std::shared_ptr<PelmarotEventLogger>>> loggerList_;
};

}  // namespace pm
