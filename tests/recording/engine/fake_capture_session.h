#pragma once
// A scripted capture layer for the engine's tests: sessions record what they
// are asked and let the test fire the output's reports.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/capture/capture_session.h"

namespace pm::test {

// What the fake sessions do, shared by every session a factory makes.
struct FakeCaptureScript {
    bool displayAvailable = true;  // canCaptureDisplay
    bool screenAccepted = true;    // addScreenInput
    bool outputAccepted = true;    // addMovieFileOutput
    // This is the answer to isVideoConnectionActive for every session, whether or not a connection
    // exists.
    bool connectionActive = true;
    // Only these ids are accepted by addMicInput and by the fixture's device lookup; any other id
    // is refused.
    std::vector<std::string> knownMics = {"mic-a", "mic-b"};
    // When set, every startRecording still logs its file but returns this error and leaves
    // `recording` false.
    std::optional<CaptureError> startRecordingError;  // refuse startRecording
    // The desktop refuses the screen at startRunning (the user's Cancel in
    // its dialog, a portal that cannot share): no video connection then.
    std::optional<CaptureError> screenRefusal;
};

class FakeCaptureSession;

class FakeCaptureFactory : public CaptureSessionFactory {
public:
    FakeCaptureScript script;
    // Entries are set to nullptr rather than erased when a session dies, so positions stay stable.
    std::vector<FakeCaptureSession*> sessions;  // every session made (raw; may be gone)
    // `count` matches these by prefix.
    std::vector<std::string> calls;             // "make", "startRunning", "startRecording:<file>", ...
    // Goes up in each session's constructor and down in its destructor, so it counts sessions
    // still alive.
    int alive = 0;
    // Guards `calls` in record and count only.
    std::mutex mutex;

    std::unique_ptr<CaptureSession> makeSession() override;
    // Returns null both before any session is made and after the newest one is destroyed.
    FakeCaptureSession* last() { return sessions.empty() ? nullptr : sessions.back(); }
    // rfind(prefix, 0) == 0 is a prefix test, so "startRecording" counts every file while
    // "startRecording:/rec/a.mp4" counts one.
    int count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& c : calls)
            if (c.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void record(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
};

class FakeCaptureSession : public CaptureSession {
public:
    explicit FakeCaptureSession(FakeCaptureFactory& f) : f_(f) { ++f_.alive; }
    ~FakeCaptureSession() override {
        --f_.alive;
        for (auto& s : f_.sessions)
            if (s == this) s = nullptr;
    }

    bool canCaptureDisplay(std::uint32_t) const override { return f_.script.displayAvailable; }
    std::optional<double> fileStartTime(const std::filesystem::path& file) const override {
        auto it = fileStartTimes.find(file.string());
        if (it == fileStartTimes.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, double> fileStartTimes;  // set by tests before reporting a start
    // A refused screen leaves hasScreen false, so hasVideoConnection stays false for this session.
    bool addScreenInput(const ScreenInputSettings& s) override {
        if (!f_.script.screenAccepted) return false;
        screen = s;
        hasScreen = true;
        return true;
    }
    bool hasScreenInput() const override { return hasScreen; }
    // Logs and stores the rate, so framesPerSecond reads back the last value set.
    void setFramesPerSecond(int fps) override {
        f_.record("setFramesPerSecond:" + std::to_string(fps));
        screen.framesPerSecond = fps;
    }
    int framesPerSecond() const override { return screen.framesPerSecond; }
    // Logs before checking, so a refused id still shows as "addMic:<id>"; on refusal the previous
    // mic is kept.
    bool addMicInput(const CaptureDevice& d) override {
        f_.record("addMic:" + d.uniqueID);
        for (auto& m : f_.script.knownMics)
            if (m == d.uniqueID) {
                mic = d;
                return true;
            }
        return false;
    }
    void removeMicInput() override {
        f_.record("removeMic");
        mic.reset();
    }
    std::optional<CaptureDevice> micDevice() const override { return mic; }
    bool addMovieFileOutput(const MovieOutputSettings&) override {
        if (!f_.script.outputAccepted) return false;
        hasOutput = true;
        return true;
    }
    void setOutputCallbacks(CaptureOutputCallbacks c) override { callbacks = std::move(c); }
    // A connection needs an accepted screen and output and no refusal at the last startRunning.
    bool hasVideoConnection() const override { return hasScreen && hasOutput && !refused; }
    bool isVideoConnectionActive() const override { return f_.script.connectionActive; }
    std::string videoConnectionDescription() const override { return "<FakeConnection>"; }
    void resetVideoConnection() override { f_.record("resetVideoConnection"); }
    // The refusal is taken from the script at this moment; a script change made later is not seen
    // until the next startRunning.
    void startRunning() override {
        f_.record("startRunning");
        running = true;
        refused = f_.script.screenRefusal.has_value();
    }
    // Reads the script again, so clearing it after a refused start also clears this answer.
    std::optional<CaptureError> screenRefusal() const override {
        return refused ? f_.script.screenRefusal : std::nullopt;
    }
    void stopRunning() override {
        f_.record("stopRunning");
        running = false;
    }
    bool isRunning() const override { return running; }
    // Logs the file before the script's error is checked, so refused starts are counted too.
    std::optional<CaptureError> startRecording(const std::filesystem::path& file) override {
        f_.record("startRecording:" + file.string());
        if (f_.script.startRecordingError) return f_.script.startRecordingError;
        recording = true;
        return std::nullopt;
    }
    void stopRecording() override {
        f_.record("stopRecording");
        recording = false;
    }
    void pauseRecording() override { f_.record("pause"); }
    void resumeRecording() override { f_.record("resume"); }
    bool isRecording() const override { return recording; }
    // Pause and resume are only logged, so this never reports a pause.
    bool isRecordingPaused() const override { return false; }
    CaptureStatistics statistics() const override { return {}; }

    ScreenInputSettings screen;
    bool hasScreen = false, hasOutput = false, running = false, recording = false, refused = false;
    std::optional<CaptureDevice> mic;
    CaptureOutputCallbacks callbacks;

private:
    FakeCaptureFactory& f_;
};

// "make" is logged before the session exists; the caller owns the session, and the factory keeps
// only a raw pointer.
inline std::unique_ptr<CaptureSession> FakeCaptureFactory::makeSession() {
    record("make");
    auto s = std::make_unique<FakeCaptureSession>(*this);
    sessions.push_back(s.get());
    return s;
}

}  // namespace pm::test
