#pragma once
// The recording engines of the desktop tests make their sessions as the
// program's do, for the test desktop (media/capture/recorded_session.h).
#include <utility>

#include "media/capture/recorded_session.h"
#include "recording/engine/pelmarot_corvane.h"

namespace pm::test {

inline void useDesktopCaptureSessions() {
    CorvaneEnvironment env;
    env.sessions = &desktopCaptureSessions();
    PelmarotCorvane::setEnvironment(std::move(env));
}

}  // namespace pm::test
