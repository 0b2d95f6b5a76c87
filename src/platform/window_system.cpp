/*
 * Keeps the installed WindowSystem in a function-local shared pointer that starts as
 * NullWindowSystem; installing null restores a null one.
 */
#include "platform/window_system.h"

namespace pm {
namespace {

std::shared_ptr<WindowSystem>& installed() {
    static std::shared_ptr<WindowSystem> windows = std::make_shared<NullWindowSystem>();
    return windows;
}

}  // namespace

WindowSystem& windowSystem() { return *installed(); }

void setWindowSystem(std::shared_ptr<WindowSystem> windows) {
    installed() = windows ? std::move(windows) : std::make_shared<NullWindowSystem>();
}

}  // namespace pm
