/*
 * Shows the clip that the callback returns in a queue player's picture view, filling the widget
 * with no margins. Without a clip the widget stays empty, player() returns null and a line goes to
 * standard output.
 */
#include "library/player/unused/recording_preview.h"

#include <QVBoxLayout>

#include <cstdio>

#include "library/player/video_queue_player.h"

namespace pm {

VideoPlayerViewController::VideoPlayerViewController(std::function<VideoClipPtr()> currentRecordVideo, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A missing callback is treated as no clip.
    const VideoClipPtr clip = currentRecordVideo ? currentRecordVideo() : nullptr;
    if (!clip) {
        std::printf("No Recorded file\n");
        return;
    }
    std::printf("Open Recorded file %s\n", clip->localPath().string().c_str());
    player_ = std::make_shared<VideoQueuePlayerViewController>(std::vector<VideoClipPtr>{clip});
    QWidget* v = player_->view();
    v->setParent(this);
    layout->addWidget(v);
}

VideoPlayerViewController::~VideoPlayerViewController() {
    // The view is detached before the widget's children are deleted, so it is left to the queue
    // player.
    if (player_ && player_->view()) player_->view()->setParent(nullptr);
}

}  // namespace pm
