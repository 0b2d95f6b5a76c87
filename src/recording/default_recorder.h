#pragma once
// The recorder the recording manager drives: one screen capture engine from
// start to stop, switched to each new file while it runs.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/recorder_protocol.h"

namespace pm {

class DefaultRecorder : public RecorderProtocol, public std::enable_shared_from_this<DefaultRecorder> {
public:
    // Its engines are made with `engines` (every member required: the
    // recorder stops the start without one).
    explicit DefaultRecorder(CorvaneEnvironment engines);
    ~DefaultRecorder() override;

    std::shared_ptr<RecorderDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<RecorderDelegate> delegate) override;
    RecordQuality quality() const override;
    void setQuality(RecordQuality quality) override;
    std::optional<std::string> micID() const override;
    void setMicID(std::optional<std::string> micID) override;

    void startRecord(const std::filesystem::path& url) override;
    void stopRecord() override;
    void cancelStart() override;
    void startNewRecord(const std::filesystem::path& url);

    // The running engine, or null (tests).
    std::shared_ptr<PelmarotCorvane> corvane() const;
    std::optional<std::filesystem::path> destinationURL() const;
    // Start times of files that have started and not finished (tests).
    std::size_t pendingStartTimes() const;

private:
    using TimePoint = std::chrono::system_clock::time_point;
    void installCallbacks(const std::shared_ptr<PelmarotCorvane>& engine);
    void didStart(const std::filesystem::path& url);
    void didFinish(const std::filesystem::path& url);
    // Lets go of an engine that will not run again (the desktop refused it
    // the screen): the next start makes a new one, which asks again.
    void dropEngine(const std::shared_ptr<PelmarotCorvane>& engine);

    const CorvaneEnvironment engines_;
    mutable std::mutex mutex_;
    RecordQuality quality_ = RecordQuality::low;
    std::optional<std::string> micID_;
    std::shared_ptr<Queue> queue_;  // "com.pelmarot.recorder": guards startTimes_
    std::shared_ptr<PelmarotCorvane> corvane_;
    std::deque<TimePoint> startTimes_;
    std::weak_ptr<RecorderDelegate> delegate_;
    std::optional<std::filesystem::path> destinationURL_;
};

}  // namespace pm
