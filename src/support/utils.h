#pragma once
// Utilities shared with the phone edition of the product: the folder
// operations (the same as Util's) and the phone edition's message types.
// Other modules add their own members to this namespace.
#include <filesystem>
#include <optional>
#include <string>

namespace pm::Utils {

std::optional<std::filesystem::path> applicationSupportDirectory();
std::filesystem::path dataDirectory();
std::optional<std::filesystem::path> appGroupRecordingDirectory();
std::optional<std::filesystem::path> appGroupRecordingFileURL(const std::string& name);

}  // namespace pm::Utils

namespace pm {

struct Constants {
    Constants() = delete;
    static constexpr const char* dataFolder = "Pelmarot/data";
    static constexpr const char* fileExtension = "mp4";
    static constexpr const char* recordingDateFormat = "yyyy-MMdd-HH.mm.ss";
    static constexpr const char* appGroupIdentifier = "group.com.pelmarot.ios";
    static constexpr const char* wormholeFolder = "wormhole";
    static constexpr const char* broadcastExtensionIdentifier = "com.pelmarot.ios.broadcast";
};

enum class WormholeMessage { debug, event };
const std::string& rawValue(WormholeMessage message);  // "WH_DEBUG", "WH_EVENT"
std::optional<WormholeMessage> wormholeMessageFromRawValue(const std::string& raw);

enum class BroadcastInfo { event, session };
const std::string& rawValue(BroadcastInfo info);  // "EventKey", "SessionKey"
std::optional<BroadcastInfo> broadcastInfoFromRawValue(const std::string& raw);

enum class RecordingEvent : int { started = 0, paused = 1, resumed = 2, finished = 3, error = 4 };
std::optional<RecordingEvent> recordingEventFromRawValue(long raw);

}  // namespace pm
