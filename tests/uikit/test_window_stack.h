#pragma once
// The desktop platform and our windows' stack as the program makes them once
// at its start, for tests: one for the whole test program. The desktop tests'
// main chooses the platform of the test desktop; elsewhere the null window
// system and the null shell stand (nothing is available).
#include "platform/clock.h"
#include "platform/desktop_shell.h"
#include "platform/window_system.h"
#include "support/desktop_platform.h"
#include "uikit/window_stack.h"

namespace pm::test {

inline DesktopPlatform& desktopPlatform() {
    static auto* platform = new DesktopPlatform();  // lives as long as the test program
    return *platform;
}
inline WindowSystem& windowSystem() { return *desktopPlatform().windows; }
inline DesktopShell& desktopShell() { return *desktopPlatform().shell; }

// The stack waits on the system's timers, as the program's does.
inline WindowStack& windowStack() {
    static WindowStack* stack = new WindowStack(windowSystem(), systemTimers());  // lives as long as the test program
    return *stack;
}

}  // namespace pm::test
