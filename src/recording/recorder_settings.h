#pragma once
// Fits the recorder to the user's choices just before each movie file starts.
#include "platform/defaults.h"
#include "recording/recorder_protocol.h"

namespace pm {

class RecordManager;

class RecorderSettings {
public:
    RecorderSettings() = delete;
    // On the manager's queue, before the recorder's startRecord: sets the
    // recorder's quality and microphone and the manager's recording types
    // from the camera and microphone choices in `defaults`, and sends
    // "StartRecord" (from the main queue: `defaults` must outlive it).
    static void Setup(const UserDefaults& defaults, RecorderProtocol& recorder, RecordManager& manager);
};

}  // namespace pm
