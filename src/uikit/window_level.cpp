/*
 * Hands a window level's raw value to the window stack.
 */
#include "uikit/window_level.h"

#include "uikit/window_stack.h"

namespace pm {

void setWindowLevel(WindowStack& stack, QWidget* window, WindowLevel level) { stack.setLevel(window, level.rawValue); }

}  // namespace pm
