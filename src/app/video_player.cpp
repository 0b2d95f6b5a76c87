/*
 * Builds the studio window over a list of recordings and supplies the frame reader for its trimmer
 * strip, which reads one frame of a movie and shrinks it to fit.
 */
#include "app/video_player.h"

#include <QImage>

#include "editor/player/video_queue_player.h"
#include "media/movie_frames.h"

namespace pm {

StripFrameReader libraryStripFrameReader() {
    return [](const std::filesystem::path& movie, double seconds, QSize maxSize) -> std::optional<QImage> {
        auto image = readFrame(movie, seconds);
        // A missing or null frame gives none; otherwise the frame is scaled to fit inside maxSize
        // and keeps its shape, so 1920×1080 into 160×160 gives 160×90.
        if (!image || image->isNull()) return std::nullopt;
        return image->scaled(maxSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    };
}

std::unique_ptr<StudioWindowController> VideoPlayer::makeStudioWindowController(std::vector<VideoClipPtr> videoClips,
                                                                                StudioServices services) {
    // Made from videoClips before the next line moves the list into the controller.
    auto player = std::make_shared<VideoQueuePlayerViewController>(videoClips);
    return std::make_unique<StudioWindowController>(std::move(player), std::move(videoClips), std::move(services),
                                                    libraryStripFrameReader());
}

}  // namespace pm
