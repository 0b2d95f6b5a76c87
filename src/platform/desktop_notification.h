#pragma once
// Messages through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
#include <string>

namespace pm {

// Shows a notification with the program's icon; false when no notification
// service runs or it refused (the caller then has its own way to tell).
bool postDesktopNotification(const std::string& title, const std::string& message);

}  // namespace pm
