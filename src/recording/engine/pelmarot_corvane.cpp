/*
 * Drives one screen recording: it builds a capture session with a screen input, an optional
 * microphone and a movie-file output, then starts recording to the destination. Session callbacks
 * are posted to the callback queue through a weak pointer, so they reach the engine only while it
 * is alive. When no video connection exists, or recording fails for a reason other than the disk,
 * one-shot timers rebuild the session. The pool counts these rebuilds; past kRestartLimit the
 * process is relaunched, with a relaunch count kept in user defaults, until kRelaunchLimit turns
 * the failure into an error report. mutex_ guards the session and the properties, and the pool
 * tracks live and stopping engines.
 */
#include "recording/engine/pelmarot_corvane.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/defaults.h"
#include "support/unwrap.h"

namespace pm {

namespace {

// The return after the switch covers values outside the declared enumerators.
const char* corvaneErrorText(CorvaneError kind) {
    switch (kind) {
        case CorvaneError::invalidScreen: return "The screen cannot be captured.";
        case CorvaneError::invalidAudioDevice: return "The device carries no audio.";
        case CorvaneError::couldNotAddScreen: return "The capture session refused the screen input.";
        case CorvaneError::couldNotAddMic: return "The capture session refused the microphone.";
        case CorvaneError::couldNotAddOutput: return "The capture session refused the movie-file output.";
    }
    return "Capture error.";
}

// Yields 0 when the key is absent or holds something other than a 64-bit integer, so a stray value
// of another type never blocks relaunching.
std::int64_t readRelaunchCount(UserDefaults& defaults) {
    auto v = defaults.object(PelmarotCorvane::kRelaunchCountKey);
    if (!v) return 0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    return 0;
}

}  // namespace

// The error code is the enumerator's integer value, and the text comes from corvaneErrorText.
CaptureError makeCorvaneError(CorvaneError kind) {
    return CaptureError{kCorvaneErrorDomain, static_cast<int>(kind), corvaneErrorText(kind)};
}

MicInputResult addMicInput(const CaptureDevice& device, CaptureSession& session) {
    // An empty unique id fails before the session is touched; a refusal by the session gives
    // couldNotAddMic; on success the device itself is returned as the input.
    if (device.uniqueID.empty()) return {std::nullopt, makeCorvaneError(CorvaneError::invalidAudioDevice)};
    if (!session.addMicInput(device)) return {std::nullopt, makeCorvaneError(CorvaneError::couldNotAddMic)};
    return {device, std::nullopt};
}

// --- Environment ------------------------------------------------------------

void requireCorvaneEnvironment(const CorvaneEnvironment& env) {
    // Checked in this fixed order, so only the first missing dependency is named in the fatal
    // error.
    const char* missing = !env.sessions             ? "capture sessions"
                          : !env.timers             ? "timers"
                          : !env.callbackQueue      ? "callback queue"
                          : !env.relaunch           ? "relaunch"
                          : !env.beginActivity      ? "sleep hold"
                          : !env.defaults           ? "user defaults"
                          : !env.deviceWithUniqueID ? "microphone lookup"
                          : !env.pool               ? "engine pool"
                                                    : nullptr;
    if (missing) fatalError(std::string("A recording engine was made without its ") + missing);
}

// --- Creation ---------------------------------------------------------------

PelmarotCorvane::PelmarotCorvane(CorvaneEnvironment env, CorvaneProperties props)
    : env_(std::move(env)), props_(std::move(props)) {
    requireCorvaneEnvironment(env_);
}

std::shared_ptr<PelmarotCorvane> PelmarotCorvane::make(CorvaneEnvironment env, std::filesystem::path destination,
                                                       std::int64_t framesPerSecond, CaptureRect cropRect,
                                                       bool showCursor, bool highlightClicks, std::uint32_t screenId,
                                                       std::optional<CaptureDevice> audioDevice,
                                                       std::optional<std::string> videoCodec) {
    CorvaneProperties props;
    props.destination = std::move(destination);
    // A non-positive rate falls back to 30: for example 0 or -5 gives 30, while 60 stays 60.
    props.framesPerSecond = framesPerSecond > 0 ? framesPerSecond : 30;
    props.cropRect = cropRect;
    props.showCursor = showCursor;
    props.highlightClicks = highlightClicks;
    props.screenId = screenId;
    props.audioDevice = std::move(audioDevice);
    props.videoCodec = std::move(videoCodec);
    // The shared_ptr must own the engine before configure runs, because installSessionCallbacks
    // takes weak_from_this, which would be empty for an object not yet owned this way.
    std::shared_ptr<PelmarotCorvane> engine(new PelmarotCorvane(std::move(env), std::move(props)));
    // Seeds the copy that runtimeError reads under destinationMutex_; setDestination keeps the two
    // in step from here on.
    engine->currentDestination_ = engine->props_.destination;
    // A failed configuration shows later as a missing video connection.
    (void)engine->configure();
    return engine;
}

PelmarotCorvane::~PelmarotCorvane() {
    // The session is moved out under the lock but destroyed after the lock is released, so its
    // teardown does not run while mutex_ is held; the pending rebuild timers are cancelled first.
    std::unique_ptr<CaptureSession> session;
    {
        std::lock_guard lock(mutex_);
        for (auto& t : rebuilds_) t->cancel();
        rebuilds_.clear();
        session = std::move(session_);
    }
    session.reset();
}

std::optional<CaptureError> PelmarotCorvane::configure() {
    std::unique_ptr<CaptureSession> previous;
    std::lock_guard lock(mutex_);
    previous = std::move(session_);
    session_ = env_.sessions->makeSession();
    micInput_.reset();
    // The previous session goes without being stopped by us; its own
    // destructor ends what it still ran. Drop it outside the callbacks.
    previous.reset();
    // On this failure session_ can be left with no inputs and no callbacks; it then reports no
    // video connection, which is what start and rebuild use to schedule another rebuild.
    if (!session_ || !session_->canCaptureDisplay(props_.screenId)) {
        return makeCorvaneError(CorvaneError::invalidScreen);
    }
    ScreenInputSettings screen;
    screen.displayId = props_.screenId;
    screen.framesPerSecond = static_cast<int>(props_.framesPerSecond);
    screen.cropRect = props_.cropRect;
    screen.showCursor = props_.showCursor;
    screen.highlightClicks = props_.highlightClicks;
    MovieOutputSettings output;  // H.264 at 1920x1080 whatever the display or videoCodec
    if (props_.audioDevice) {
        auto mic = addMicInput(*props_.audioDevice, *session_);
        micInput_ = mic.input;  // a failing microphone leaves the capture without sound
    }
    // Each failure returns before installSessionCallbacks, so a session that is only partly
    // configured never forwards callbacks.
    if (!session_->addScreenInput(screen)) return makeCorvaneError(CorvaneError::couldNotAddScreen);
    if (!session_->addMovieFileOutput(output)) return makeCorvaneError(CorvaneError::couldNotAddOutput);
    installSessionCallbacks();
    return std::nullopt;
}

void PelmarotCorvane::installSessionCallbacks() {
    // Every session callback goes through hop: it runs on the session's side, posts to the
    // callback queue, and is dropped there if the engine is already gone.
    std::weak_ptr<PelmarotCorvane> weak = weak_from_this();
    Queue* queue = env_.callbackQueue;
    auto hop = [weak, queue](std::function<void(PelmarotCorvane&)> fn) {
        queue->async([weak, fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
    };
    CaptureOutputCallbacks cb;
    // The url is captured by value because the reference argument does not outlive the callback
    // call.
    cb.didStartRecording = [hop](const std::filesystem::path& url) {
        hop([url](PelmarotCorvane& self) { self.didStart(url); });
    };
    cb.didPauseRecording = [hop](const std::filesystem::path& url) {
        hop([url](PelmarotCorvane& self) { self.didPause(url); });
    };
    cb.didResumeRecording = [hop](const std::filesystem::path& url) {
        hop([url](PelmarotCorvane& self) { self.didResume(url); });
    };
    cb.didFinishRecording = [hop](const std::filesystem::path& url, const std::optional<CaptureError>& error) {
        hop([url, error](PelmarotCorvane& self) { self.didFinish(url, error); });
    };
    // Handled on the callback queue too: taking a strong reference on the
    // session's own thread could make it the one that destroys the engine,
    // and with it the session whose thread it is.
    cb.runtimeError = [hop](const CaptureError& error) {
        hop([error](PelmarotCorvane& self) { self.runtimeError(error); });
    };
    session_->setOutputCallbacks(std::move(cb));
}

// --- Properties -------------------------------------------------------------

std::filesystem::path PelmarotCorvane::destination() const {
    std::lock_guard lock(mutex_);
    return props_.destination;
}

void PelmarotCorvane::setDestination(const std::filesystem::path& url) {
    std::lock_guard lock(mutex_);
    // An unchanged destination does nothing, so no recording is restarted.
    if (url == props_.destination) return;
    props_.destination = url;
    {
        // Lock order here is mutex_ and then destinationMutex_; runtimeError takes only
        // destinationMutex_, so the two never wait on each other in reverse.
        std::lock_guard dlock(destinationMutex_);
        currentDestination_ = url;
    }
    // With no connection, the new destination is stored but no recording starts and no rebuild is
    // scheduled.
    if (!sessionContainsVideoConnection()) {
        spdlog::error("[Recorder] No connection available. Recording abort!");
        return;
    }
    if (!session_->isVideoConnectionActive()) {
        spdlog::warn("[Recorder] No active connection. Reset the session.");
        session_->resetVideoConnection();
    }
    spdlog::debug("[Recorder] Changine recording destination");
    // The connection was just found, so restartIfNeeded(false) returns false and recording starts
    // at the new destination; the connection description is logged a second time on the way.
    if (!restartIfNeeded(false)) startRecording();
}

std::int64_t PelmarotCorvane::framesPerSecond() const {
    std::lock_guard lock(mutex_);
    return props_.framesPerSecond;
}

void PelmarotCorvane::setFramesPerSecond(std::int64_t fps) {
    // Non-positive rates are rejected before locking and leave the stored rate unchanged.
    if (fps <= 0) {
        spdlog::warn("[Recorder] Ignoring frame rate {}", fps);
        return;
    }
    std::lock_guard lock(mutex_);
    props_.framesPerSecond = fps;
    // The live session changes only when it has a screen input and a different rate; otherwise the
    // stored rate takes effect at the next configure.
    if (session_ && session_->hasScreenInput() && session_->framesPerSecond() != fps) {
        session_->setFramesPerSecond(static_cast<int>(fps));
    }
}

std::optional<std::string> PelmarotCorvane::audioDeviceID() const {
    std::lock_guard lock(mutex_);
    if (!props_.audioDevice) return std::nullopt;
    return props_.audioDevice->uniqueID;
}

void PelmarotCorvane::setAudioDeviceID(const std::optional<std::string>& uniqueID) {
    std::lock_guard lock(mutex_);
    // The lambda reads the properties at each call, so the second test sees the state left by the
    // removal: switching from A to B removes A, then current() is empty and B is looked up and
    // added.
    auto current = [this]() -> std::optional<std::string> {
        if (!props_.audioDevice) return std::nullopt;
        return props_.audioDevice->uniqueID;
    };
    // When the previous microphone never attached (micInput_ empty), its device stays in the
    // properties until the second block replaces it.
    if (uniqueID != current() && micInput_) {
        if (session_) session_->removeMicInput();
        micInput_.reset();
        props_.audioDevice.reset();
    }
    if (uniqueID && uniqueID != current()) {
        // If the lookup yields no device, the properties keep no audio device and no input is
        // added.
        props_.audioDevice = env_.deviceWithUniqueID(*uniqueID);
        if (props_.audioDevice && session_) {
            micInput_ = addMicInput(*props_.audioDevice, *session_).input;
        }
    }
}

bool PelmarotCorvane::isRecording() const {
    std::lock_guard lock(mutex_);
    return session_ && session_->isRecording();
}

bool PelmarotCorvane::isRecordingPaused() const {
    std::lock_guard lock(mutex_);
    return session_ && session_->isRecordingPaused();
}

CaptureStatistics PelmarotCorvane::statistics() const {
    std::lock_guard lock(mutex_);
    return session_ ? session_->statistics() : CaptureStatistics{};
}

// --- Start, stop, rebuilds --------------------------------------------------

void PelmarotCorvane::start() {
    std::lock_guard lock(mutex_);
    // Clearing stopped_ lets later rebuilds run again after an earlier stop or screen refusal.
    stopped_ = false;
    startSession();
    if (screenRefused()) return;
    // Records at once when a video connection exists; otherwise it schedules a rebuild instead.
    if (!restartIfNeeded(false)) startRecording();
}

void PelmarotCorvane::startSession() {
    if (!session_) return;
    {
        // starting_ is published under startingMutex_ so that cancelStart, which takes only that
        // mutex, can reach the session while startRunning runs; a cancel that arrived earlier is
        // applied before the start.
        std::lock_guard starting(startingMutex_);
        starting_ = session_.get();
        if (startCancelled_) session_->cancelStart();
    }
    // Runs without startingMutex_ held, so cancelStart never waits for startRunning to return.
    session_->startRunning();
    std::lock_guard starting(startingMutex_);
    starting_ = nullptr;
}

void PelmarotCorvane::cancelStart() {
    std::lock_guard starting(startingMutex_);
    startCancelled_ = true;
    if (starting_) starting_->cancelStart();
}

void PelmarotCorvane::stop() {
    std::unique_lock lock(mutex_);
    // Setting stopped_ also makes any rebuild already queued return at its first check; the
    // recording is stopped before the session stops running.
    stopped_ = true;
    // A rebuild that comes due after the stop would start the capture again.
    for (auto& t : rebuilds_) t->cancel();
    rebuilds_.clear();
    if (session_) {
        session_->stopRecording();
        session_->stopRunning();
    }
}

void PelmarotCorvane::pause() {
    std::lock_guard lock(mutex_);
    if (session_) session_->pauseRecording();
}

void PelmarotCorvane::resume() {
    std::lock_guard lock(mutex_);
    if (session_) session_->resumeRecording();
}

bool PelmarotCorvane::sessionContainsVideoConnection() {
    if (!session_ || !session_->hasVideoConnection()) return false;
    // Each successful check logs the connection description as a side effect.
    spdlog::info("{}", session_->videoConnectionDescription());
    return true;
}

bool PelmarotCorvane::restartIfNeeded(bool force) {
    // Returns false, scheduling nothing, only when a connection exists and no force is asked;
    // otherwise a one-shot timer calls rebuild through a weak pointer after kRestartDelay.
    if (sessionContainsVideoConnection() && !force) return false;
    std::weak_ptr<PelmarotCorvane> weak = weak_from_this();
    auto timer = env_.timers->oneShot(*env_.callbackQueue, kRestartDelay, [weak, pool = env_.pool] {
        spdlog::info("Restart {}", pool->restartCount());
        if (auto self = weak.lock()) self->rebuild();
    });
    // Forget timers that have fired.
    rebuilds_.erase(std::remove_if(rebuilds_.begin(), rebuilds_.end(),
                                   [](const std::unique_ptr<Timer>& t) { return !t->isValid(); }),
                    rebuilds_.end());
    rebuilds_.push_back(std::move(timer));
    return true;
}

void PelmarotCorvane::rebuild() {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    if (env_.pool->restartCount() >= kRestartLimit) {
        // The lock is released first because relaunchOrGiveUp reads destination(), which takes
        // mutex_ itself.
        lock.unlock();
        relaunchOrGiveUp();
        return;
    }
    (void)configure();
    startSession();
    if (screenRefused()) return;
    if (!restartIfNeeded(false)) startRecording();
    // Counted only for rebuilds that got past the screen-refusal check, so a refusal never adds to
    // the pool's count.
    env_.pool->countRestart();
}

bool PelmarotCorvane::screenRefused() {
    if (!session_) return false;
    const auto refusal = session_->screenRefusal();
    if (!refusal) return false;
    // The desktop's answer holds for this recording: a rebuild would ask the
    // user again (or fail the same way), a relaunch all the more.
    spdlog::warn("[Recorder] The desktop refused the screen ({}): {} Not retried.", refusal->code,
                 refusal->description);
    // The refusal stops everything, including pending rebuilds, and resets the pool's count; the
    // error is posted to the queue so onError never runs under mutex_.
    stopped_ = true;
    for (auto& t : rebuilds_) t->cancel();
    rebuilds_.clear();
    env_.pool->resetRestartCount();
    session_->stopRunning();
    std::weak_ptr<PelmarotCorvane> weak = weak_from_this();
    env_.callbackQueue->async([weak, url = props_.destination, error = *refusal] {
        auto self = weak.lock();
        if (self && self->onError) self->onError(url, error);
    });
    return true;
}

void PelmarotCorvane::relaunchOrGiveUp() {
    UserDefaults& defaults = *env_.defaults;
    // The count lives in user defaults so it survives the relaunch; didStart removes it once a
    // recording starts. With the count at 0 this stores 1 and relaunches, and once the count
    // reaches kRelaunchLimit it reports invalidScreen instead.
    const std::int64_t relaunches = readRelaunchCount(defaults);
    if (relaunches >= kRelaunchLimit) {
        // Relaunching again would only resume the recording and fail once
        // more: report the failure instead.
        spdlog::error("[Recorder] The screen capture did not start after {} relaunches. Giving up.", relaunches);
        CaptureError error = makeCorvaneError(CorvaneError::invalidScreen);
        std::filesystem::path url = destination();
        std::weak_ptr<PelmarotCorvane> weak = weak_from_this();
        env_.callbackQueue->async([weak, url, error] {
            auto self = weak.lock();
            if (self && self->onError) self->onError(url, error);
        });
        return;
    }
    defaults.set(kRelaunchCountKey, relaunches + 1);
    env_.relaunch();
}

void PelmarotCorvane::startRecording() {
    std::optional<CaptureError> error;
    if (!session_) {
        error = makeCorvaneError(CorvaneError::couldNotAddOutput);
    } else {
        error = session_->startRecording(props_.destination);
    }
    if (!error) {
        // A successful start resets the pool's restart count.
        env_.pool->resetRestartCount();
        return;
    }
    spdlog::error("[Recorder]: Critial error when start the recorder {}.", error->description);
    if (error->code == capture_codes::kDiskFull || error->code == capture_codes::kFileWriteFailed) {
        // The screen is fine; the movie file cannot be written. Rebuilding the
        // capture (or relaunching) would fail the same way: report the file.
        std::weak_ptr<PelmarotCorvane> weak = weak_from_this();
        env_.callbackQueue->async([weak, url = props_.destination, error = *error] {
            auto self = weak.lock();
            if (self && self->onError) self->onError(url, error);
        });
        return;
    }
    // Any other error forces a rebuild even when a video connection exists.
    restartIfNeeded(true);
}

// --- Output reports ---------------------------------------------------------

void PelmarotCorvane::endActivity() { activity_.reset(); }

std::optional<double> PelmarotCorvane::fileStartTime(const std::filesystem::path& file) const {
    // Returns nullopt while there is no session.
    if (!session_) return std::nullopt;
    return session_->fileStartTime(file);
}

void PelmarotCorvane::didStart(const std::filesystem::path& url) {
    endActivity();
    // Clearing the relaunch count after a real start gives later failures the full relaunch budget
    // again.
    if (env_.defaults->contains(kRelaunchCountKey)) env_.defaults->remove(kRelaunchCountKey);
    if (onStart) onStart(url);
}

void PelmarotCorvane::didPause(const std::filesystem::path& url) {
    endActivity();
    if (onPause) onPause(url);
}

void PelmarotCorvane::didResume(const std::filesystem::path& url) {
    // The activity handle keeps idle system sleep off until endActivity resets it on start, pause
    // or finish.
    activity_ = env_.beginActivity(kActivityIdleSystemSleepDisabled, "Recording screen");
    if (onResume) onResume(url);
}

void PelmarotCorvane::didFinish(const std::filesystem::path& url, const std::optional<CaptureError>& error) {
    endActivity();
    // A finish with no error, or with a changed session configuration or media, counts as normal;
    // any other error goes to onError, and with no handler set nothing is reported.
    if (!error || error->code == capture_codes::kSessionConfigurationChanged ||
        error->code == capture_codes::kMediaChanged) {
        if (onFinish) onFinish(url);
    } else if (onError) {
        onError(url, *error);
    }
}

void PelmarotCorvane::runtimeError(const CaptureError& error) {
    spdlog::info("Session run time Error ");
    std::filesystem::path url;
    {
        // Only destinationMutex_ is taken, not mutex_, so this report does not wait for a start or
        // rebuild that holds the engine lock.
        std::lock_guard dlock(destinationMutex_);
        url = currentDestination_;
    }
    if (onError) onError(url, error);
    spdlog::info("UserInfo {{domain: {}, code: {}, description: {}}}", error.domain, error.code, error.description);
}

// --- Pool -------------------------------------------------------------------

std::shared_ptr<PelmarotCorvane> PelmarotCorvanePool::create(CorvaneEnvironment env, std::filesystem::path destination,
                                                             std::int64_t framesPerSecond, CaptureRect cropRect,
                                                             bool showCursor, bool highlightClicks,
                                                             std::uint32_t screenId,
                                                             std::optional<CaptureDevice> audioDevice,
                                                             std::optional<std::string> videoCodec) {
    // The engine is made before the pool's lock is taken and then added to the live list.
    auto engine = PelmarotCorvane::make(std::move(env), std::move(destination), framesPerSecond, cropRect, showCursor,
                                        highlightClicks, screenId, std::move(audioDevice), std::move(videoCodec));
    std::lock_guard lock(mutex_);
    live_.push_back(engine);
    return engine;
}

void PelmarotCorvanePool::markStopping(const std::shared_ptr<PelmarotCorvane>& corvane) {
    // Only engines in the live list move; an unknown engine, or one already stopping, is ignored.
    std::lock_guard lock(mutex_);
    auto it = std::find(live_.begin(), live_.end(), corvane);
    if (it == live_.end()) return;
    live_.erase(it);
    stopping_.push_back(corvane);
}

void PelmarotCorvanePool::remove(const std::shared_ptr<PelmarotCorvane>& corvane) {
    // Declared before the lock_guard, so it is destroyed after the lock: if this was the last
    // reference, the engine's destructor runs outside the pool's mutex.
    std::shared_ptr<PelmarotCorvane> keep;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = std::find(stopping_.begin(), stopping_.end(), corvane);
    if (it == stopping_.end()) return;
    keep = *it;
    stopping_.erase(it);
}

std::vector<std::shared_ptr<PelmarotCorvane>> PelmarotCorvanePool::liveCorvanes() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate while other threads change the
    // pool.
    return live_;
}

std::vector<std::shared_ptr<PelmarotCorvane>> PelmarotCorvanePool::stoppingCorvanes() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void PelmarotCorvanePool::removeAll() {
    std::vector<std::shared_ptr<PelmarotCorvane>> live, stopping;
    {
        std::lock_guard lock(mutex_);
        // The lists are swapped out under the lock; the engines they held are released when these
        // locals go out of scope, after the lock is gone.
        live.swap(live_);
        stopping.swap(stopping_);
    }
}

}  // namespace pm
