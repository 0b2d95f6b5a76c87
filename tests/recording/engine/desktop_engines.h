#pragma once
// The recording engines of the desktop tests are made as the program's are,
// for the test desktop (media/capture/recorded_session.h): its capture
// sessions, the system's timers and main queue, the standard user defaults,
// the microphone lookup and the test's own engine pool. A request to relaunch
// fails the test instead of starting another process.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "media/capture/recorded_session.h"
#include "platform/defaults.h"
#include "recording/default_recorder.h"
#include "recording/engine/pelmarot_corvane.h"
#include "support/scratch_settings.h"

namespace pm::test {

inline CorvaneEnvironment desktopEngines(PelmarotCorvanePool& pool) {
    CorvaneEnvironment env;
    env.sessions = &desktopCaptureSessions();
    env.timers = &systemTimers();
    env.callbackQueue = &mainQueue();
    env.relaunch = [] { ADD_FAILURE() << "a recording engine asked to relaunch the program"; };
    env.beginActivity = beginProcessActivity;
    env.defaults = &test::sharedSettings();
    env.deviceWithUniqueID = audioDeviceWithUniqueID;
    env.pool = &pool;
    return env;
}

// The recording manager's recorder, the program's over those engines (kept
// in `pool`, which outlives the recorders).
inline std::function<std::shared_ptr<RecorderProtocol>()> desktopRecorders(PelmarotCorvanePool& pool) {
    return [&pool] { return std::make_shared<DefaultRecorder>(desktopEngines(pool)); };
}

}  // namespace pm::test
