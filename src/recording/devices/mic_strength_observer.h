#pragma once
// The microphone level meter: a sensor with a record stream of its own on the
// chosen microphone, an observer that starts and stops it on a serial queue
// and hands each level to one listener on the main thread, and the layout of
// the meter's cells.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/capture_devices.h"
#include "platform/dispatch.h"
#include "recording/devices/chosen_devices.h"
#include "recording/engine/pelmarot_corvane.h"

namespace pm {

// The level of a power in dB: 1 − |p|/60 above −60 dB, else 0 (also for NaN).
// Never above 1; in 0...1 for every power up to +60 dB.
float micLevelForPower(float powerDb);

// The meter: 18 cells with 9 points between them.
namespace audio_sensor {
inline constexpr int kTotalComponents = 18;
inline constexpr int kIntercellSpacing = 9;
// Lit cells for a level: min(level, 1) × 18, truncated toward zero (never
// below 0).
int activeCells(float level);
// The x of each cell for a cell image of the given width.
std::vector<int> cellOrigins(double imageWidth);
}  // namespace audio_sensor

// A record stream on one microphone whose loudness becomes levels. Made
// stopped; startRunning() lets levels through, stopRunning() closes the
// stream (the microphone is released).
class MicSensor {
public:
    using LevelSink = std::function<void(float level)>;  // called on the main thread

    // Fails with couldNotAddMic when no microphone has that ID (the empty ID
    // included) or the sound server refuses the stream.
    static std::unique_ptr<MicSensor> make(const std::string& micID, devices::DeviceBackend& backend, LevelSink sink,
                                           std::optional<CorvaneError>* error);
    ~MicSensor();

    const std::string& micid() const { return micid_; }
    void startRunning();
    void stopRunning();
    bool isRunning() const { return running_->load(); }

    int activeValue = 0;                           // not used
    std::function<void(int)> activeValueCallback;  // not used

private:
    MicSensor() = default;
    std::shared_ptr<Queue> audioDataOutputQueue_;
    std::string micid_;
    std::unique_ptr<devices::LevelStream> micInput_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

class MicStrengthObserver : public std::enable_shared_from_this<MicStrengthObserver> {
public:
    // `chosen` gives the microphone to sense (the device picker's choice);
    // `backend` the device layer its microphone is opened through. Both
    // outlive the observer.
    static std::shared_ptr<MicStrengthObserver> make(const ChosenDevices& chosen, devices::DeviceBackend& backend);

    void startObserving();
    void stopObserving();

    // Main thread.
    float activeValue() const { return activeValue_; }
    std::function<void(float)> didChange;

    // For tests and diagnostics: waits for the queued starts and stops, then
    // tells whether a sensor runs and for which microphone.
    std::optional<std::string> runningSensorMicID();
    // How many sensors were made so far.
    int sensorsMade() const { return sensorsMade_.load(); }

private:
    MicStrengthObserver(const ChosenDevices& chosen, devices::DeviceBackend& backend);
    void deliver(float level, long generation);

    std::shared_ptr<Queue> audioDataOutputQueue_;
    std::unique_ptr<MicSensor> micsensor_;  // touched on the queue only
    float activeValue_ = 0;
    const ChosenDevices& chosen_;
    devices::DeviceBackend& backend_;
    std::atomic<long> stopGeneration_{0};
    std::atomic<int> sensorsMade_{0};
};

}  // namespace pm
