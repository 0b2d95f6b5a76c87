/*
 * Tests PMLog's message text, its mapping of each LogLevel to the logging facility's severity of
 * the same name, muting, and the exact level names, then FileLogger's listing and writing of log
 * files. LogCapture collects what is logged as "[severity] text" lines, so each expectation
 * compares whole captured text. The file tests each use a fresh temporary folder and set
 * modification times by hand, so the order checked does not rest on how quickly files were
 * written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using pm::LogLevel;
using pm::PMLog;

TEST(PMLog, FormatsMessageWithFileAndLine) {
    // The " (file:line)" suffix is added even to an empty message, leaving a leading space.
    EXPECT_EQ(PMLog::format("M", "F", 71), "M (F:71)");
    EXPECT_EQ(PMLog::format("", "F", 71), " (F:71)");
}

TEST(PMLog, SendsEachLevelAtTheFacilitySeverityOfTheSameName) {
    struct Case {
        LogLevel level;
        const char* severity;
    };
    const Case cases[] = {{LogLevel::VERBOSE, "[trace] "},
                          {LogLevel::DEBUG, "[debug] "},
                          {LogLevel::INFO, "[info] "},
                          {LogLevel::WARN, "[warning] "},
                          {LogLevel::ERROR, "[error] "}};
    for (const auto& c : cases) {
        pm::test::LogCapture capture;
        PMLog(false).log(c.level, "hello", "File.cpp", 12);
        EXPECT_EQ(capture.text(), std::string(c.severity) + "hello (File.cpp:12)\n") << pm::logLevelName(c.level);
    }
}

TEST(PMLog, InsideAnExtensionNothingIsLoggedAtAnyLevel) {
    pm::test::LogCapture capture;
    PMLog muted(true);
    for (auto l : {LogLevel::VERBOSE, LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR}) {
        muted.log(l, "x", "F", 1);
    }
    EXPECT_EQ(capture.text(), "");
}

TEST(PMLog, ClassLevelFormsKeepOnlyTheFileName) {
    pm::test::LogCapture capture;
    // The class-level forms strip the directory, so "/src/support/Util.cpp" is logged as
    // "Util.cpp:5".
    PMLog::debug("d", "/src/support/Util.cpp", 5);
    PMLog::log("i", LogLevel::INFO, "/a/b/Other.cpp", 6);
    PMLog::error("e", "Plain.cpp", 7);
    EXPECT_EQ(capture.text(), "[debug] d (Util.cpp:5)\n[info] i (Other.cpp:6)\n[error] e (Plain.cpp:7)\n");
}

TEST(LogLevel, NamesAreExactAndCaseSensitive) {
    const char* names[] = {"VERBOSE", "DEBUG", "INFO", "WARN", "ERROR"};
    for (int i = 0; i < 5; ++i) {
        // The enum values 0 to 4 are taken to be VERBOSE to ERROR in that order, and name and
        // value convert both ways.
        EXPECT_EQ(pm::logLevelName(static_cast<LogLevel>(i)), names[i]);
        EXPECT_EQ(pm::logLevelFromName(names[i]), static_cast<LogLevel>(i));
    }
    // Lookup is exact: lower case, a longer word, empty text and mixed case all fail.
    for (const char* bad : {"warn", "WARNING", "", "Info"}) EXPECT_FALSE(pm::logLevelFromName(bad)) << bad;
}

TEST(FileLogger, ListsItsLogFilesNewestFirst) {
    const auto dir = pm::test::makeTempDir("logs");
    pm::FileLogger logger(dir);
    EXPECT_TRUE(logger.sortedLogFilePaths().empty());
    EXPECT_FALSE(logger.newestLogFile());

    const auto now = fs::file_time_type::clock::now();
    const char* names[] = {"pelmarot_2026-12-10.log", "pelmarot_2026-12-12.log", "pelmarot_2026-12-11.log"};
    // The three logs are written out of order and aged 48, 0 and 24 hours, so the expected
    // newest-first order differs from the writing order.
    const int ageHours[] = {48, 0, 24};
    for (int i = 0; i < 3; ++i) {
        std::ofstream(dir / names[i]) << "x";
        fs::last_write_time(dir / names[i], now - std::chrono::hours(ageHours[i]));
    }
    // Files without the .log ending do not count, even with the log prefix.
    std::ofstream(dir / "other.txt") << "not a log";
    std::ofstream(dir / "pelmarot_2026-12-13.txt") << "not a log either";

    const auto files = logger.sortedLogFilePaths();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename(), "pelmarot_2026-12-12.log");
    EXPECT_EQ(files[1].filename(), "pelmarot_2026-12-11.log");
    EXPECT_EQ(files[2].filename(), "pelmarot_2026-12-10.log");
    EXPECT_EQ(logger.newestLogFile(), files[0]);
}

TEST(FileLogger, ItsSinkWritesTheNewestFile) {
    const auto dir = pm::test::makeTempDir("logs");
    pm::FileLogger logger(dir);
    logger.configure(86400, 7);
    pm::initLogging();
    // Removing earlier sinks first leaves the file as the only destination.
    pm::detachAllLogSinks();
    pm::attachLogSink(logger.sink());
    // The program attaches the file early at its start, and the launch's
    // diagnostics attach it again: once is what counts.
    pm::attachLogSink(logger.sink());
    spdlog::info("[Core] into the file");
    // Flushed before reading so the line is on disk.
    spdlog::default_logger()->flush();
    pm::detachAllLogSinks();
    auto newest = logger.newestLogFile();
    ASSERT_TRUE(newest);
    std::string text, second;
    std::ifstream in(*newest);
    std::getline(in, text);
    EXPECT_NE(text.find("[Core] into the file"), std::string::npos);
    // A second line would mean the two attachments wrote each message twice.
    EXPECT_FALSE(std::getline(in, second)) << "written twice: " << second;
}
