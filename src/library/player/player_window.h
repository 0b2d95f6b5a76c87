#pragma once
// The studio's window, and the window controller that the application keeps
// for the life of the process: the window, its queue player and the studio.
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/studio/studio_view_controller.h"
#include "library/player/queue_plan.h"
#include "model/video_clip.h"

namespace pm {

class VideoQueuePlayerViewController;

// A window that counts debug keystrokes (Tab five times within five seconds
// writes a line to standard output) and asks before it closes.
class PlayerWindow : public QWidget {
    Q_OBJECT
public:
    explicit PlayerWindow(QWidget* parent = nullptr);
    // Asked when the user closes the window; false keeps it open.
    std::function<bool()> windowShouldClose;
    std::function<void()> windowWillClose;
    // The size the window takes for a size the user dragged it to (asked
    // once the dragging settles); none keeps what the user chose.
    std::function<QSize(const QSize& proposed)> windowWillResize;
    // Closes without asking.
    void closeNow();
    const DebugKeystrokeCounter& keystrokes() const { return keystrokes_; }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void settleSize();
    DebugKeystrokeCounter keystrokes_;
    QTimer* resizeSettle_ = nullptr;
    bool closing_ = false;
};

// The studio window with its player and studio view.
class StudioWindowController {
public:
    StudioWindowController(std::vector<VideoClipPtr> videoClips, StudioServices services);
    ~StudioWindowController();

    PlayerWindow* window() const { return window_.get(); }
    StudioViewController* studio() const { return studio_; }
    VideoQueuePlayerViewController* player() const { return player_.get(); }

    // mode: 0 after a recording, 1 last hour.
    void loadVideos(const std::vector<VideoClipPtr>& clips, int mode);
    // Shows the window sized to the screen (keeping the picture's aspect),
    // centred when it was hidden, in front.
    void present(std::function<void()> didInitiateExport);
    // Fits the whole window, its title bar included, into the screen's
    // available area at the picture's aspect.
    void fitToAvailableArea(bool center);
    void close();
    bool canTerminate() const { return studio_->canTerminate(); }
    std::string terminateMessage() const { return studio_->terminateMessage(); }

private:
    // The window manager's frame around the window (none before it shows).
    QMargins frameMargins() const;
    std::shared_ptr<VideoQueuePlayerViewController> player_;
    std::unique_ptr<PlayerWindow> window_;
    StudioViewController* studio_ = nullptr;
};

// The services of the running application: the media library's export queue
// (always for the backend) and the export folder.
StudioServices applicationStudioServices();
// Thumbnails of the strip read with the library's frame reader (off the main thread).
StripFrameReader libraryStripFrameReader();

class VideoPlayer {
public:
    // The studio window, hidden, over the recordings (the application makes
    // it once with an empty list and keeps it).
    static std::unique_ptr<StudioWindowController> makeStudioWindowController(
        std::vector<VideoClipPtr> videoClips, std::optional<StudioServices> services = std::nullopt);
};

// A preview of the recording made last (nothing in the application opens it).
class VideoPlayerViewController : public QWidget {
    Q_OBJECT
public:
    explicit VideoPlayerViewController(std::function<VideoClipPtr()> currentRecordVideo, QWidget* parent = nullptr);
    ~VideoPlayerViewController() override;
    VideoQueuePlayerViewController* player() const { return player_.get(); }

private:
    // The window manager's frame around the window (none before it shows).
    QMargins frameMargins() const;
    std::shared_ptr<VideoQueuePlayerViewController> player_;
};

}  // namespace pm
