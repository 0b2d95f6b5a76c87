#pragma once
// The microphone and the camera the user's choice and the devices present
// make the ones to use, as the level meter and the device watchers read
// them. The device picker is the program's; tests hand a fake.
#include <string>

namespace pm {

class ChosenDevices {
public:
    virtual ~ChosenDevices() = default;
    // The microphone to use now; the empty string when there is none. Safe
    // on any thread.
    virtual std::string micID() const = 0;
    // The camera to use now; the empty string when there is none.
    virtual std::string cameraID() const = 0;
};

}  // namespace pm
