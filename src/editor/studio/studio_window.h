#pragma once
// The studio's window, and the window controller that the application keeps
// for the life of the process: the window, its queue player and the studio.
// The player is handed in (the queue player in the program, assembled by
// `VideoPlayer::makeStudioWindowController` in app/).
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/studio/queue_player.h"
#include "editor/studio/studio_view_controller.h"
#include "editor/trimmer/thumbnail_strip.h"
#include "model/video_clip.h"

namespace pm {

// Tab pressed five times within five seconds (the window's debug keystrokes).
class DebugKeystrokeCounter {
public:
    // One key press at `now` (seconds); true when the line is to be written.
    bool keyPressed(bool isTab, double now);
    int count() const { return count_; }
    bool running() const { return start_.has_value(); }

private:
    int count_ = 0;
    std::optional<double> start_;
};

// A window that counts debug keystrokes (Tab five times within five seconds
// writes a line to standard output) and asks before it closes.
class PlayerWindow : public QWidget {
    Q_OBJECT
public:
    explicit PlayerWindow(QWidget* parent = nullptr);
    // Asked when the user closes the window; false keeps it open.
    std::function<bool()> windowShouldClose;
    std::function<void()> windowWillClose;
    // After the window was closed (not merely hidden or minimised).
    std::function<void()> windowDidClose;
    // The size the window takes for a size the user dragged it to (asked
    // once the dragging settles); none keeps what the user chose.
    std::function<QSize(const QSize& proposed)> windowWillResize;
    // Closes without asking.
    void closeNow();
    // The window manager holds the window at a size of its choosing
    // (maximised, full screen, or tiled): the window lays itself out in it
    // and asks for no other.
    bool sizedByWindowManager() const;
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
    // The strip's thumbnails are read with `frameReader`.
    StudioWindowController(std::shared_ptr<QueuePlayer> player, std::vector<VideoClipPtr> videoClips,
                           StudioServices services, StripFrameReader frameReader);
    ~StudioWindowController();

    PlayerWindow* window() const { return window_.get(); }
    StudioViewController* studio() const { return studio_; }
    QueuePlayer* player() const { return player_.get(); }

    void loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode);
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
    std::shared_ptr<QueuePlayer> player_;
    std::unique_ptr<PlayerWindow> window_;
    StudioViewController* studio_ = nullptr;
};

}  // namespace pm
