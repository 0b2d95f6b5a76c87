/*
 * Turns microphone power into meter levels and runs a level stream on the chosen microphone.
 * MicStrengthObserver does all starting and stopping on its serial queue by making a MicSensor.
 * The sensor's stream callback hops to the sensor's own queue to compute the level, then to the
 * main queue to deliver it, and each hop checks the sensor's shared running flag. A stop counter
 * tags each sensor, and deliver drops levels from any sensor made before the latest stop.
 */
#include "recording/devices/mic_strength_observer.h"

#include <cmath>

#include "support/unwrap.h"

namespace pm {

float micLevelForPower(float p) {
    // fabs(p)/−60 is never positive, so the level is 1 − |p|/60: −30 dB gives 0.5, 0 dB gives 1,
    // and +30 dB also gives 0.5.
    if (p > -60.0f) return 1.0f + std::fabs(p) / -60.0f;
    return 0.0f;  // at or below −60 dB, or NaN
}

namespace audio_sensor {

int activeCells(float level) {
    // The negated test also sends NaN to 0. Example: level 0.5 gives int(9.0) = 9 lit cells.
    if (!(level > 0.0f)) return 0;
    if (level > 1.0f) level = 1.0f;
    return int(level * float(kTotalComponents));
}

std::vector<int> cellOrigins(double imageWidth) {
    std::vector<int> xs;
    for (int i = 0; i < kTotalComponents; ++i)
        xs.push_back(int(double(i) * imageWidth + double(i * kIntercellSpacing)));
    return xs;
}

}  // namespace audio_sensor

// --- MicSensor.

std::unique_ptr<MicSensor> MicSensor::make(const std::string& micID, devices::DeviceBackend& backend, LevelSink sink,
                                           std::optional<CorvaneError>* error) {
    std::unique_ptr<MicSensor> s(new MicSensor());
    s->audioDataOutputQueue_ = makeSerialQueue("com.pelmarot.audioData");
    s->activeValue = 0;
    s->micid_ = micID;
    // Only a microphone the sound server lists is opened.
    bool listed = false;
    for (const auto& d : backend.devices(devices::MediaType::Audio))
        listed = listed || (!micID.empty() && d.uniqueID == micID);
    if (!listed) {
        if (error) *error = CorvaneError::couldNotAddMic;
        return nullptr;
    }
    std::weak_ptr<Queue> queue = s->audioDataOutputQueue_;
    // The running flag and the sink are shared pointers captured by value. A callback still in
    // flight after the sensor is gone therefore reads a flag that still exists, and it finds that
    // flag false once stopRunning has run, which the destructor ensures.
    auto running = s->running_;
    auto sharedSink = std::make_shared<LevelSink>(std::move(sink));
    s->micInput_ = backend.openLevelStream(micID, [queue, running, sharedSink](float power) {
        if (!running->load()) return;
        auto q = queue.lock();
        if (!q) return;
        q->async([running, sharedSink, power] {
            if (!running->load()) return;
            float level = micLevelForPower(power);
            mainQueue().async([running, sharedSink, level] {
                if (running->load()) (*sharedSink)(level);
            });
        });
    });
    if (!s->micInput_) {
        if (error) *error = CorvaneError::couldNotAddMic;
        return nullptr;
    }
    return s;
}

MicSensor::~MicSensor() { stopRunning(); }

void MicSensor::startRunning() { running_->store(true); }

void MicSensor::stopRunning() {
    running_->store(false);
    if (micInput_) {
        micInput_->stop();
        micInput_.reset();
    }
}

// --- MicStrengthObserver.

std::shared_ptr<MicStrengthObserver> MicStrengthObserver::make(const ChosenDevices& chosen,
                                                               devices::DeviceBackend& backend) {
    return std::shared_ptr<MicStrengthObserver>(new MicStrengthObserver(chosen, backend));
}

MicStrengthObserver::MicStrengthObserver(const ChosenDevices& chosen, devices::DeviceBackend& backend)
    : audioDataOutputQueue_(makeSerialQueue("com.pelmarot.micStrengthObserver")), chosen_(chosen), backend_(backend) {}

void MicStrengthObserver::startObserving() {
    std::weak_ptr<MicStrengthObserver> weak = weak_from_this();
    audioDataOutputQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The picker is safe to read here; no hop to the main thread is
        // needed (and none can deadlock against a main thread that waits).
        std::string micID = self->chosen_.micID();
        // Asking again for a microphone that already has a sensor changes nothing, so repeated
        // starts keep a single stream.
        if (self->micsensor_ && self->micsensor_->micid() == micID) return;
        // A replaced sensor releases its microphone before the new one opens.
        if (self->micsensor_) self->micsensor_->stopRunning();
        self->micsensor_.reset();
        // The new sensor's levels carry the stop count from the moment it was made.
        long generation = self->stopGeneration_.load();
        std::optional<CorvaneError> error;
        self->micsensor_ = MicSensor::make(
            micID, self->backend_,
            [weak, generation](float level) {
                if (auto o = weak.lock()) o->deliver(level, generation);
            },
            &error);
        if (self->micsensor_) {
            self->sensorsMade_++;
            self->micsensor_->startRunning();
        }
    });
}

void MicStrengthObserver::stopObserving() {
    // Levels already on their way to the main thread are dropped from now on.
    stopGeneration_++;
    std::weak_ptr<MicStrengthObserver> weak = weak_from_this();
    audioDataOutputQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->micsensor_) self->micsensor_->stopRunning();
        self->micsensor_.reset();
    });
}

void MicStrengthObserver::deliver(float level, long generation) {
    if (generation != stopGeneration_.load()) return;
    activeValue_ = level;
    if (didChange) didChange(level);
}

std::optional<std::string> MicStrengthObserver::runningSensorMicID() {
    std::optional<std::string> id;
    // sync waits for every start and stop queued before it, so the answer reflects all of them.
    audioDataOutputQueue_->sync([this, &id] {
        if (micsensor_ && micsensor_->isRunning()) id = micsensor_->micid();
    });
    return id;
}

}  // namespace pm
