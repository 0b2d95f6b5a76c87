#pragma once
// Plays an ordered list of recordings as one continuous video. Two movie
// sources take turns: the one on screen plays the current recording while the
// other already holds the next, decoded up to its first pictures and sound,
// so moving on is a switch, not a load. The sound runs straight on from one
// recording into the next, and the sound heard is the clock: the picture on
// screen is the one due at the time heard. Pictures are painted into one
// picture view, which keeps the last frame until the next one is due.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "editor/studio/queue_player.h"
#include "editor/trimmer/trimmer_geometry.h"
#include "uikit/video_picture_view.h"

class QTimer;

namespace pm {

class MovieSource;
class SoundOutput;

// What went out to the sound output, piece by piece (a tap for diagnostics).
struct SoundTapEntry {
    int videoIndex = -1;   // the recording the samples come from (for filler: the one whose time it holds)
    double mediaTime = 0;  // seconds into that recording
    std::size_t frames = 0;
    // Silence put in because nothing was decoded in time, or because the last
    // recording's sound is all out; it holds `mediaTime` and does not advance it.
    bool filler = false;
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
    void pause();
    void seek(double t);
    void playPrevious();
    bool playNext();
    void loadVideo(std::size_t index);
    void loadVideo(std::size_t videoIndex, int playerSlot);
    // Stops the pictures when the view leaves the screen (isPlaying unchanged).
    void viewWillDisappear();
    // Whether the recording on screen has a picture track.
    bool hasVideo() const;
    // Whether the sound goes to a sound device (otherwise the wall clock runs the pictures).
    bool playsSound() const;
    VideoPictureView* pictureView() const { return view_; }
    // A picture is awaited after a load, a seek or a pause.
    bool waitingForPicture() const { return pictureDue_; }
    // Sees every piece of sound that goes out (on the main thread).
    void setSoundTap(std::function<void(const SoundTapEntry&)> tap) { soundTap_ = std::move(tap); }
    // The most pictures either source held at once.
    std::size_t peakQueuedPictures() const;

protected:
    // The view leaving the screen (its window hidden) pauses the picture and the sound.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Slot {
        std::unique_ptr<MovieSource> source;
        QImage lastFrame;
        double lastFrameTime = 0;
        // After going back to the time heard on a pause: the same picture is not shown again.
        bool quietSamePicture = false;
        bool reportedFailure = false;
        // Where the source was last sent (an opening starts at 0), until a
        // picture of it has been shown: a second seek there would only start
        // its decoding over.
        std::optional<double> pendingTarget;
    };
    // A stretch of the sound sent out: from output frame `start` on, the
    // samples are those of recording `videoIndex` from `mediaTime` on (or,
    // when not `advancing`, silence that holds that time).
    struct SoundSpan {
        std::int64_t start = 0;
        int videoIndex = -1;
        double mediaTime = 0;
        bool advancing = true;
    };
    void loadView();
    void playerDidFinishPlaying();
    void seekSlot(int slot, double seconds);
    void startSound();
    void stopSound();
    void fillSound(std::int16_t* out, std::size_t frames);
    void addSpan(std::int64_t start, int videoIndex, double mediaTime, bool advancing);
    // The recording and the time in it heard now (while the sound runs).
    std::optional<std::pair<int, double>> heardPosition() const;
    void tick();
    void updateTicking();
    std::vector<ClipSpan> spans() const;

    bool isPlaying_ = false;
    bool running_ = false;  // the sound (and with it the pictures) runs
    VideoPlayerDelegate* delegate_ = nullptr;
    QPointer<VideoPictureView> view_;
    std::vector<VideoClipPtr> videoClips_;
    std::array<Slot, 2> slots_;
    std::array<int, 2> loadedVideoIndices_{-1, -1};
    int activePlayerIndex_ = 1;
    double position_ = 0;      // seconds into the recording on screen, while not running
    bool pictureDue_ = false;  // a picture is awaited after a load or a seek
    // The recording to preload into the other slot once the awaited picture
    // is on screen: until then the one to show has the processors to itself.
    std::optional<std::size_t> preloadAfterPicture_;

    SoundOutput* sound_ = nullptr;
    QTimer* ticker_ = nullptr;
    int feedSlot_ = 1;  // the slot the sound is taken from
    std::deque<SoundSpan> soundSpans_;
    bool feedEnded_ = false;                // the last recording's sound is all out
    std::optional<std::int64_t> endFrame_;  // output frame where the last recording's sound ends
    // Joins: the sound of the recording before, to log the gap when the next begins.
    struct PendingJoin {
        int from = -1;
        int to = -1;
        double endTime = 0;      // where the sound of `from` ended, in its media time
        double length = 0;       // the length of `from`'s movie
        std::size_t filler = 0;  // silence put in since
    };
    std::optional<PendingJoin> join_;
    double fedEnd_ = 0;       // media time after the last samples taken from a recording
    bool joining_ = false;    // moving on because the sound already runs into the next recording
    bool holdSound_ = false;  // a seek is being set up: the sound starts when it is done
    std::vector<std::int16_t> scratch_;
    std::function<void(const SoundTapEntry&)> soundTap_;
};

}  // namespace pm
