#pragma once
// Usage analytics: the event names, their property keys, the one-time
// events and the client that sends them.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/defaults.h"

namespace pm {

enum class AnalyticsEvent {
    AppLaunched = 0,
    StatusMenuDidOpen,
    StartRecord,
    ScreenHistoryDidOpen,
    AutoRestartRecord,
    StopRecord,
    FileExport,
    DropboxExport,
    PelmarotExport,
    FirstLogin,
    FirstLaunch,
    Onboarding,
    QuitApp,
    DidInitiateSignin,
    Signout,
    PermissionEnable,
    GiveAllPermissions,
    DisplayMenuOnFirstLaunch,
    ShowPrivacyAlert,
    VideoListDidOpen,
    StartScreenRecord,
    StopScreenRecord,
    httpError,
    didCopyUrl,
    didSendToEmail,
};
inline constexpr int kAnalyticsEventCount = 25;

// The event's name.
const std::string& rawValue(AnalyticsEvent event);
// The event with exactly that name, or none.
std::optional<AnalyticsEvent> analyticsEventFromRawValue(const std::string& name);

enum class AnalyticsPropertyKey { CameraOn, MicOn, NumberOfDisplays, page, location, device, errorCode, errorMessage };
const std::string& rawValue(AnalyticsPropertyKey key);

// Property values are texts, except "CameraOn" and "MicOn", which are booleans.
using AnalyticsPropertyValue = std::variant<std::string, bool>;
using AnalyticsProperties = std::map<std::string, AnalyticsPropertyValue>;

// The usage-analytics client. Tracking never fails for the caller and
// returns at once.
class AnalyticsClient {
public:
    virtual ~AnalyticsClient() = default;
    virtual void track(const std::string& name) = 0;
    virtual void track(const std::string& name, const AnalyticsProperties& properties) = 0;
};

// The process's client; until one is set, events go nowhere.
std::shared_ptr<AnalyticsClient> analyticsClient();
void setAnalyticsClient(std::shared_ptr<AnalyticsClient> client);

// A local client: appends one JSON line per event
// ({"time": <seconds since 1970>, "event": name, "properties": {...}}) to a
// file, on its own queue.
std::shared_ptr<AnalyticsClient> makeJsonLinesAnalyticsClient(const std::filesystem::path& file);
// The file the application's local client writes: "analytics.jsonl" beside
// the log folder.
std::filesystem::path defaultAnalyticsFile();

class UsageAnalytics {
public:
    UsageAnalytics() = delete;
    // Sends an event by name, with or without properties.
    static void track(AnalyticsEvent event);
    static void track(AnalyticsEvent event, const AnalyticsProperties& properties);

    // "httpError" with "errorCode" (decimal) and "errorMessage".
    static void trackHTTPError(long code, const std::string& message);
    // "FirstLogin" while "firstLogin" (default true) in `defaults` reads
    // true; then stores false there.
    static void trackFirstLogin(UserDefaults& defaults);
    // "MicOn" and "CameraOn" as booleans.
    static AnalyticsProperties deviceProperties(bool micOn, bool cameraOn);
    // "Onboarding" with "page" in decimal.
    static void trackOnboarding(long page);
    // "DisplayMenuOnFirstLaunch" while "displayMenuOnFirstLaunch" (default
    // false) in `defaults` reads false; then stores true there.
    static void trackDisplayMenuOnFirstLaunch(UserDefaults& defaults);
    // "PermissionEnable" with "device".
    static void trackPermissionEnable(const std::string& device);
    // "FirstLaunch" with "NumberOfDisplays" while "firstLaunch" (default true)
    // in `defaults` reads true. The key is cleared by a later launch task.
    static void trackFirstLaunch(const UserDefaults& defaults);
};

}  // namespace pm
