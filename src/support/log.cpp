/*
 * Sends every log line through one distributing sink owned by the process-wide default logger.
 * initLogging installs that logger once, and attachLogSink or attachFileLogOrStandardError then
 * add destinations (the daily file, syslog, standard error) to the distributing sink, so sinks can
 * arrive after the logger exists. FileLogger opens its daily file lazily under its own lock,
 * remembers a failure so it is not retried, and lists the log files in its folder newest first.
 * PMLog appends " (file:line)" to a message and forwards it at the matching spdlog level, and its
 * static forms keep only the last path component of the file.
 */
#include "support/log.h"

#include <sys/stat.h>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <cstdio>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/folders.h"

namespace pm {
namespace fs = std::filesystem;
namespace {

// One distributing sink for the whole process. The default logger holds it, so sinks added or
// removed here affect every later line without the logger being made again.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& distSink() {
    static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

}  // namespace

void initLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = std::make_shared<spdlog::logger>("pelmarot", distSink());
        // The logger admits every level, so any filtering is left to the sinks. Lines at info and
        // above are flushed at once, while debug and trace lines may wait in a buffer.
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
        // At this point the default logger's only sink is the still-empty distributing sink, so
        // attachLogSink sets this same pattern on each sink it adds.
        spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
    });
}

void attachLogSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    initLogging();
    if (!sink) return;
    // A sink attached already (the log file, attached early at the start)
    // is not attached twice: each line would be written twice.
    const auto attached = distSink()->sinks();
    // Sinks are compared by pointer, so a second, separate sink of the same kind is still added.
    if (std::find(attached.begin(), attached.end(), sink) != attached.end()) return;
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
    distSink()->add_sink(std::move(sink));
}

// The logger stays the default, so later lines go nowhere until a sink is attached again.
void detachAllLogSinks() { distSink()->set_sinks({}); }

std::shared_ptr<spdlog::sinks::sink> makeSystemLogSink() {
    // The last argument turns off spdlog's own formatting for this sink, so syslog receives the
    // bare message text.
    return std::make_shared<spdlog::sinks::syslog_sink_mt>("pelmarot", 0, LOG_USER, false);
}

std::shared_ptr<spdlog::sinks::sink> makeStandardErrorSink() {
    return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

FileLogger::FileLogger(fs::path folder) : folder_(std::move(folder)) {}

// Read under the same lock as sink(). The file count reaches the sink only when sink() first makes
// it, so a later call leaves an existing sink unchanged.
void FileLogger::configure(double rollingFrequencySeconds, int maximumNumberOfLogFiles) {
    std::lock_guard lock(mutex_);
    rollingFrequency_ = rollingFrequencySeconds;
    maxFiles_ = maximumNumberOfLogFiles;
}

std::shared_ptr<spdlog::sinks::sink> FileLogger::sink() {
    std::lock_guard lock(mutex_);
    // Made at most once. After success sink_ is returned; after a failure failure_ blocks any
    // retry and each call returns null.
    if (!sink_ && !failure_) {
        // The result is not checked. If the folder is missing, the sink constructor below fails to
        // open its file and the failure is recorded.
        folders::makePrivateDirectory(folder_);
        // A new file at midnight, i.e. every 24 hours; older files beyond the
        // maximum are removed by the sink.
        // Each log file is the user's alone.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            // Runs after every open, including each midnight rotation, so each new file gets the
            // private mode.
            if (file) ::fchmod(::fileno(file), folders::kPrivateFileMode);
        };
        try {
            // Rotates at hour 0, minute 0, and appends to an existing file for the day. A negative
            // count is raised to 0, which the sink takes as no limit.
            sink_ = std::make_shared<spdlog::sinks::daily_file_sink_mt>(
                (folder_ / "pelmarot.log").string(), 0, 0, false, static_cast<uint16_t>(std::max(0, maxFiles_)),
                handlers);
        } catch (const spdlog::spdlog_ex& e) {
            // No room, a folder that is not the user's, a file in the folder's
            // place: the program runs without its log file.
            failure_ = e.what();
        }
    }
    return sink_;
}

std::optional<std::string> FileLogger::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

bool attachFileLogOrStandardError(FileLogger& file) {
    // A non-null sink from the file logger means the file is open.
    if (auto sink = file.sink()) {
        attachLogSink(std::move(sink));
        return true;
    }
    // Asked again later in the start (the launch's diagnostics), the one
    // standard-error sink stays the only one and the warning is not repeated.
    static const auto standardError = makeStandardErrorSink();
    const auto attached = distSink()->sinks();
    // Every later call without a file returns false here, without adding the sink again or
    // repeating the warning.
    if (std::find(attached.begin(), attached.end(), standardError) != attached.end()) return false;
    attachLogSink(standardError);
    // Logged after the standard-error sink is attached, so this warning itself reaches standard
    // error.
    spdlog::warn("[Core] No log file ({}): the log goes to standard error only",
                 file.failure().value_or("it cannot be opened"));
    return false;
}

std::vector<fs::path> FileLogger::sortedLogFilePaths() const {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    // With the error-code form, a missing or unreadable folder yields an end iterator, so the
    // result is simply empty.
    for (const auto& e : fs::directory_iterator(folder_, ec)) {
        const auto name = e.path().filename().string();
        if (!e.is_regular_file() || name.rfind("pelmarot", 0) != 0 || e.path().extension() != ".log") continue;
        // On error, last_write_time gives the smallest time point, so such a file sorts last.
        files.emplace_back(e.last_write_time(ec), e.path());
    }
    // Newest first; the date in the name breaks ties of equal times.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        // Daily names carry their date as year-month-day, so for equal times the greater name is
        // the later day.
        return a.second.filename() > b.second.filename();
    });
    std::vector<fs::path> out;
    for (auto& f : files) out.push_back(f.second);
    return out;
}

std::optional<fs::path> FileLogger::newestLogFile() const {
    // Scans the folder again on each call.
    auto all = sortedLogFilePaths();
    if (all.empty()) return std::nullopt;
    return all.front();
}

const std::string& logLevelName(LogLevel level) {
    static const std::map<LogLevel, std::string> names = {{LogLevel::VERBOSE, "VERBOSE"},
                                                          {LogLevel::DEBUG, "DEBUG"},
                                                          {LogLevel::INFO, "INFO"},
                                                          {LogLevel::WARN, "WARN"},
                                                          {LogLevel::ERROR, "ERROR"}};
    // at() throws std::out_of_range for a value outside the five enumerators.
    return names.at(level);
}

std::optional<LogLevel> logLevelFromName(const std::string& name) {
    for (auto l : {LogLevel::VERBOSE, LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR}) {
        // An exact, case-sensitive match: "warn" gives none.
        if (logLevelName(l) == name) return l;
    }
    return std::nullopt;
}

namespace {
// Linux builds have no app extensions: the class-level forms log as the
// application, to spdlog's default logger (the program's sinks).
PMLog applicationLog() { return PMLog(false); }
}  // namespace

std::string PMLog::format(const std::string& message, const std::string& file, int line) {
    // For example, ("Started", "main.cpp", 42) gives "Started (main.cpp:42)".
    return message + " (" + file + ":" + std::to_string(line) + ")";
}

void PMLog::log(LogLevel level, const std::string& message, const std::string& file, int line) {
    // Returns before any formatting work.
    if (runningFromExtension_) return;
    const std::string text = format(message, file, line);
    // There is no default case, so a value outside the five enumerators logs nothing.
    switch (level) {
        case LogLevel::VERBOSE: spdlog::trace("{}", text); break;
        case LogLevel::DEBUG: spdlog::debug("{}", text); break;
        case LogLevel::INFO: spdlog::info("{}", text); break;
        case LogLevel::WARN: spdlog::warn("{}", text); break;
        case LogLevel::ERROR: spdlog::error("{}", text); break;
    }
}

namespace {
// For example, "src/app/main.cpp" gives "main.cpp".
std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }
}  // namespace

void PMLog::debug(const std::string& message, const std::string& file, int line) {
    // The static forms build PMLog(false) each time, so they are never silenced.
    applicationLog().log(LogLevel::DEBUG, message, lastComponent(file), line);
}

void PMLog::log(const std::string& message, LogLevel level, const std::string& file, int line) {
    applicationLog().log(level, message, lastComponent(file), line);
}

void PMLog::error(const std::string& message, const std::string& file, int line) {
    applicationLog().log(LogLevel::ERROR, message, lastComponent(file), line);
}

std::optional<std::vector<std::shared_ptr<PelmarotEventLogger>>>& EventLogger::loggerList() {
    // Creates an empty list on first use, so the returned optional always holds a value.
    if (!loggerList_) loggerList_.emplace();
    return loggerList_;
}

}  // namespace pm
