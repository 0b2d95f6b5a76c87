#pragma once
// Fits the recorder to the user's choices just before each movie file starts.
#include "recording/recorder_protocol.h"

namespace pm {

class RecordManager;

class RecorderSettings {
public:
    RecorderSettings() = delete;
    // On the manager's queue, before the recorder's startRecord: sets the
    // recorder's quality and microphone and the manager's recording types,
    // and sends "StartRecord".
    static void Setup(RecorderProtocol& recorder, RecordManager& manager);
};

}  // namespace pm
