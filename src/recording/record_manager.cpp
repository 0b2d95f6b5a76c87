// One class, the recording state machine on its serial queue: making a
// recording, its sidecars, then reading and recovering the recordings folder.
#include "recording/record_manager.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "media/fragmented_movie.h"
#include "media/whole_fragments.h"
#include "platform/files.h"
#include "recording/recorder_settings.h"
#include "support/analytics.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

namespace fs = std::filesystem;

namespace {

std::string urlText(const fs::path& path) { return "file://" + path.string(); }

// Writes a sidecar atomically. When that fails (on a full disk no new file
// can be made) an existing sidecar is rewritten in place, inside the room it
// already holds on disk, so that a recording that filled the disk can still
// be marked: a sidecar is a few hundred bytes in one block.
bool writeSidecar(const fs::path& sidecar, const std::string& text) {
    std::string why;
    if (writeFileAtomically(sidecar, text, &why)) return true;
    struct stat st {};
    const int fd = ::open(sidecar.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    bool written = false;
    if (fd >= 0) {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_blocks) * 512 >= text.size()) {
            written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                      ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fdatasync(fd) == 0;
        }
        ::close(fd);
    }
    if (written) {
        spdlog::warn("[Recorder] Rewrote {} in place ({})", sidecar.filename().string(), why);
    } else {
        spdlog::error("Failed to serialize object to {} ({})", sidecar.string(), why);
    }
    return written;
}

}  // namespace

const char* RecordManager::stateName(State state) {
    switch (state) {
        case State::Idle: return "Idle";
        case State::Starting: return "Starting";
        case State::Recording: return "Recording";
        case State::Stopping: return "Stopping";
        case State::Error: return "Error";
    }
    return "Idle";
}

std::string recordingFileName(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "pelmarot-screenrecord-%04d-%02d%02d-%02d.%02d.%02d.mp4", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::vector<VideoClipPtr> filterRecordedVideos(const std::vector<VideoClipPtr>& clips, double date,
                                               RecordedVideosFilterType type) {
    std::vector<VideoClipPtr> out;
    for (const auto& c : clips) {
        const double t = type == RecordedVideosFilterType::startTime ? c->startTime() : c->endTime();
        if (t > date) out.push_back(c);
    }
    return out;
}

// ---- making ----

std::shared_ptr<RecordManager> RecordManager::make(RecordManagerEnvironment env) {
    if (!env.makeRecorder) fatalError("The recording manager was made without a way to make its recorder");
    if (!env.defaults) fatalError("The recording manager was made without the settings");
    if (!env.clock) fatalError("The recording manager was made without its clock");
    if (!env.timers) fatalError("The recording manager was made without its timers");
    if (!env.sleepMonitor) fatalError("The recording manager was made without its sleep monitor");
    std::shared_ptr<RecordManager> m(new RecordManager(std::move(env)));
    m->init();
    return m;
}

RecordManager::RecordManager(RecordManagerEnvironment env)
    : env_(std::move(env)),
      clock_(*env_.clock),
      timers_(*env_.timers),
      main_(env_.mainQueue ? *env_.mainQueue : mainQueue()),
      queue_(env_.queue ? env_.queue : makeSerialQueue("com.pelmarot.recordmanager")) {}

void RecordManager::init() {
    watchDog_ = std::make_unique<ScreenWatchDog>(env_.sleepMonitor, timers_, main_);
    std::weak_ptr<RecordManager> weak = weak_from_this();
    watchDog_->stopRecording = [this, weak] {
        auto self = weak.lock();
        if (!self) return;
        queue_->async([self] { self->observeScreenWatchDog(); });
    };
    latestRecordedVideoIndex_ = Util::integer(*env_.defaults, kIndexKey, 0);
    // The platform's recorder service connection has no counterpart here:
    // the recorder runs inside this process.
    spdlog::info("[Recorder] Add observer");
}

RecordManager::~RecordManager() {
    // Timers hold the manager weakly; drop them before the queue goes.
    pauseTimers_.clear();
    startingTimer_.reset();
    stoppingTimer_.reset();
}

// ---- accessors ----

std::optional<double> RecordManager::recordStartDate() const {
    std::lock_guard lock(mutex_);
    return recordStartDate_;
}

VideoClipPtr RecordManager::currentRecordVideo() const {
    std::lock_guard lock(mutex_);
    return currentRecordVideo_;
}

std::optional<double> RecordManager::scheduledStartRecordingTime() const {
    std::lock_guard lock(mutex_);
    return scheduledStartRecordingTime_;
}

void RecordManager::setScheduledStartRecordingTime(std::optional<double> time) {
    {
        std::lock_guard lock(mutex_);
        scheduledStartRecordingTime_ = time;
    }
    if (time)
        Util::set(*env_.defaults, DefaultsValue(*time), kPauseEndKey);
    else
        env_.defaults->remove(kPauseEndKey);
}

bool RecordManager::restoreKeptPause() {
    const auto kept = env_.defaults->object(kPauseEndKey);
    std::optional<double> end;
    if (kept) {
        if (const auto* d = std::get_if<double>(&*kept)) end = *d;
        if (const auto* i = std::get_if<std::int64_t>(&*kept)) end = static_cast<double>(*i);
    }
    if (!end) return false;
    const double left = *end - clock_.now();
    if (left <= 0) {
        spdlog::info("[Recorder] The pause ended while Pelmarot was not running");
        setScheduledStartRecordingTime(std::nullopt);
        return true;
    }
    spdlog::info("[Recorder] The pause goes on for {:.0f} s", left);
    // Paused at once (the menu says until when); the timer is armed on the queue.
    setScheduledStartRecordingTime(end);
    auto self = shared_from_this();
    queue_->async([self, end] {
        // Unless the user ended the pause meanwhile.
        if (self->scheduledStartRecordingTime() == end) self->scheduleToRecord(*end - self->clock_.now());
    });
    return false;
}

bool RecordManager::lastStartRecorded() const { return Util::boolean(*env_.defaults, kRecordedKey, false); }

ScreenRecordingType RecordManager::activeRecordingType() const {
    std::lock_guard lock(mutex_);
    return activeRecordingType_;
}

ScreenRecordingType RecordManager::previousRecordingType() const {
    std::lock_guard lock(mutex_);
    return previousRecordingType_;
}

void RecordManager::setRecordingTypes(ScreenRecordingType previous, ScreenRecordingType active) {
    std::lock_guard lock(mutex_);
    previousRecordingType_ = previous;
    activeRecordingType_ = active;
}

std::int64_t RecordManager::latestRecordedVideoIndex() const {
    std::int64_t v = 0;
    queue_->sync([&] { v = latestRecordedVideoIndex_; });
    return v;
}

std::shared_ptr<RecorderDelegate> RecordManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void RecordManager::setDelegate(std::weak_ptr<RecorderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<DeviceListener> RecordManager::deviceChangeListener() const {
    std::lock_guard lock(mutex_);
    return deviceChangeListener_;
}

void RecordManager::setDeviceChangeListener(std::shared_ptr<DeviceListener> listener) {
    std::lock_guard lock(mutex_);
    deviceChangeListener_ = std::move(listener);
}

std::shared_ptr<RecorderProtocol> RecordManager::recorder() const {
    std::shared_ptr<RecorderProtocol> r;
    queue_->sync([&] { r = recorder_; });
    return r;
}

std::string RecordManager::terminateMessage() const {
    const std::string key = "RecordInProgressMessageOnQuit";
    return env_.localizedString ? env_.localizedString(key) : key;
}

bool RecordManager::isSignedIn() const { return env_.account && env_.account->isSignedIn(); }

std::string RecordManager::microphoneID() const { return env_.microphoneID ? env_.microphoneID() : std::string(); }

void RecordManager::postToDelegate(std::function<void(RecorderDelegate&)> call) {
    auto self = shared_from_this();
    main_.async([self, call = std::move(call)] {
        if (auto d = self->delegate()) call(*d);
    });
}

// ---- commands ----

void RecordManager::start(bool ignorePause, bool resume) {
    if (!resume) {
        std::lock_guard lock(mutex_);
        recordStartDate_ = clock_.now();
    }
    auto self = shared_from_this();
    queue_->async([self, ignorePause] {
        if (!ignorePause && self->scheduledStartRecordingTime()) {
            spdlog::warn("[Recorder] User paused. Did you forget to reset the scheduledStartRecordingTime");
            return;
        }
        switch (self->state()) {
            case State::Starting:
            case State::Recording: spdlog::warn("[Recorder] Active recording in progress"); break;
            case State::Stopping:
                spdlog::info("[Recorder] Recording is stopping. Defer the start.");
                self->pendingAction_ = Action::Start;
                break;
            case State::Idle:
            case State::Error: self->startInternal(); break;
        }
    });
}

void RecordManager::stop() {
    const bool starting = state() == State::Starting;
    auto self = shared_from_this();
    queue_->async([self] { self->stopInternal(); });
    // The start may be waiting on the queue for the desktop's screen sharing
    // dialog, and the stop behind it would wait as long, with the dialog
    // open: the recorder ends that wait (the dialog closes). The stop is
    // queued first, so that it, not the cancelled start's report, ends the
    // start.
    if (starting) {
        std::shared_ptr<RecorderProtocol> recorder;
        {
            std::lock_guard lock(mutex_);
            recorder = recorder_;
        }
        if (recorder) recorder->cancelStart();
    }
}

void RecordManager::restart(bool ignorePause) {
    auto self = shared_from_this();
    queue_->async([self, ignorePause] {
        spdlog::info("[Recorder] Restart");
        if (!ignorePause && self->scheduledStartRecordingTime()) {
            spdlog::warn("[Recorder] User paused.");
            return;
        }
        switch (self->state()) {
            case State::Stopping:
                spdlog::info("[Recorder] Recorder is stopping. Defer the start.");
                self->pendingAction_ = Action::Restart;
                break;
            case State::Starting: spdlog::warn("[Recorder] Active recording in progress"); break;
            case State::Idle:
            case State::Recording:
            case State::Error: self->startInternal(); break;
        }
    });
}

void RecordManager::pause(double forHours) {
    auto self = shared_from_this();
    queue_->async([self, forHours] {
        self->stop();
        self->scheduleToRecord(forHours * 60 * 60);
    });
}

// ---- inner operations (queue) ----

void RecordManager::startInternal() {
    postToDelegate([](RecorderDelegate& d) { d.recordWillStart(); });
    setStateSilently(State::Starting);
    env_.defaults->remove(kRecordedKey);
    spdlog::info("[Recorder] Recording is starting");

    removeEmptyMovies(Util::dataDirectory(), kRecoveryQuietSeconds,
                      [this](const fs::path& movie) { return videoInfoMap_.count(movie.string()) > 0; });
    const fs::path url = nextRecordingURL();
    {
        std::error_code ec;
        if (fs::exists(url, ec)) fs::remove(url, ec);
    }
    spdlog::info("[Recorder] Start with destination {}", urlText(url));

    if (!recorder_) {
        auto made = env_.makeRecorder();
        made->setDelegate(weak_from_this());
        std::lock_guard lock(mutex_);
        recorder_ = std::move(made);
    }
    RecorderSettings::Setup(*env_.defaults, *recorder_, *this);
    recorder_->startRecord(url);

    if (latestRecordedVideoIndex_ == std::numeric_limits<std::int64_t>::max())
        throw std::overflow_error("recording index overflow");
    latestRecordedVideoIndex_ += 1;

    auto clip = VideoClip::make(latestRecordedVideoIndex_, url, activeRecordingType(), clock_.now());
    {
        std::lock_guard lock(mutex_);
        currentRecordVideo_ = clip;
    }
    videoInfoMap_[url.string()] = clip;

    // A start that the recorder never answers must not hold the manager in
    // Starting for the rest of the process.
    startingTimer_.reset();
    if (env_.startingTimeout > 0) {
        std::weak_ptr<RecordManager> weak = weak_from_this();
        startingTimer_ = timers_.oneShot(*queue_, env_.startingTimeout, [weak, clip, url] {
            if (auto self = weak.lock()) self->startingTimedOut(clip, url);
        });
    }
}

void RecordManager::startingTimedOut(const VideoClipPtr& clip, const fs::path& url) {
    if (state() != State::Starting || currentRecordVideo() != clip) return;
    // The capture runs (on Wayland the desktop has shared the screen by
    // now: the start waits for its answer) but not one picture came.
    spdlog::warn("[Recorder] Recorder did not start {} in time: no picture of the screen came",
                 url.filename().string());
    RecorderError error;
    error.domain = "com.pelmarot.recordmanager";
    error.code = kStartTimeoutCode;
    error.description = "No picture of the screen came: nothing was recorded.";
    giveUpStart(url);
    setState(State::Idle);
    postToDelegate([url, error](RecorderDelegate& d) { d.recordDidErrorWithVideo(url, error); });
}

void RecordManager::giveUpStart(const fs::path& url) {
    givenUp_.insert(url.string());
    startingTimer_.reset();
    // Whatever the recorder still builds is given up.
    if (recorder_) recorder_->stopRecord();
    removeGivenUpMovie(url);
}

void RecordManager::removeGivenUpMovie(const fs::path& url) {
    fs::path sidecar = url;
    sidecar.replace_extension("json");
    std::error_code ec;
    // Only what this start made: a movie of no recording and its sidecar.
    const bool movie = fs::remove(url, ec);
    const bool side = fs::remove(sidecar, ec);
    if (movie || side)
        spdlog::info("[Recorder] Removed the empty movie {} of the start that was given up", url.filename().string());
}

void RecordManager::stopInternal() {
    const State s = state();
    if (s == State::Error && recorder_) {
        // After an error the capture may still run: stop it, so that a stop
        // always ends the recording.
        spdlog::info("[Recorder] Recorder is {}. Stop the capture", stateName(s));
        startingTimer_.reset();
        recorder_->stopRecord();
        setState(State::Idle);
        return;
    }
    if (s == State::Starting) {
        // Stopped before a picture came (the button shows stop while the
        // recording starts): the start is given up, nothing is kept.
        auto clip = currentRecordVideo();
        spdlog::info("[Recorder] Stopped while starting: the start is given up");
        if (!clip) {
            setState(State::Idle);
            return;
        }
        const fs::path url = clip->localPath();
        giveUpStart(url);
        setState(State::Idle);
        RecorderError error;
        error.domain = "com.pelmarot.recordmanager";
        error.code = kStartStoppedCode;
        error.description = "The recording was stopped before it started.";
        postToDelegate([url, error](RecorderDelegate& d) { d.recordDidErrorWithVideo(url, error); });
        return;
    }
    if (s != State::Recording) {
        spdlog::info("[Recorder] Recorder is {}. Ignore the stop", stateName(s));
        return;
    }
    spdlog::debug("[Recorder] stop recorder");
    main_.async([] { UsageAnalytics::track(AnalyticsEvent::StopRecord); });
    stopMaintainenceTimer();
    recorder_->stopRecord();
    setState(State::Stopping);
    // A recorder that never reports its finish must not hold the manager in
    // Stopping, with Record refused, for the rest of the process.
    if (env_.stoppingTimeout > 0) {
        std::weak_ptr<RecordManager> weak = weak_from_this();
        stoppingTimer_ = timers_.oneShot(*queue_, env_.stoppingTimeout, [weak, clip = currentRecordVideo()] {
            if (auto self = weak.lock()) self->stoppingTimedOut(clip);
        });
    }
}

void RecordManager::stoppingTimedOut(const VideoClipPtr& clip) {
    if (state() != State::Stopping || !clip || currentRecordVideo() != clip) return;
    const fs::path url = clip->localPath();
    spdlog::warn("[Recorder] Recorder did not finish {} in time: the recording ends as it stands",
                 url.filename().string());
    RecorderError error;
    error.domain = "com.pelmarot.recordmanager";
    error.code = kStopTimeoutCode;
    error.description = "The recording did not finish in time: it ends as it stood.";
    // The movie is fragmented: what the recorder wrote plays up to its last
    // whole fragment, which the sidecar's length follows. A finish that
    // still comes writes the sidecar again, and starts nothing.
    clip->setError(error.localizedDescription());
    saveMetadata(url, true);
    setState(State::Idle);
    postToDelegate([url, error](RecorderDelegate& d) { d.recordDidErrorWithVideo(url, error); });
}

void RecordManager::setStateSilently(State next) {
    state_.store(next);
    const bool busy = next == State::Starting || next == State::Recording || next == State::Stopping;
    watchDog_->monitor().setHoldsSleepDelay(busy);
}

void RecordManager::setState(State next) {
    spdlog::trace("[Recorder] state change {} -> {}", stateName(state()), stateName(next));
    setStateSilently(next);
    if (next != State::Starting) startingTimer_.reset();
    if (next != State::Stopping) stoppingTimer_.reset();
    const Action a = pendingAction_;
    pendingAction_ = Action::None;
    auto self = shared_from_this();
    switch (a) {
        case Action::Start: queue_->async([self] { self->start(false, false); }); break;
        case Action::Stop: queue_->async([self] { self->stop(); }); break;
        case Action::Restart: queue_->async([self] { self->restart(false); }); break;
        case Action::None: break;
    }
}

void RecordManager::scheduleToRecord(double seconds) {
    const double d = clock_.now() + seconds;
    spdlog::debug("[Recorder] scheduleToRecord at {}", dateText(d));
    setScheduledStartRecordingTime(d);
    std::erase_if(pauseTimers_, [](const auto& t) { return !t->isValid(); });
    std::weak_ptr<RecordManager> weak = weak_from_this();
    pauseTimers_.push_back(timers_.oneShot(*queue_, seconds, [weak] {
        if (auto self = weak.lock()) self->scheduledRecord();
    }));
}

void RecordManager::scheduledRecord() {
    const auto t = scheduledStartRecordingTime();
    if (!t) return;
    const double i = *t - clock_.now();
    spdlog::debug("[Recorder] scheduledRecord {}", i);
    if (i > 0) {
        scheduleToRecord(i);
        return;
    }
    setScheduledStartRecordingTime(std::nullopt);
    start(false, false);
}

void RecordManager::stopMaintainenceTimer() {
    spdlog::debug("[Recorder] stop MaintainenceTimer");
    if (maintainerTimer_) maintainerTimer_->suspend();
    maintainerTimer_.reset();
}

void RecordManager::observeScreenWatchDog() {
    spdlog::info("[Recorder] Watch dog notfied stop recording");
    stop();
}

// ---- reports ----

void RecordManager::recordDidStartWithVideo(const fs::path& url) { recordDidStartWithVideo(url, clock_.now()); }

void RecordManager::recordDidStartWithVideo(const fs::path& url, double startTime) {
    // The recorder reports a start once the first samples are written; the
    // clip starts where the file's timeline began.
    if (auto clip = currentRecordVideo()) clip->setStartTime(startTime);
    auto self = shared_from_this();
    queue_->async([self, url, startTime] {
        if (self->givenUp_.count(url.string())) {
            spdlog::info("[Recorder] {} started after its start was given up: not a recording",
                         url.filename().string());
            self->removeGivenUpMovie(url);
            return;
        }
        spdlog::debug("[Recorder] recordDidStart with {}", url.filename().string());
        self->saveMetadata(url, false);
        Util::set(*self->env_.defaults, DefaultsValue(true), kRecordedKey);
        self->setState(State::Recording);
        self->postToDelegate([url, startTime](RecorderDelegate& d) { d.recordDidStartWithVideo(url, startTime); });
    });
}

void RecordManager::recordDidFinishWithVideo(const fs::path& url) {
    auto self = shared_from_this();
    queue_->async([self, url] {
        const std::string name = url.filename().string();
        if (self->givenUp_.erase(url.string())) {
            spdlog::info("[Recorder] {} of the start that was given up ended", name);
            self->removeGivenUpMovie(url);
            return;
        }
        spdlog::debug("[Recorder] recordDidFinish with {}", name);
        self->saveMetadata(url, true);
        self->postToDelegate([url](RecorderDelegate& d) { d.recordDidFinishWithVideo(url); });
        auto clip = self->currentRecordVideo();
        if (!clip || clip->localPath() != url) return;
        switch (self->state()) {
            case State::Stopping:
                spdlog::info("[Recorder] recorder {} is stopped.", name);
                self->setState(State::Idle);
                break;
            case State::Recording:
                spdlog::warn("[Recorder] recorder {} finished without being stopped first!", name);
                self->stopInternal();
                self->setState(State::Idle);
                break;
            default: return;
        }
        // The type is taken now: a deferred start may change it before the
        // main queue runs the report.
        const auto type = static_cast<std::int64_t>(self->previousRecordingType());
        self->postToDelegate([url, type](RecorderDelegate& d) { d.recordDidStopWithVideo(url, type); });
    });
}

void RecordManager::recordDidErrorWithVideo(const fs::path& url, const RecorderError& error) {
    std::weak_ptr<RecordManager> weak = weak_from_this();
    queue_->async([weak, url, error] {
        auto self = weak.lock();
        if (!self) return;
        // Kept in the list: its finish may still come.
        if (self->givenUp_.count(url.string())) {
            spdlog::info("[Recorder] {} of the start that was given up ended with an error: {}",
                         url.filename().string(), error.description);
            self->removeGivenUpMovie(url);
            return;
        }
        const bool shareEnded = error.code == capture_codes::kScreenShareEnded ||
                                error.code == capture_codes::kScreenShareCancelled ||
                                error.code == capture_codes::kScreenShareFailed;
        if (shareEnded && self->state() == State::Recording) {
            // The desktop ended the screen sharing (its user stopped it
            // there): the recording stops as by the user's stop, what was
            // recorded is kept, and the application says why.
            spdlog::warn("[Recorder] The screen sharing ended: the recording stops");
            self->stopInternal();
            self->postToDelegate([url, error](RecorderDelegate& d) { d.recordDidErrorWithVideo(url, error); });
            return;
        }
        self->setStateSilently(State::Error);
        self->startingTimer_.reset();
        spdlog::warn("[Recorder] recordDidError");
        // A full disk still leaves a finished, playable movie, but the
        // sidecar keeps the reason so that it does not pass for a clean end.
        const bool completed = error.code == kRecorderDiskFullCode;
        if (auto clip = self->currentRecordVideo()) clip->setError(error.localizedDescription());
        // The desktop refused the screen before anything was recorded: no
        // movie, so no sidecar that would stand for one.
        const bool refused =
            error.code == capture_codes::kScreenShareCancelled || error.code == capture_codes::kScreenShareFailed;
        if (!refused) self->saveMetadata(url, completed);
        // Without the screen nothing goes on: whatever the recorder still
        // runs is given up.
        if (shareEnded && self->recorder_) self->recorder_->stopRecord();
        self->postToDelegate([url, error](RecorderDelegate& d) { d.recordDidErrorWithVideo(url, error); });
    });
}

// ---- files ----

fs::path RecordManager::nextRecordingURL() {
    const fs::path folder = Util::dataDirectory();
    // Names have a resolution of one second; a name already taken (by a
    // movie, a sidecar or a clip of this process) moves on to the next second
    // so that an earlier recording is never replaced.
    auto t = static_cast<std::time_t>(std::floor(clock_.now()));
    for (int attempt = 0; attempt < 100000; ++attempt, ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        const fs::path url = folder / recordingFileName(local);
        fs::path sidecar = url;
        sidecar.replace_extension("json");
        std::error_code ec;
        if (videoInfoMap_.count(url.string()) || fs::exists(url, ec) || fs::exists(sidecar, ec)) continue;
        return url;
    }
    std::tm local{};
    localtime_r(&t, &local);
    return folder / recordingFileName(local);
}

void RecordManager::saveMetadata(const fs::path& url, bool completed) {
    Util::set(*env_.defaults, DefaultsValue(latestRecordedVideoIndex_), kIndexKey);
    auto it = videoInfoMap_.find(url.string());
    if (it == videoInfoMap_.end()) {
        spdlog::warn("[Recorder] No active recording in progress");
        return;
    }
    const auto& clip = it->second;
    double d = clip->avasset()->durationSeconds();
    if (clip->error()) {
        // A movie that ended with an error may end inside a fragment: only
        // what plays counts.
        if (auto measured = measureFragmentedMovie(clip->localPath())) d = measured->seconds;
    }
    clip->setLength(std::isfinite(d) ? d : 0);
    clip->setCompleted(completed);
    const fs::path sidecar = clip->metadataFile();
    writeSidecar(sidecar, clip->sidecarText());
    spdlog::debug("[Recorder] saving metadata");
}

std::vector<VideoClipPtr> RecordManager::allRecordedVideos(bool includeIncomplete) {
    return recordedVideos(Util::dataDirectory(), includeIncomplete);
}

std::vector<VideoClipPtr> RecordManager::recordedVideos(const fs::path& folder, bool includeIncomplete) {
    std::vector<VideoClipPtr> result;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        spdlog::error("[Recorder] directoryEnumerator error at {}: error{}", urlText(folder), ec.message());
        return result;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            spdlog::error("[Recorder] directoryEnumerator error at {}: error{}", urlText(folder), ec.message());
            ec.clear();
            break;
        }
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (path.extension() != ".json") continue;
        // Only regular files of a sidecar's size are read: a FIFO would block
        // the listing, a huge file would take its time and memory.
        if (!it->is_regular_file(ec)) {
            ec.clear();
            spdlog::warn("[Recorder] Skipping sidecar that is not a regular file: {}", path.string());
            continue;
        }
        if (const auto size = it->file_size(ec); ec || size > VideoClip::kMaxSidecarBytes) {
            ec.clear();
            spdlog::warn("[Recorder] Skipping sidecar that does not describe a recording: {}", path.string());
            continue;
        }
        std::string bytes;
        if (!readFile(path, bytes)) continue;
        auto clip = VideoClip::fromSidecarText(bytes);
        if (!clip) {
            spdlog::warn("[Recorder] Skipping sidecar that does not describe a recording: {}", path.string());
            continue;
        }
        fs::path movie;
        try {
            movie = clip->localPath();
        } catch (const std::exception&) {
            continue;
        }
        // A sidecar speaks for the movie beside it only: one that names
        // another recording's movie would list that recording twice, and
        // with its own start time (the sweeper deletes by it).
        if (clip->metadataFile().lexically_normal() != path.lexically_normal()) {
            spdlog::warn("[Recorder] Skipping sidecar that describes another movie: {}", path.string());
            continue;
        }
        if (!fs::exists(movie, ec)) {
            spdlog::warn("[Recorder] Video deosn't exist at {}", path.string());
            continue;
        }
        if (!fs::is_regular_file(movie, ec)) {
            ec.clear();
            spdlog::warn("[Recorder] Skipping recording whose movie is not a regular file: {}", movie.string());
            continue;
        }
        if (!clip->completed() && !includeIncomplete) {
            spdlog::debug("[Recorder] video {} is not completed", movie.string());
            continue;
        }
        result.push_back(std::move(clip));
    }
    return result;
}

// ---- recovery ----

std::vector<VideoClipPtr> RecordManager::recoverRecordings(const fs::path& folder, double quietSeconds,
                                                           const std::function<bool(const fs::path&)>& skip,
                                                           std::vector<fs::path>* tooFresh) {
    std::vector<VideoClipPtr> recovered;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& clip : recordedVideos(folder, true)) {
        if (clip->completed()) continue;
        const fs::path movie = clip->localPath();
        if (skip && skip(movie)) continue;
        std::error_code ec;
        auto changed = fs::last_write_time(movie, ec);
        if (ec) continue;
        if (changed > now) {
            // Dated ahead of the clock (it was ahead when the movie was
            // written): its date tells nothing of when it was last written.
            // It counts as written just now, and is recovered once it has
            // stayed untouched since.
            fs::last_write_time(movie, now, ec);
            if (ec) {
                spdlog::warn("[Recorder] {} is dated ahead of the clock and cannot be dated now: {}",
                             movie.filename().string(), ec.message());
                continue;
            }
            changed = now;
            spdlog::info("[Recorder] {} is dated ahead of the clock; it counts as written now",
                         movie.filename().string());
        }
        if (std::chrono::duration<double>(now - changed).count() < quietSeconds) {
            spdlog::info("[Recorder] {} was written moments ago; not recovered yet", movie.filename().string());
            if (tooFresh) tooFresh->push_back(movie);
            continue;
        }
        // A fragment cut off does not decode: the movie ends before it.
        if (auto trim = trimToWholeFragments(movie); trim && trim->cut > 0)
            spdlog::info("[Recorder] {} ends at its last whole fragment ({} bytes cut off)", movie.filename().string(),
                         trim->cut);
        auto measured = measureFragmentedMovie(movie);
        if (!measured || !(measured->seconds > 0)) {
            spdlog::warn("[Recorder] Nothing playable in the interrupted recording {}", movie.filename().string());
            continue;
        }
        clip->setLength(measured->seconds);
        clip->setCompleted(true);
        // Started while the clock was ahead: it ends when it is recovered
        // (its movie counts as written just now), so it is not listed, named
        // or kept by a date still to come.
        const double wallNow =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (clip->endTime() > wallNow) {
            spdlog::info("[Recorder] {} started ahead of the clock; it now ends as it is recovered",
                         movie.filename().string());
            clip->setStartTime(wallNow - measured->seconds);
        }
        if (!writeSidecar(clip->metadataFile(), clip->sidecarText())) continue;
        spdlog::info("[Recorder] Recovered the interrupted recording {} ({:.3f} s{})", movie.filename().string(),
                     measured->seconds, measured->truncated ? ", its last fragment cut off" : "");
        recovered.push_back(clip);
    }
    return recovered;
}

std::vector<fs::path> RecordManager::removeEmptyMovies(const fs::path& folder, double quietSeconds,
                                                       const std::function<bool(const fs::path&)>& skip) {
    std::vector<fs::path> removed;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path movie = it->path();
        const std::string name = movie.filename().string();
        if (name.rfind("pelmarot-screenrecord-", 0) != 0 || movie.extension() != ".mp4") continue;
        std::error_code fileError;
        if (!it->is_regular_file(fileError) || it->is_symlink(fileError)) continue;
        const auto size = it->file_size(fileError);
        if (fileError || size >= kEmptyMovieBytes) continue;
        fs::path sidecar = movie;
        sidecar.replace_extension("json");
        if (fs::exists(sidecar, fileError) || fileError) continue;
        if (skip && skip(movie)) continue;
        const auto changed = fs::last_write_time(movie, fileError);
        // A movie dated ahead of the clock counts as fresh: left for later.
        if (fileError || std::chrono::duration<double>(now - changed).count() < quietSeconds) continue;
        if (auto measured = measureFragmentedMovie(movie); measured && measured->seconds > 0) continue;
        if (fs::remove(movie, fileError)) {
            spdlog::info("[Recorder] Removed {}: a start that never recorded left it, with no picture", name);
            removed.push_back(movie);
        }
    }
    return removed;
}

void RecordManager::recoverInterruptedRecordings(std::function<void(std::vector<VideoClipPtr>)> done) {
    // A movie still written by another copy stays fresh: give up on it after a minute.
    recoverInterruptedRecordings(std::move(done), 6);
}

void RecordManager::recoverInterruptedRecordings(std::function<void(std::vector<VideoClipPtr>)> done, int passesLeft) {
    if (!recoveryQueue_) recoveryQueue_ = makeSerialQueue("com.pelmarot.recordmanager.recovery");
    std::weak_ptr<RecordManager> weak = weak_from_this();
    recoveryQueue_->async([weak, done = std::move(done), passesLeft] {
        fs::path folder;
        try {
            folder = Util::dataDirectory();
        } catch (const std::exception& e) {
            spdlog::error("[Recorder] No recordings folder to recover: {}", e.what());
            return;
        }
        // Movies of this manager are never touched: a name once used is not
        // given again, so asking once per movie is enough.
        auto ownMovie = [weak](const fs::path& movie) {
            auto self = weak.lock();
            if (!self) return true;
            bool own = false;
            self->queue_->sync([&] { own = self->videoInfoMap_.count(movie.string()) > 0; });
            return own;
        };
        std::vector<fs::path> tooFresh;
        auto recovered = recoverRecordings(folder, kRecoveryQuietSeconds, ownMovie, &tooFresh);
        if (!tooFresh.empty() && passesLeft > 1) {
            if (auto self = weak.lock()) {
                self->recoveryQueue_->asyncAfter(kRecoveryQuietSeconds, [weak, done, passesLeft] {
                    if (auto again = weak.lock()) again->recoverInterruptedRecordings(done, passesLeft - 1);
                });
            }
        }
        if (done) done(std::move(recovered));
    });
}

}  // namespace pm
