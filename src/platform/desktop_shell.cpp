/*
 * Implements the freedesktop shell by passing each request unchanged to its platform helper:
 * opening links, showing files in the file manager, and posting notifications.
 */
#include "platform/desktop_shell.h"

#include "platform/desktop_notification.h"
#include "platform/show_in_files.h"
#include "platform/system.h"

namespace pm {

bool FreedesktopShell::openURL(const std::string& url) { return desktop::openURL(url); }

void FreedesktopShell::showInFiles(const std::filesystem::path& path, bool folder,
                                   std::function<void(const QString&)> failed) {
    pm::showInFiles(path, folder, std::move(failed));
}

bool FreedesktopShell::postNotification(const std::string& title, const std::string& message) {
    return postDesktopNotification(title, message);
}

}  // namespace pm
