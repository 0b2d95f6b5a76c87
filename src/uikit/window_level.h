#pragma once
// A window level (support/window_level.h) applied to a window of ours.
#include "support/window_level.h"

class QWidget;

namespace pm {

class WindowStack;

// Puts a top-level window at the level in `stack`, our windows' stack: above
// other applications' windows and stacked by level among ours (re-applied
// whenever it is shown). The normal level makes it an ordinary window again.
// Main thread only.
void setWindowLevel(WindowStack& stack, QWidget* window, WindowLevel level);

}  // namespace pm
