#include "uikit/window_level.h"

#include "uikit/window_stack.h"

namespace pm {

void setWindowLevel(QWidget* window, WindowLevel level) { WindowStack::shared().setLevel(window, level.rawValue); }

}  // namespace pm
