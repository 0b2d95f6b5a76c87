#include "media/playback/sound_output.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace pm {

namespace {

// The device pulls from here; every read is answered in full. Each sink has
// one of its own, which goes with it (a sink is deleted later, see retireSink).
class PullDevice : public QIODevice {
public:
    explicit PullDevice(SoundOutput* owner) : owner_(owner) {
        // Unbuffered: a buffered QIODevice reads 16 KB ahead (85 ms) into a
        // buffer of its own, which the fill counts as fed and which a stop
        // leaves behind, to be played first after the next start (old sound
        // after a pause or a seek, and a clock ahead of what is heard).
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return (1 << 20) + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxlen) override { return owner_ ? owner_->pull(data, maxlen) : 0; }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QPointer<SoundOutput> owner_;
};

// The sound system's sink runs the event loop while it is destroyed: deleted
// from inside a call (a pause, a window being hidden), whatever waits in the
// queue would run in the middle of that call, such as a closed window's
// release of the very player that is stopping its sound, which deletes this
// sink a second time. A stopped sink is therefore handed to the event loop.
void retireSink(QAudioSink* sink, QObject* listener) {
    sink->disconnect(listener);
    sink->deleteLater();
}

constexpr int kDeviceBufferMs = 150;

}  // namespace

SoundOutput::SoundOutput(int sampleRate, int channels, Fill fill, QObject* parent)
    : QObject(parent), sampleRate_(sampleRate), channels_(channels), fill_(std::move(fill)) {
    pump_ = new QTimer(this);
    pump_->setTimerType(Qt::PreciseTimer);
    pump_->setInterval(10);
    connect(pump_, &QTimer::timeout, this, [this] { pumpByWallClock(); });
}

SoundOutput::~SoundOutput() { stop(); }

std::int64_t SoundOutput::pull(char* data, std::int64_t bytes) {
    const std::int64_t frameBytes = std::int64_t(channels_) * 2;
    const std::int64_t frames = bytes / frameBytes;
    if (frames <= 0 || !running_) return 0;
    fill_(reinterpret_cast<std::int16_t*>(data), static_cast<std::size_t>(frames));
    fed_ += frames;
    return frames * frameBytes;
}

void SoundOutput::start() {
    stop();
    running_ = true;
    fed_ = 0;
    played_ = 0;
    startDevice();
}

void SoundOutput::startDevice() {
    if (!deviceFailed_) {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        QAudioFormat format;
        format.setSampleRate(sampleRate_);
        format.setChannelCount(channels_);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isNull() && device.isFormatSupported(format)) {
            // Owned by nothing: the sink hands its parent on to the sound
            // system's sink inside it, which would then go with this output
            // whenever that is, rather than with its own sink.
            sink_ = new QAudioSink(device, format);
            auto* source = new PullDevice(this);
            source->setParent(sink_);
            sink_->setBufferSize(sampleRate_ * channels_ * 2 * kDeviceBufferMs / 1000);
            sink_->start(source);
            if (sink_->error() == QAudio::NoError && sink_->state() != QAudio::StoppedState) {
                connect(sink_, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
                    if (state != QAudio::StoppedState || !sink_ || sink_->error() == QAudio::NoError || !running_)
                        return;
                    // The device went away: the wall clock takes over from where it was.
                    spdlog::warn("[Player] Sound output stopped ({}); playing on without sound",
                                 static_cast<int>(sink_->error()));
                    deviceFailed_ = true;
                    const std::int64_t heard = playedFrames();
                    retireSink(std::exchange(sink_, nullptr), this);
                    wall_.start();
                    fed_ = played_ = heard;
                    wallBase_ = heard;
                    pump_->start();
                });
                return;
            }
            spdlog::warn("[Player] Sound output could not start ({}); playing without sound",
                         static_cast<int>(sink_->error()));
            retireSink(std::exchange(sink_, nullptr), this);
        } else {
            spdlog::info("[Player] No sound output for {} Hz, {} channels; playing without sound", sampleRate_,
                         channels_);
        }
        deviceFailed_ = true;
    }
    wallBase_ = 0;
    wall_.start();
    pump_->start();
}

void SoundOutput::stop() {
    running_ = false;
    pump_->stop();
    if (QAudioSink* sink = std::exchange(sink_, nullptr)) {
        sink->disconnect(this);
        sink->reset();  // what the device still holds is dropped, not played out first
        sink->stop();
        retireSink(sink, this);
    }
}

void SoundOutput::pumpByWallClock() {
    if (!running_ || sink_) return;
    const std::int64_t due = wallBase_ + wall_.nsecsElapsed() * sampleRate_ / 1000000000 - fed_;
    if (due <= 0) return;
    std::vector<std::int16_t> scratch(static_cast<std::size_t>(due) * channels_);
    fill_(scratch.data(), static_cast<std::size_t>(due));
    fed_ += due;
}

std::int64_t SoundOutput::playedFrames() const {
    std::int64_t p = fed_;
    if (sink_) {
        const std::int64_t buffered = std::max<std::int64_t>(0, sink_->bufferSize() - sink_->bytesFree());
        p = fed_ - buffered / (std::int64_t(channels_) * 2);
    }
    played_ = std::clamp(std::max(played_, p), std::int64_t(0), fed_);
    return played_;
}

std::int64_t SoundOutput::deviceFrames() const {
    if (!sink_) return fed_;
    return sink_->processedUSecs() * sampleRate_ / 1000000;
}

}  // namespace pm
