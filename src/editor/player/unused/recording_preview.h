#pragma once
// A preview of the recording made last in the queue player.
// Nothing in the application opens it.
#include <QWidget>

#include <functional>
#include <memory>

#include "model/video_clip.h"

namespace pm {

class VideoQueuePlayerViewController;

class VideoPlayerViewController : public QWidget {
    Q_OBJECT
public:
    explicit VideoPlayerViewController(std::function<VideoClipPtr()> currentRecordVideo, QWidget* parent = nullptr);
    ~VideoPlayerViewController() override;
    VideoQueuePlayerViewController* player() const { return player_.get(); }

private:
    std::shared_ptr<VideoQueuePlayerViewController> player_;
};

}  // namespace pm
