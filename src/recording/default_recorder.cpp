/*
 * Runs one screen-capture engine taken from the environment's pool. startRecord creates and starts
 * the engine the first time; while it runs, later calls only redirect it to the new file at the
 * current frame rate. Each method copies what it needs under mutex_ and calls the engine outside
 * the lock. Engine callbacks hold weak references, so a destroyed recorder or engine is skipped.
 * They feed didStart, didFinish and the error path, which report to the delegate, and start times
 * wait in a deque touched only on the serial queue.
 */
#include "recording/default_recorder.h"

#include <spdlog/spdlog.h>

#include "recording/engine/display.h"
#include "recording/engine/pelmarot_corvane.h"

namespace pm {

namespace fs = std::filesystem;

DefaultRecorder::DefaultRecorder(CorvaneEnvironment engines)
    : engines_(std::move(engines)), queue_(makeSerialQueue("com.pelmarot.recorder")) {
    // Every member of the environment must be present; the check stops construction otherwise.
    requireCorvaneEnvironment(engines_);
}

DefaultRecorder::~DefaultRecorder() = default;

std::shared_ptr<RecorderDelegate> DefaultRecorder::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}
void DefaultRecorder::setDelegate(std::weak_ptr<RecorderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}
RecordQuality DefaultRecorder::quality() const {
    std::lock_guard lock(mutex_);
    return quality_;
}
void DefaultRecorder::setQuality(RecordQuality quality) {
    std::lock_guard lock(mutex_);
    quality_ = quality;
}
std::optional<std::string> DefaultRecorder::micID() const {
    std::lock_guard lock(mutex_);
    return micID_;
}
void DefaultRecorder::setMicID(std::optional<std::string> micID) {
    std::shared_ptr<PelmarotCorvane> engine;
    {
        std::lock_guard lock(mutex_);
        micID_ = micID;
        engine = corvane_;
    }
    // The engine is called after the lock is released, so its work never runs while mutex_ is
    // held.
    if (engine) engine->setAudioDeviceID(micID);
}
std::shared_ptr<PelmarotCorvane> DefaultRecorder::corvane() const {
    std::lock_guard lock(mutex_);
    return corvane_;
}
std::optional<fs::path> DefaultRecorder::destinationURL() const {
    std::lock_guard lock(mutex_);
    return destinationURL_;
}
std::size_t DefaultRecorder::pendingStartTimes() const {
    std::size_t n = 0;
    // The deque is read on the serial queue, its only guard; sync blocks until the count is taken.
    queue_->sync([&] { n = startTimes_.size(); });
    return n;
}

void DefaultRecorder::startRecord(const fs::path& url) {
    std::shared_ptr<PelmarotCorvane> running;
    RecordQuality quality;
    std::optional<std::string> mic;
    {
        std::lock_guard lock(mutex_);
        destinationURL_ = url;
        running = corvane_;
        quality = quality_;
        mic = micID_;
    }
    // An engine that is already running is switched to the new file instead of being started
    // again.
    if (running) {
        startNewRecord(url);
        return;
    }
    const auto fps = framesPerSecond(quality);
    std::optional<CaptureDevice> audio;
    if (mic) audio = engines_.deviceWithUniqueID(*mic);
    // A new engine records the whole main display (empty capture rect) at the quality's frame
    // rate, with the chosen microphone when its ID resolves to a device.
    auto engine =
        engines_.pool->create(engines_, url, fps, CaptureRect{}, true, true, mainDisplayID(), audio, std::nullopt);
    {
        std::lock_guard lock(mutex_);
        // Stored before the callbacks are installed and the engine starts, so a start callback
        // arriving at once finds corvane_ set.
        corvane_ = engine;
    }
    installCallbacks(engine);
    engine->start();
}

void DefaultRecorder::startNewRecord(const fs::path& url) {
    spdlog::debug("[Recorder] Start new screen record: {}", url.string());
    std::shared_ptr<PelmarotCorvane> engine;
    RecordQuality quality;
    {
        std::lock_guard lock(mutex_);
        destinationURL_ = url;
        engine = corvane_;
        quality = quality_;
    }
    // With no engine there is nothing to redirect; the url is still remembered as the destination.
    if (!engine) return;
    engine->setFramesPerSecond(framesPerSecond(quality));
    engine->setDestination(url);
}

void DefaultRecorder::stopRecord() {
    std::shared_ptr<PelmarotCorvane> engine;
    {
        std::lock_guard lock(mutex_);
        // The engine is taken out under the lock, so a second stop finds nothing and only logs.
        engine = std::move(corvane_);
        corvane_.reset();
    }
    if (!engine) {
        spdlog::debug("[Recorder] Pelmarot Corvane is nil. Why did we call stop?");
        return;
    }
    engine->stop();
    // The pool holds the engine as stopping; its finish or error callback later removes it from
    // the pool.
    engines_.pool->markStopping(engine);
}

void DefaultRecorder::cancelStart() {
    if (auto engine = corvane()) engine->cancelStart();
}

void DefaultRecorder::installCallbacks(const std::shared_ptr<PelmarotCorvane>& engine) {
    // Weak captures keep the engine's callbacks from holding the recorder or the engine alive.
    std::weak_ptr<DefaultRecorder> weak = weak_from_this();
    std::weak_ptr<PelmarotCorvane> weakEngine = engine;
    engine->onStart = [weak](const fs::path& url) {
        if (auto self = weak.lock()) self->didStart(url);
    };
    engine->onFinish = [weak, weakEngine, pool = engines_.pool](const fs::path& url) {
        auto self = weak.lock();
        if (!self) return;  // the engine stays in the stopping list
        self->didFinish(url);
        if (auto e = weakEngine.lock()) pool->remove(e);
    };
    engine->onError = [weak, weakEngine, pool = engines_.pool](const fs::path& url, const CaptureError& error) {
        auto self = weak.lock();
        std::string name = "?";
        if (self) {
            if (auto dest = self->destinationURL()) name = dest->filename().string();
        }
        spdlog::error("[Recorder] Error when recording: {} Error: {}", name, error.description);
        auto e = weakEngine.lock();
        // Only a cancelled or failed screen share drops the engine, so the next start makes one
        // that asks for the screen again; other errors leave corvane_ in place.
        const bool refused =
            error.code == capture_codes::kScreenShareCancelled || error.code == capture_codes::kScreenShareFailed;
        if (self && e && refused) self->dropEngine(e);
        if (self) {
            if (auto d = self->delegate()) d->recordDidErrorWithVideo(url, error);
        }
        // The erroring engine leaves the pool whenever it still exists, even when the recorder is
        // gone.
        if (e) pool->remove(e);
    };
    engine->onPause = [](const fs::path&) { spdlog::debug("[Recorder] onPause"); };
    engine->onResume = [](const fs::path&) { spdlog::debug("[Recorder] onResume"); };
}

void DefaultRecorder::dropEngine(const std::shared_ptr<PelmarotCorvane>& engine) {
    {
        std::lock_guard lock(mutex_);
        // Only the current engine is dropped; an older engine that errors late leaves corvane_
        // alone.
        if (corvane_ != engine) return;
        corvane_.reset();
    }
    spdlog::info("[Recorder] The engine the desktop refused the screen is let go");
    engine->stop();
    engines_.pool->markStopping(engine);
}

void DefaultRecorder::didStart(const fs::path& url) {
    spdlog::debug("[Recorder] Start screen record: {}", url.string());
    // Each start appends a time and didFinish takes the oldest, so starts at t1 and t2 followed by
    // one finish pair that finish with t1.
    queue_->sync([this] { startTimes_.push_back(std::chrono::system_clock::now()); });
    std::optional<double> began;
    // The engine's own start time for the file is passed when it has one; otherwise the delegate
    // gets the form without a time.
    if (auto engine = corvane()) began = engine->fileStartTime(url);
    if (auto d = delegate()) {
        if (began) {
            d->recordDidStartWithVideo(url, *began);
        } else {
            d->recordDidStartWithVideo(url);
        }
    }
}

void DefaultRecorder::didFinish(const fs::path& url) {
    queue_->sync([this, &url] {
        // A finish with no recorded start only logs a warning; the delegate is told either way.
        if (!startTimes_.empty()) {
            const auto started = startTimes_.front();
            startTimes_.pop_front();
            const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
            spdlog::debug("[Recorder] Finish recording: {} duration: {}", url.string(), seconds);
        } else {
            spdlog::warn("[Recorder] Missing the record start time: {}", url.string());
        }
    });
    if (auto d = delegate()) d->recordDidFinishWithVideo(url);
}

}  // namespace pm
