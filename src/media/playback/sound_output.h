#pragma once
// The sound of the player, and its clock. The output pulls signed 16-bit
// interleaved samples from a fill function (on the thread that made it) and
// counts them: the number of sample frames heard is the player's clock. When
// the machine has no sound output, the samples are taken at the rate of the
// wall clock instead, so pictures still run.
#include <QObject>

#include <QElapsedTimer>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

class QAudioSink;
class QTimer;

namespace pm {

class SoundOutput : public QObject {
    Q_OBJECT
public:
    // `fill` must write exactly `frames` sample frames (silence where it has nothing).
    using Fill = std::function<void(std::int16_t* out, std::size_t frames)>;
    SoundOutput(int sampleRate, int channels, Fill fill, QObject* parent = nullptr);
    ~SoundOutput() override;

    // Starts taking samples from zero; a running output starts over, dropping
    // what it had buffered.
    void start();
    void stop();
    bool running() const { return running_; }
    // Sample frames taken from the fill function since start().
    std::int64_t fedFrames() const { return fed_; }
    // Sample frames heard since start() (never more than fed, never backwards).
    std::int64_t playedFrames() const;
    // Sample frames the sound device has taken in since start() (by its own
    // count); the wall clock's count without a device.
    std::int64_t deviceFrames() const;
    // Whether a sound device plays the samples (otherwise the wall clock takes them).
    bool usesDevice() const { return sink_ != nullptr; }
    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }

    // Called by the device side: fills `bytes` bytes.
    std::int64_t pull(char* data, std::int64_t bytes);

private:
    void startDevice();
    void pumpByWallClock();

    const int sampleRate_;
    const int channels_;
    Fill fill_;
    bool running_ = false;
    std::int64_t fed_ = 0;
    mutable std::int64_t played_ = 0;
    QAudioSink* sink_ = nullptr;
    QTimer* pump_ = nullptr;
    QElapsedTimer wall_;
    std::int64_t wallBase_ = 0;  // frames already taken when the wall clock started
    bool deviceFailed_ = false;
};

}  // namespace pm
