#pragma once
// The screen capture engine: records one display, with or without one
// microphone, into movie files through a capture session (media/capture).
//
// Client order of calls (the default recorder): create through
// PelmarotCorvanePool::create, set the five callbacks, start(); then any
// number of changes to setDestination (switches to a new file while
// recording), setFramesPerSecond and setAudioDeviceID; then stop() followed
// by PelmarotCorvanePool::markStopping; and PelmarotCorvanePool::remove when
// the finish or error of the engine's last file arrives.
//
// Every callback runs on the main queue. Construction, start(), stop() and the
// setters run on the client's queue.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/capture/capture_session.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace pm {

class PelmarotCorvanePool;
class UserDefaults;

// The engine's error kinds; the code is the case number.
enum class CorvaneError : int {
    invalidScreen = 0,
    invalidAudioDevice = 1,
    couldNotAddScreen = 2,
    couldNotAddMic = 3,
    couldNotAddOutput = 4,
};
inline constexpr const char* kCorvaneErrorDomain = "com.pelmarot.corvane";
// The error value of a kind (domain kCorvaneErrorDomain, code = case number).
CaptureError makeCorvaneError(CorvaneError kind);

// The capture settings of one engine.
struct CorvaneProperties {
    std::filesystem::path destination;
    std::int64_t framesPerSecond = 30;
    CaptureRect cropRect;  // zero = the whole display
    bool showCursor = true;
    bool highlightClicks = true;
    std::uint32_t screenId = 0;
    std::optional<CaptureDevice> audioDevice;
    std::optional<std::string> videoCodec;  // not read: the output is always H.264
};

// Adds a microphone to a capture session. Neither begins nor commits a
// configuration. Fails with invalidAudioDevice for a device without a unique
// id, couldNotAddMic when the session refuses it.
// Returns the device now in the session, or the error.
struct MicInputResult {
    std::optional<CaptureDevice> input;
    std::optional<CaptureError> error;
};
MicInputResult addMicInput(const CaptureDevice& device, CaptureSession& session);

// What the engine needs from outside, handed to every engine where it is
// made (the program's is filled once in its main; tests hand their own).
// Every member is required: an engine made without one stops the program,
// naming what is missing.
struct CorvaneEnvironment {
    // The capture sessions.
    CaptureSessionFactory* sessions = nullptr;
    // The rebuild timers, and the queue the engine's reports arrive on.
    TimerFactory* timers = nullptr;
    Queue* callbackQueue = nullptr;
    // Relaunches the application (ends this process): the program's starts a
    // new instance, then takes the normal quit path.
    std::function<void()> relaunch;
    // Holds off idle sleep while the returned token lives.
    std::function<std::unique_ptr<ProcessActivity>(std::uint64_t, const std::string&)> beginActivity;
    // Where the relaunches in a row are counted.
    UserDefaults* defaults = nullptr;
    // Finds a microphone by unique id.
    std::function<std::optional<CaptureDevice>(const std::string&)> deviceWithUniqueID;
    // The pool that keeps the engines alive and counts their rebuilds in a row.
    PelmarotCorvanePool* pool = nullptr;
};

// Stops the program, naming the first member `env` lacks.
void requireCorvaneEnvironment(const CorvaneEnvironment& env);

class PelmarotCorvane : public std::enable_shared_from_this<PelmarotCorvane> {
public:
    using FileCallback = std::function<void(const std::filesystem::path&)>;
    using ErrorCallback = std::function<void(const std::filesystem::path&, const CaptureError&)>;

    // Seconds between a failed start and its rebuild; rebuilds in a row
    // before the application relaunches; relaunches in a row (kept in user
    // defaults) after which the engine gives up and reports an error. A
    // screen the desktop refused (the user cancelled its screen sharing
    // dialog, its portal failed: CaptureSession::screenRefusal) is neither
    // rebuilt nor relaunched for: the engine stops and reports it once.
    static constexpr double kRestartDelay = 0.5;
    static constexpr int kRestartLimit = 4;
    static constexpr int kRelaunchLimit = 2;
    // User-defaults key of the relaunches in a row; cleared when a file starts.
    static constexpr const char* kRelaunchCountKey = "com.pelmarot.recorder.relaunchCount";

    // Always yields an engine; a failed configuration shows later as a
    // missing video connection when the engine starts. Prefer
    // PelmarotCorvanePool::create, which keeps the engine alive.
    static std::shared_ptr<PelmarotCorvane> make(CorvaneEnvironment env, std::filesystem::path destination,
                                                 std::int64_t framesPerSecond, CaptureRect cropRect, bool showCursor,
                                                 bool highlightClicks, std::uint32_t screenId,
                                                 std::optional<CaptureDevice> audioDevice,
                                                 std::optional<std::string> videoCodec);
    ~PelmarotCorvane();
    PelmarotCorvane(const PelmarotCorvane&) = delete;
    PelmarotCorvane& operator=(const PelmarotCorvane&) = delete;

    // The file recorded into (or recorded into at the next start). Setting
    // another path while recording switches the output to it: the old file
    // finishes (onFinish) and the new one starts (onStart), no samples lost.
    std::filesystem::path destination() const;
    void setDestination(const std::filesystem::path& url);

    std::int64_t framesPerSecond() const;
    void setFramesPerSecond(std::int64_t fps);  // takes effect at once

    // The microphone's unique id (none without one). Setting it switches the
    // microphone of the running capture; none removes it; an id without a
    // device removes the old microphone and adds none.
    std::optional<std::string> audioDeviceID() const;
    void setAudioDeviceID(const std::optional<std::string>& uniqueID);

    bool isRecording() const;
    bool isRecordingPaused() const;

    FileCallback onStart;
    // When the timeline of `file` began (seconds since 1970), known once its
    // start was reported.
    std::optional<double> fileStartTime(const std::filesystem::path& file) const;
    FileCallback onFinish;
    ErrorCallback onError;
    FileCallback onPause;
    FileCallback onResume;

    void start();
    // Ends a start that waits for the desktop (its screen sharing dialog)
    // without waiting for the engine: the dialog closes and the start gets
    // no screen. The stop that follows ends the rest. Any thread.
    void cancelStart();
    // Stops the output and the session, and cancels any rebuild already
    // scheduled. The last file's finish arrives later through the callbacks.
    void stop();
    void pause();
    void resume();

    const CorvaneProperties& corvaneProperties() const { return props_; }
    // Counters of the current capture session (zero without one).
    CaptureStatistics statistics() const;

private:
    PelmarotCorvane(CorvaneEnvironment env, CorvaneProperties props);

    std::optional<CaptureError> configure();
    void startRecording();
    bool restartIfNeeded(bool force);
    bool screenRefused();
    bool sessionContainsVideoConnection();
    void rebuild();
    void relaunchOrGiveUp();
    void installSessionCallbacks();
    void endActivity();
    void deliver(std::function<void(PelmarotCorvane&)> fn);

    // Output reports (main queue).
    void didStart(const std::filesystem::path& url);
    void didPause(const std::filesystem::path& url);
    void didResume(const std::filesystem::path& url);
    void didFinish(const std::filesystem::path& url, const std::optional<CaptureError>& error);
    void runtimeError(const CaptureError& error);

    CorvaneEnvironment env_;
    mutable std::recursive_mutex mutex_;  // guards session_ and props_
    // The destination as the session's threads read it (never under mutex_,
    // which is held while a session is stopped and its threads joined).
    mutable std::mutex destinationMutex_;
    std::filesystem::path currentDestination_;
    std::unique_ptr<CaptureSession> session_;
    std::unique_ptr<ProcessActivity> activity_;
    CorvaneProperties props_;
    std::optional<CaptureDevice> micInput_;
    std::vector<std::unique_ptr<Timer>> rebuilds_;
    bool stopped_ = false;
    // The session a start runs (startRunning may wait for the desktop while
    // mutex_ is held), and whether cancelStart came: cancelStart reaches it
    // through startingMutex_ alone.
    std::mutex startingMutex_;
    CaptureSession* starting_ = nullptr;
    bool startCancelled_ = false;
    // Runs session_'s startRunning where cancelStart reaches it (mutex_ held).
    void startSession();
};

// Keeps every engine alive from its creation until the finish of its last
// file has been delivered, and counts the rebuilds in a row of its engines.
// The program makes one in its main; every engine's environment names it.
class PelmarotCorvanePool {
public:
    PelmarotCorvanePool() = default;
    PelmarotCorvanePool(const PelmarotCorvanePool&) = delete;
    PelmarotCorvanePool& operator=(const PelmarotCorvanePool&) = delete;

    // Makes an engine (PelmarotCorvane::make) and keeps it; `env.pool` is
    // this pool.
    std::shared_ptr<PelmarotCorvane> create(CorvaneEnvironment env, std::filesystem::path destination,
                                            std::int64_t framesPerSecond, CaptureRect cropRect, bool showCursor,
                                            bool highlightClicks, std::uint32_t screenId,
                                            std::optional<CaptureDevice> audioDevice,
                                            std::optional<std::string> videoCodec);
    void markStopping(const std::shared_ptr<PelmarotCorvane>& corvane);
    void remove(const std::shared_ptr<PelmarotCorvane>& corvane);

    std::vector<std::shared_ptr<PelmarotCorvane>> liveCorvanes() const;
    std::vector<std::shared_ptr<PelmarotCorvane>> stoppingCorvanes() const;
    // Drops every engine (tests).
    void removeAll();

    // The rebuilds in a row of this pool's engines: a rebuild counts one, a
    // file that starts (or a screen the desktop refused) clears it.
    int restartCount() const { return restartCount_.load(); }
    void countRestart() { ++restartCount_; }
    void resetRestartCount() { restartCount_ = 0; }

private:
    mutable std::mutex mutex_;  // guards the two lists
    std::vector<std::shared_ptr<PelmarotCorvane>> live_;
    std::vector<std::shared_ptr<PelmarotCorvane>> stopping_;
    std::atomic<int> restartCount_{0};
};

}  // namespace pm
