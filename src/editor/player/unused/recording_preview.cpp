/*
 * Shows one recording, taken from the callback at construction, in a queue player whose view is
 * put into this widget's layout; without a recording the widget stays empty.
 */
#include "editor/player/unused/recording_preview.h"

#include <QVBoxLayout>

#include "editor/player/video_queue_player.h"
#include "support/console.h"

namespace pm {

VideoPlayerViewController::VideoPlayerViewController(std::function<VideoClipPtr()> currentRecordVideo, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const VideoClipPtr clip = currentRecordVideo ? currentRecordVideo() : nullptr;
    if (!clip) {
        consoleOut("No Recorded file\n");
        return;
    }
    consoleOut("Open Recorded file %s\n", clip->localPath().string().c_str());
    player_ = std::make_shared<VideoQueuePlayerViewController>(std::vector<VideoClipPtr>{clip});
    QWidget* v = player_->view();
    v->setParent(this);
    layout->addWidget(v);
}

VideoPlayerViewController::~VideoPlayerViewController() {
    // The view goes back to having no parent, so only the player, whose destructor deletes it,
    // disposes of it.
    if (player_ && player_->view()) player_->view()->setParent(nullptr);
}

}  // namespace pm
