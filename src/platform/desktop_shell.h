#pragma once
// What the program asks of the desktop's shell: opening a link with the
// user's handler, showing a file in the file manager, and a notification.
// One implementation is chosen once at start-up with the window system
// (`chooseDesktopPlatform()` in support/desktop_platform) and handed by main
// to what opens, shows or notifies: the freedesktop
// one (xdg-open, org.freedesktop.FileManager1, org.freedesktop.Notifications;
// the same on X11 and Wayland) where the program has windows on a desktop,
// the null one elsewhere. Main thread only.
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pm {

class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Opens an http, https or mailto address, or a page of the user's alone
    // (desktop::isOpenableURL), with the user's handler; false when it is
    // refused or nothing opened it.
    virtual bool openURL(const std::string& url) = 0;
    // `folder` true: `path` is a folder to open; false: a file to show in
    // its folder. Returns at once; `failed` runs later, at most once, with
    // the text that tells the user where the file is.
    virtual void showInFiles(const std::filesystem::path& path, bool folder,
                             std::function<void(const QString& message)> failed) = 0;
    // A notification with the program's icon; false when the desktop shows
    // none (the caller then has its own way to tell).
    virtual bool postNotification(const std::string& title, const std::string& message) = 0;
};

// The freedesktop services (platform/system, show_in_files, desktop_notification).
class FreedesktopShell : public DesktopShell {
public:
    bool openURL(const std::string& url) override;
    void showInFiles(const std::filesystem::path& path, bool folder,
                     std::function<void(const QString& message)> failed) override;
    bool postNotification(const std::string& title, const std::string& message) override;
};

// Nothing is available: nothing opens, nothing is shown, every answer is false.
class NullDesktopShell : public DesktopShell {
public:
    bool openURL(const std::string&) override { return false; }
    void showInFiles(const std::filesystem::path&, bool, std::function<void(const QString&)>) override {}
    bool postNotification(const std::string&, const std::string&) override { return false; }
};

}  // namespace pm
