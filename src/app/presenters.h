#pragma once
// What the application delegate needs of the windows built elsewhere: the
// status popover with its desktop controller, camera window and drawing
// canvas; the studio (editor) window; the media browser. Each is optional:
// without one the delegate does the rest of its work and logs the gap.
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/terminate.h"
#include "editor/playlist/studio_mode.h"
#include "model/video_clip.h"

namespace pm {

class StatusPresenter {
public:
    virtual ~StatusPresenter() = default;
    // Camera preview, popover, desktop controller and drawing canvas follow
    // the recording state.
    virtual void updateRecordingViews() = 0;
    // Popover and desktop controller follow the account.
    virtual void updateUserViews() = 0;
    // The camera window refreshes its preview.
    virtual void refreshCameraPreview() = 0;
    // A short message from the tray icon (texts already localised).
    virtual void showNotification(const QString& title, const QString& message) {
        (void)title;
        (void)message;
    }
    // Without a tray: shows the popover's content as a window, true. With a
    // tray (the icon is the way in): false.
    virtual bool showWithoutTray() { return false; }
    // The same, with the window placed beside `other` (another window of the
    // program's that stays on the screen, in screen coordinates) where the
    // screen has room, so that neither covers the other.
    virtual bool showWithoutTrayBeside(const QRect& other) {
        (void)other;
        return showWithoutTray();
    }
};

// The camera window: shows or hides itself by the recording, the account and
// the popover.
class CameraPresenter {
public:
    virtual ~CameraPresenter() = default;
    virtual void refreshPreview() = 0;
};

class StudioPresenter {
public:
    virtual ~StudioPresenter() = default;
    // Replaces the studio's recordings.
    virtual void loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode) = 0;
    // Shows the studio window sized to the screen; `didInitiateExport` runs
    // after the studio has queued a clip for export.
    virtual void present(std::function<void()> didInitiateExport) = 0;
    virtual void close() = 0;
    // Pauses playback and asks whether to close; the studio closes its window
    // itself when the user confirms.
    virtual void showCloseWarning() {}
    // The window content size for a content height (keeps the clip's aspect).
    virtual std::pair<double, double> contentSize(double height) { return {height, height}; }
    // The studio as a quit approver.
    virtual AppTerminateApprovalPtr terminateApproval() = 0;
    // Runs each time the studio's window has closed.
    virtual void setDidClose(std::function<void()> didClose) { (void)didClose; }
};

class MediaBrowserPresenter {
public:
    virtual ~MediaBrowserPresenter() = default;
    virtual void setHasUnsavedVideo(bool unsaved) = 0;
    virtual void refresh() = 0;
    virtual void syncLibrary() = 0;
    virtual void showMyVideos() = 0;
    virtual void bringForward() = 0;
    virtual void close() = 0;
};

}  // namespace pm
