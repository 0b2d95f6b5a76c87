#pragma once
// What the studio needs of the player that shows its recordings as one
// continuous video. The queue player (editor/player) implements it; the
// studio receives one when it is made (so the studio needs no media player).
#include <QImage>
#include <QWidget>

#include <optional>
#include <vector>

#include "model/video_clip.h"

namespace pm {

class VideoPlayerDelegate {
public:
    virtual ~VideoPlayerDelegate() = default;
    virtual void videoPlayerDidStartPlaying() = 0;
    virtual void videoPlayerDidStopPlaying() = 0;
};

class QueuePlayer {
public:
    virtual ~QueuePlayer() = default;
    // The picture; the studio places it in its video area.
    virtual QWidget* view() = 0;
    virtual bool isPlaying() const = 0;
    // Writing a different value tells the delegate; it never starts or stops playback.
    virtual void setIsPlaying(bool playing) = 0;
    virtual void setDelegate(VideoPlayerDelegate* delegate) = 0;
    // Pauses the player on screen (isPlaying unchanged).
    virtual void pauseActivePlayer() = 0;
    virtual const std::vector<VideoClipPtr>& videoClips() const = 0;
    virtual void unloadVideos() = 0;
    virtual void loadNewVideos(const std::vector<VideoClipPtr>& clips) = 0;
    // Absolute time of the play head (seconds since 1970), none without a recording.
    virtual std::optional<double> currentPlayerTime() const = 0;
    virtual void play() = 0;
    virtual void forward(double seconds) = 0;
    virtual void backward(double seconds) = 0;
    // Shows recording `index` at absolute time `t` (at least its start).
    virtual void seekInternal(std::size_t index, double t) = 0;
    // The frame shown, none when there is none.
    virtual std::optional<QImage> currentFrameImage() const = 0;
};

}  // namespace pm
