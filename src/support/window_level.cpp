/*
 * Applies a level by handing its raw number to the shared window stack.
 */
#include "support/window_level.h"

#include "platform/x11/window_stack.h"

namespace pm {

void setWindowLevel(QWidget* window, WindowLevel level) { x11::WindowStack::shared().setLevel(window, level.rawValue); }

}  // namespace pm
