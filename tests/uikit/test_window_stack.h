#pragma once
// Our windows' stack as the program makes it once at its start, for tests:
// one for the whole test program, over the window system the test program
// chose at its start (the desktop's, or the null one off a desktop).
#include "platform/window_system.h"
#include "uikit/window_stack.h"

namespace pm::test {

inline WindowStack& windowStack() {
    static WindowStack* stack = new WindowStack(windowSystem());  // lives as long as the test program
    return *stack;
}

}  // namespace pm::test
