/*
 * Turns AnalyticsEvent and AnalyticsPropertyKey values into their text names by position in fixed
 * tables, and routes each tracked event to one process-wide client. The client sits in a
 * mutex-guarded slot that starts as a client discarding everything; setAnalyticsClient replaces
 * it, and a null argument restores the discarding one. The JSON-lines client formats each event as
 * one line and appends it to a file on its own serial queue. UsageAnalytics builds the property
 * maps and gates the one-time events on flags kept in user defaults.
 */
#include "support/analytics.h"

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "support/util.h"

namespace pm {
namespace {

const std::array<std::string, kAnalyticsEventCount>& eventNames() {
    // The position of each name is the enum value it names, so this list must keep the order and
    // the count (kAnalyticsEventCount) of AnalyticsEvent. For example, didCopyUrl is value 23 and
    // the twenty-fourth name.
    static const std::array<std::string, kAnalyticsEventCount> names = {"AppLaunched",
                                                                        "StatusMenuDidOpen",
                                                                        "StartRecord",
                                                                        "ScreenHistoryDidOpen",
                                                                        "AutoRestartRecord",
                                                                        "StopRecord",
                                                                        "FileExport",
                                                                        "DropboxExport",
                                                                        "PelmarotExport",
                                                                        "FirstLogin",
                                                                        "FirstLaunch",
                                                                        "Onboarding",
                                                                        "QuitApp",
                                                                        "DidInitiateSignin",
                                                                        "Signout",
                                                                        "PermissionEnable",
                                                                        "GiveAllPermissions",
                                                                        "DisplayMenuOnFirstLaunch",
                                                                        "ShowPrivacyAlert",
                                                                        "VideoListDidOpen",
                                                                        "StartScreenRecord",
                                                                        "StopScreenRecord",
                                                                        "httpError",
                                                                        "didCopyUrl",
                                                                        "didSendToEmail"};
    return names;
}

// Used when no client is set, or when a null one is set: every event is dropped.
class NullClient final : public AnalyticsClient {
public:
    void track(const std::string&) override {}
    void track(const std::string&, const AnalyticsProperties&) override {}
};

std::mutex gClientMutex;
// Created on first use. Callers hold gClientMutex while reading or replacing it.
std::shared_ptr<AnalyticsClient>& clientSlot() {
    static std::shared_ptr<AnalyticsClient> client = std::make_shared<NullClient>();
    return client;
}

std::shared_ptr<AnalyticsClient> currentClient() {
    std::lock_guard lock(gClientMutex);
    // Returns a copy made under the lock. The client then stays alive through a track call that
    // runs outside the lock, even if another thread replaces it meanwhile.
    return clientSlot();
}

class JsonLinesClient final : public AnalyticsClient {
public:
    explicit JsonLinesClient(std::filesystem::path file)
        : file_(std::move(file)), queue_(makeSerialQueue("com.pelmarot.analytics")) {}

    // The null properties make append leave out the "properties" key.
    void track(const std::string& name) override { append(name, nullptr); }
    void track(const std::string& name, const AnalyticsProperties& properties) override {
        nlohmann::json props = nlohmann::json::object();
        for (const auto& property : properties) {
            // Each value keeps its own JSON type, so CameraOn and MicOn stay booleans rather than
            // texts. An empty map still writes "properties": {}.
            std::visit([&](const auto& x) { props[property.first] = x; }, property.second);
        }
        append(name, std::move(props));
    }

private:
    void append(const std::string& name, nlohmann::json properties) {
        using namespace std::chrono;
        // The time is seconds since the epoch with a fractional part, taken when track is called,
        // not when the line is written.
        nlohmann::json line = {{"time", duration<double>(system_clock::now().time_since_epoch()).count()},
                               {"event", name}};
        if (!properties.is_null()) line["properties"] = std::move(properties);
        // The task captures copies of the path and the text, not this. The compact dump writes the
        // event on one line, keeps non-ASCII text as UTF-8, and replaces invalid UTF-8 instead of
        // throwing.
        queue_->async([file = file_, text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
            std::error_code ec;
            (void)ec;
            folders::makePrivateDirectory(file.parent_path());
            // Checked before the stream creates the file. An error while checking also counts as a
            // newly made file, so the permissions are then set.
            const bool made = !std::filesystem::exists(file, ec);
            std::ofstream out(file, std::ios::app | std::ios::binary);
            // If the file cannot be opened, the event is dropped without a report.
            if (out) out << text << '\n';
            // The usage record is the user's alone.
            if (made)
                std::filesystem::permissions(
                    file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        });
    }

    std::filesystem::path file_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace

// .at throws std::out_of_range for a value outside the table.
const std::string& rawValue(AnalyticsEvent event) { return eventNames().at(static_cast<size_t>(event)); }

// A linear search with an exact, case-sensitive match: "didCopyUrl" gives didCopyUrl, and
// "DidCopyUrl" gives none.
std::optional<AnalyticsEvent> analyticsEventFromRawValue(const std::string& name) {
    const auto& names = eventNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<AnalyticsEvent>(i);
    }
    return std::nullopt;
}

const std::string& rawValue(AnalyticsPropertyKey key) {
    // Ordered like AnalyticsPropertyKey, whose value indexes this table.
    static const std::array<std::string, 8> names = {"CameraOn", "MicOn",  "NumberOfDisplays", "page",
                                                     "location", "device", "errorCode",        "errorMessage"};
    return names.at(static_cast<size_t>(key));
}

std::shared_ptr<AnalyticsClient> analyticsClient() { return currentClient(); }

void setAnalyticsClient(std::shared_ptr<AnalyticsClient> client) {
    std::lock_guard lock(gClientMutex);
    // A null client is replaced by a new discarding one, so currentClient never returns null.
    clientSlot() = client ? std::move(client) : std::make_shared<NullClient>();
}

std::shared_ptr<AnalyticsClient> makeJsonLinesAnalyticsClient(const std::filesystem::path& file) {
    return std::make_shared<JsonLinesClient>(file);
}

std::filesystem::path defaultAnalyticsFile() { return folders::logDirectory().parent_path() / "analytics.jsonl"; }

void UsageAnalytics::track(AnalyticsEvent event) { currentClient()->track(rawValue(event)); }

void UsageAnalytics::track(AnalyticsEvent event, const AnalyticsProperties& properties) {
    currentClient()->track(rawValue(event), properties);
}

void UsageAnalytics::trackHTTPError(long code, const std::string& message) {
    // The code goes as decimal text, so 404 is sent as "404".
    track(AnalyticsEvent::httpError, {{rawValue(AnalyticsPropertyKey::errorCode), std::to_string(code)},
                                      {rawValue(AnalyticsPropertyKey::errorMessage), message}});
}

void UsageAnalytics::trackFirstLogin(UserDefaults& defaults) {
    // An absent key reads true. The first call therefore tracks and stores false, and every later
    // call returns here.
    if (!Util::boolean(defaults, "firstLogin", true)) return;
    track(AnalyticsEvent::FirstLogin);
    defaults.set("firstLogin", false);
}

AnalyticsProperties UsageAnalytics::deviceProperties(bool micOn, bool cameraOn) {
    // Booleans, not texts, so the JSON-lines client writes true or false.
    return {{rawValue(AnalyticsPropertyKey::MicOn), micOn}, {rawValue(AnalyticsPropertyKey::CameraOn), cameraOn}};
}

void UsageAnalytics::trackOnboarding(long page) {
    track(AnalyticsEvent::Onboarding, {{rawValue(AnalyticsPropertyKey::page), std::to_string(page)}});
}

void UsageAnalytics::trackDisplayMenuOnFirstLaunch(UserDefaults& defaults) {
    // The flag's sense is the reverse of firstLogin: an absent key reads false, and true is stored
    // after the one event.
    if (Util::boolean(defaults, "displayMenuOnFirstLaunch", false)) return;
    track(AnalyticsEvent::DisplayMenuOnFirstLaunch);
    defaults.set("displayMenuOnFirstLaunch", true);
}

void UsageAnalytics::trackPermissionEnable(const std::string& device) {
    track(AnalyticsEvent::PermissionEnable, {{rawValue(AnalyticsPropertyKey::device), device}});
}

void UsageAnalytics::trackFirstLaunch(const UserDefaults& defaults) {
    // Nothing is stored here, so each call tracks while the key still reads true. The display
    // count goes as the decimal text of desktop::screenCount().
    if (!Util::boolean(defaults, "firstLaunch", true)) return;
    track(AnalyticsEvent::FirstLaunch,
          {{rawValue(AnalyticsPropertyKey::NumberOfDisplays), std::to_string(desktop::screenCount())}});
}

}  // namespace pm
