/*
 * Forwards the shared folder helpers to Util and converts the message enums to and from their raw
 * text or numbers. Each raw name is found by indexing a table with the enum's order.
 */
#include "support/utils.h"

#include "support/util.h"

namespace pm {
namespace Utils {

std::optional<std::filesystem::path> applicationSupportDirectory() { return Util::applicationSupportDirectory(); }
std::filesystem::path dataDirectory() { return Util::dataDirectory(); }
std::optional<std::filesystem::path> appGroupRecordingDirectory() { return Util::appGroupRecordingDirectory(); }
std::optional<std::filesystem::path> appGroupRecordingFileURL(const std::string& name) {
    return Util::appGroupRecordingFileURL(name);
}

}  // namespace Utils

const std::string& rawValue(WormholeMessage message) {
    static const std::string names[] = {"WH_DEBUG", "WH_EVENT"};
    // The enum's order indexes the table; for example, debug (0) gives "WH_DEBUG".
    return names[static_cast<int>(message)];
}

std::optional<WormholeMessage> wormholeMessageFromRawValue(const std::string& raw) {
    // Tries each value in turn, so unknown text gives none.
    for (auto m : {WormholeMessage::debug, WormholeMessage::event}) {
        if (rawValue(m) == raw) return m;
    }
    return std::nullopt;
}

const std::string& rawValue(BroadcastInfo info) {
    static const std::string names[] = {"EventKey", "SessionKey"};
    return names[static_cast<int>(info)];
}

std::optional<BroadcastInfo> broadcastInfoFromRawValue(const std::string& raw) {
    for (auto b : {BroadcastInfo::event, BroadcastInfo::session}) {
        if (rawValue(b) == raw) return b;
    }
    return std::nullopt;
}

std::optional<RecordingEvent> recordingEventFromRawValue(long raw) {
    // Accepts 0 through 4, the declared values of RecordingEvent. For example, 3 gives finished
    // and 5 gives none.
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<RecordingEvent>(raw);
}

}  // namespace pm
