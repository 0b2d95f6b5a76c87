#pragma once
// Crash reports. A signal handler of our own writes a protocol-buffer message
// (encoded with protobuf-c) for a fatal signal into the crash folder; the next
// start finds it, lets its delegate add one text attachment (the newest log)
// and delivers it: the local crash-report service keeps delivered reports in
// the crash folder's "sent" folder.
//
// The message (field numbers are the wire format):
//   message CrashReport {
//     string app_identifier = 1;  string app_version = 2;  string short_version = 3;
//     int32 signal = 4;  string signal_name = 5;  int64 crash_time = 6;
//     int32 process_id = 7;  repeated uint64 frames = 8 [packed];
//     string os_name = 9;  string attachment_name = 10;  bytes attachment_text = 11;
//     uint64 module_load_address = 12;  string module_build_id = 13;
//     string module_path = 14;  uint64 module_size = 15;
//   }
// The module fields name the program the frames were taken in: where it was
// loaded, how much it spans, its GNU build id (hex) and its file, so that a
// frame inside it turns into a function and line
// (scripts/symbolize-crash.py) with that very build of the program.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm {

struct CrashReportData {
    std::string appIdentifier;
    std::string appVersion;
    std::string shortVersion;
    int signal = 0;
    std::string signalName;
    std::int64_t crashTime = 0;  // seconds since 1970
    int processId = 0;
    std::vector<std::uint64_t> frames;
    std::string osName;
    std::string attachmentName;
    std::string attachmentText;
    std::uint64_t moduleLoadAddress = 0;
    std::string moduleBuildId;
    std::string modulePath;
    std::uint64_t moduleSize = 0;
    bool operator==(const CrashReportData&) const = default;
};

// The protocol-buffer bytes of a report, and back (none for bytes that do not
// decode).
std::string encodeCrashReport(const CrashReportData& report);
std::optional<CrashReportData> decodeCrashReport(const std::string& bytes);

struct CrashAttachment {
    std::string fileName;
    std::string text;
};

class CrashReporterDelegate {
public:
    virtual ~CrashReporterDelegate() = default;
    virtual bool crashReporterShouldProcess() { return true; }
    virtual std::optional<CrashAttachment> attachments(const CrashReportData& report) = 0;
    virtual void crashReporterDidSend() {}
    virtual void crashReporterDidFail() {}
};

class CrashReporter {
public:
    // `folder` empty: <state folder>/Pelmarot/crashes.
    explicit CrashReporter(std::filesystem::path folder = {});

    void setDelegate(std::weak_ptr<CrashReporterDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path pendingReportFile() const { return folder_ / "pending.crash"; }
    std::filesystem::path sentFolder() const { return folder_ / "sent"; }

    // Delivers a report left by an earlier run, then (when `installHandler`)
    // installs the signal handler for this run.
    void start(bool installHandler = true);
    // Delivers the pending report, if any. True when one was delivered.
    bool sendPendingReport();
    // Writes the report a fatal signal would write (tests, and the handler).
    bool writePendingReport(int signal);

    static constexpr int kMaxSentReports = 10;

private:
    std::filesystem::path folder_;
    std::weak_ptr<CrashReporterDelegate> delegate_;
};

}  // namespace pm
