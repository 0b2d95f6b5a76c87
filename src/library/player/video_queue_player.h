#pragma once
// Plays an ordered list of recordings as one continuous video. Two media
// players take turns: the one on screen plays the current recording while the
// other already holds the next, so moving on is a switch, not a load. Frames
// of the player on screen are painted into one picture view, which keeps the
// last frame until the next player has one: the join shows no gap.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "editor/studio/queue_player.h"
#include "editor/trimmer/trimmer_geometry.h"

class QMediaPlayer;
class QAudioOutput;
class QVideoSink;
class QVideoFrame;
class QTimer;

namespace pm {

// The picture of a player: the latest frame scaled to fit, on grey 40.
class VideoPictureView : public QWidget {
    Q_OBJECT
public:
    explicit VideoPictureView(QWidget* parent = nullptr);
    void setFrame(const QImage& image);
    const QImage& frame() const { return frame_; }
    int framesShown() const { return framesShown_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage frame_;
    int framesShown_ = 0;
};

class VideoQueuePlayerViewController : public QObject, public QueuePlayer {
    Q_OBJECT
public:
    explicit VideoQueuePlayerViewController(std::vector<VideoClipPtr> videoClips, QObject* parent = nullptr);
    ~VideoQueuePlayerViewController() override;

    // ---- QueuePlayer ----
    QWidget* view() override;
    bool isPlaying() const override { return isPlaying_; }
    void setIsPlaying(bool playing) override;
    void setDelegate(VideoPlayerDelegate* delegate) override { delegate_ = delegate; }
    void pauseActivePlayer() override;
    const std::vector<VideoClipPtr>& videoClips() const override { return videoClips_; }
    void unloadVideos() override;
    void loadNewVideos(const std::vector<VideoClipPtr>& clips) override;
    std::optional<double> currentPlayerTime() const override;
    void play() override;
    void forward(double seconds) override;
    void backward(double seconds) override;
    void seekInternal(std::size_t index, double t) override;
    std::optional<QImage> currentFrameImage() const override;

    // ---- the rest of the player ----
    std::optional<std::size_t> activeVideoIndex() const;
    int activePlayerIndex() const { return activePlayerIndex_; }
    const std::array<int, 2>& loadedVideoIndices() const { return loadedVideoIndices_; }
    QMediaPlayer* videoPlayer(int slot) const { return slots_[slot].player; }
    void pause();
    void seek(double t);
    void playPrevious();
    bool playNext();
    void loadVideo(std::size_t index);
    void loadVideo(std::size_t videoIndex, int playerSlot);
    // Stops the pictures when the view leaves the screen (isPlaying unchanged).
    void viewWillDisappear();
    // Whether the player on screen has a picture track (a missing decoder shows as none).
    bool hasVideo() const;
    VideoPictureView* pictureView() const { return view_; }

private:
    struct Slot {
        QMediaPlayer* player = nullptr;
        QAudioOutput* audio = nullptr;
        QVideoSink* sink = nullptr;
        std::optional<qint64> pendingSeekMs;
        QImage lastFrame;
        int retries = 0;
        QTimer* watchdog = nullptr;  // reloads a movie that shows no picture
    };
    void loadView();
    void playerDidFinishPlaying(int slot);
    void frameArrived(int slot, const QVideoFrame& frame);
    void applyPendingSeek(int slot);
    void reloadSlot(int slot);
    void seekSlot(int slot, qint64 ms);
    std::vector<ClipSpan> spans() const;

    bool isPlaying_ = false;
    VideoPlayerDelegate* delegate_ = nullptr;
    QPointer<VideoPictureView> view_;
    std::vector<VideoClipPtr> videoClips_;
    std::array<Slot, 2> slots_;
    std::array<int, 2> loadedVideoIndices_{-1, -1};
    int activePlayerIndex_ = 1;
};

}  // namespace pm
