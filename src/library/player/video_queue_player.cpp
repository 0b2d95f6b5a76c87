/*
 * Plays a list of clips through two slots. Each slot holds a media player, an audio output, a
 * video sink and a watchdog timer. Frames from each sink go to frameArrived, which keeps the
 * slot's latest picture and paints it only for the active slot. loadVideo(index) makes the slot
 * holding the clip active and preloads the next clip into the other slot. Seeks wait until the
 * slot has shown a picture and is seekable. Errors and slots that show no picture within 1.5 s are
 * reloaded, with at most three retries, at the same position. Queue times are seconds on the
 * clips' own start times.
 */
#include "library/player/video_queue_player.h"

#include <QAudioOutput>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>

#include "library/player/queue_plan.h"

namespace pm {

VideoPictureView::VideoPictureView(QWidget* parent) : QWidget(parent) {
    // Marked opaque because paintEvent fills the whole rectangle before drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(16, 16);
}

void VideoPictureView::setFrame(const QImage& image) {
    frame_ = image;
    ++framesShown_;
    update();
}

void VideoPictureView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(40, 40, 40));
    if (frame_.isNull()) return;
    QSizeF size = frame_.size();
    size.scale(QSizeF(width(), height()), Qt::KeepAspectRatio);
    // Centres the scaled frame. Example: a 1920×1080 frame in an 800×600 view scales to 800×450
    // and is drawn from y = 75.
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame_);
}

VideoQueuePlayerViewController::VideoQueuePlayerViewController(std::vector<VideoClipPtr> videoClips, QObject* parent)
    : QObject(parent), videoClips_(std::move(videoClips)) {
    for (int s = 0; s < 2; ++s) {
        auto& slot = slots_[s];
        slot.player = new QMediaPlayer(this);
        slot.audio = new QAudioOutput(this);
        slot.sink = new QVideoSink(this);
        slot.player->setAudioOutput(slot.audio);
        slot.player->setVideoSink(slot.sink);
        connect(slot.sink, &QVideoSink::videoFrameChanged, this,
                [this, s](const QVideoFrame& frame) { frameArrived(s, frame); });
        connect(slot.player, &QMediaPlayer::mediaStatusChanged, this, [this, s](QMediaPlayer::MediaStatus status) {
            // Only the active slot's end moves the queue on. The preloaded slot reaching its end
            // is ignored.
            if (status == QMediaPlayer::EndOfMedia && s == activePlayerIndex_) playerDidFinishPlaying(s);
        });
        slot.watchdog = new QTimer(this);
        slot.watchdog->setSingleShot(true);
        slot.watchdog->setInterval(1500);
        connect(slot.watchdog, &QTimer::timeout, this, [this, s] {
            // Reloads only when no picture has arrived since the load and the slot holds a clip.
            if (slots_[s].lastFrame.isNull() && loadedVideoIndices_[s] >= 0) {
                spdlog::warn("[Player] slot[{}] shows no picture yet", s);
                reloadSlot(s);
            }
        });
        connect(slot.player, &QMediaPlayer::seekableChanged, this, [this, s](bool seekable) {
            // A slot can turn seekable after its first picture. A pending seek waits for both
            // conditions, whichever comes last.
            if (seekable && !slots_[s].lastFrame.isNull()) applyPendingSeek(s);
        });
        connect(slot.player, &QMediaPlayer::errorOccurred, this, [this, s](QMediaPlayer::Error, const QString& text) {
            spdlog::error("[Player] slot[{}] error: {}", s, text.toStdString());
            // Any error reloads, bounded by the slot's retry count.
            reloadSlot(s);
        });
    }
    spdlog::debug("Player video clips {}", videoClips_.size());
}

VideoQueuePlayerViewController::~VideoQueuePlayerViewController() {
    for (auto& slot : slots_) {
        // Sources are cleared before the QObject children go away. view_ is a QPointer, so a view
        // that was already deleted elsewhere is skipped.
        slot.player->stop();
        slot.player->setSource(QUrl());
    }
    if (view_) delete view_.data();
}

QWidget* VideoQueuePlayerViewController::view() {
    // The view is made lazily, and making it starts loading the first clip.
    if (!view_) loadView();
    return view_;
}

void VideoQueuePlayerViewController::loadView() {
    view_ = new VideoPictureView();
    if (videoClips_.empty()) {
        spdlog::debug("No Video Clips");
        return;
    }
    // From the initial state (slot 1 active, both slots empty), this loads clip 0 into slot 0,
    // makes slot 0 active and preloads clip 1 into slot 1. With a single clip, slot 1 also gets
    // clip 0.
    loadVideo(0);
}

std::vector<ClipSpan> VideoQueuePlayerViewController::spans() const {
    std::vector<ClipSpan> s;
    for (const auto& c : videoClips_) s.push_back({c->startTime(), c->length()});
    return s;
}

void VideoQueuePlayerViewController::setIsPlaying(bool playing) {
    const bool changed = playing != isPlaying_;
    isPlaying_ = playing;
    // The delegate hears only real changes.
    if (!changed || !delegate_) return;
    if (playing)
        delegate_->videoPlayerDidStartPlaying();
    else
        delegate_->videoPlayerDidStopPlaying();
}

std::optional<std::size_t> VideoQueuePlayerViewController::activeVideoIndex() const {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // -1 means no clip is loaded in the active slot yet.
    if (c < 0) return std::nullopt;
    return static_cast<std::size_t>(c);
}

void VideoQueuePlayerViewController::pauseActivePlayer() { slots_[activePlayerIndex_].player->pause(); }

void VideoQueuePlayerViewController::pause() {
    pauseActivePlayer();
    setIsPlaying(false);
}

void VideoQueuePlayerViewController::play() {
    auto* p = slots_[activePlayerIndex_].player;
    p->play();
    setIsPlaying(true);
    const int c = loadedVideoIndices_[activePlayerIndex_];
    spdlog::debug("[Debug] Play video [{}] relative playtime {}", c,
                  p->source().isEmpty() ? -1.0 : p->position() / 1000.0);
}

void VideoQueuePlayerViewController::loadVideo(std::size_t v, int s) {
    spdlog::debug("[Player] Loading video: {} at slot[{}]", v, s);
    auto& slot = slots_[s];
    slot.pendingSeekMs.reset();
    slot.lastFrame = QImage();
    slot.retries = 0;
    // The watchdog starts before the source is set, and the per-slot state is reset so nothing
    // from the previous clip carries over.
    slot.watchdog->start();
    slot.player->setSource(QUrl::fromLocalFile(QString::fromStdString(videoClips_.at(v)->localPath().string())));
    loadedVideoIndices_[s] = static_cast<int>(v);
    slot.player->pause();  // prerolls the first picture
}

void VideoQueuePlayerViewController::loadVideo(std::size_t i) {
    const int a = activePlayerIndex_;
    const int b = 1 - a;
    // Asking for the clip that is already active rewinds it to the start instead of switching
    // slots.
    if (loadedVideoIndices_[a] == static_cast<int>(i)) {
        spdlog::debug("[Player] Already loaded into the current player");
        seekSlot(a, 0);
        if (isPlaying_) slots_[a].player->play();
        return;
    }
    slots_[a].player->pause();
    // The other slot usually holds the clip already from preloading, so the switch needs no load.
    if (loadedVideoIndices_[b] != static_cast<int>(i)) loadVideo(i, b);
    if (isPlaying_) slots_[b].player->play();
    activePlayerIndex_ = b;
    // Showing the other slot's kept picture at once avoids a gap until its next frame arrives.
    if (view_ && !slots_[b].lastFrame.isNull()) view_->setFrame(slots_[b].lastFrame);
    // Preloading wraps to clip 0 after the last clip. For example, with 3 clips, moving to clip 2
    // preloads clip 0.
    const std::size_t n = i + 1 < videoClips_.size() ? i + 1 : 0;
    loadVideo(n, a);
}

void VideoQueuePlayerViewController::seekSlot(int s, qint64 ms) {
    auto& slot = slots_[s];
    // A movie that has not shown its first picture yet may drop a seek: it is
    // asked once the picture is there.
    if (slot.lastFrame.isNull() || !slot.player->isSeekable()) {
        slot.pendingSeekMs = ms;
        return;
    }
    slot.pendingSeekMs.reset();
    slot.player->setPosition(ms);
}

void VideoQueuePlayerViewController::reloadSlot(int s) {
    // A pipeline can fail, or stall, while it starts (seen when two movies
    // load at once): load the same movie again, a few times at most.
    auto& slot = slots_[s];
    const int v = loadedVideoIndices_[s];
    // Delays grow with each attempt: 50, 100 and 150 ms.
    if (v < 0 || slot.retries >= 3) return;
    ++slot.retries;
    QTimer::singleShot(50 * slot.retries, this, [this, s, v] {
        auto& again = slots_[s];
        // The slot may hold a different clip by the time the timer fires. In that case the reload
        // is dropped.
        if (loadedVideoIndices_[s] != v) return;
        // The reload resumes at the pending seek if there is one, otherwise at the current
        // position.
        const auto seek = again.pendingSeekMs ? again.pendingSeekMs : std::optional<qint64>(again.player->position());
        const QUrl source = again.player->source();
        // Clearing the source first makes the player load the same URL again.
        again.player->setSource(QUrl());
        again.player->setSource(source);
        again.lastFrame = QImage();
        again.pendingSeekMs = seek;
        again.watchdog->start();
        if (s == activePlayerIndex_ && isPlaying_)
            again.player->play();
        else
            again.player->pause();
    });
}

void VideoQueuePlayerViewController::applyPendingSeek(int s) {
    auto& slot = slots_[s];
    if (!slot.pendingSeekMs) return;
    const qint64 ms = *slot.pendingSeekMs;
    slot.pendingSeekMs.reset();
    slot.player->setPosition(ms);
}

void VideoQueuePlayerViewController::seekInternal(std::size_t i, double t) {
    loadVideo(i);
    const auto& clip = videoClips_.at(i);
    const double rel = relativePosition({clip->startTime(), clip->length()}, t);
    spdlog::debug("Player seek at video:{} to {}", i, rel);
    // The position is rounded to whole milliseconds: 2.3456 s becomes 2346 ms.
    seekSlot(activePlayerIndex_, static_cast<qint64>(std::llround(rel * 1000)));
}

void VideoQueuePlayerViewController::seek(double t) {
    // A time that falls in no clip does nothing.
    if (const auto i = queueIndexFor(spans(), t)) seekInternal(*i, t);
}

std::optional<double> VideoQueuePlayerViewController::currentPlayerTime() const {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    if (c < 0 || c >= static_cast<int>(videoClips_.size())) {
        spdlog::debug("[Player] No playtime videoIndex:{} activePlayerIndex:{}", c, activePlayerIndex_);
        return std::nullopt;
    }
    const auto& slot = slots_[activePlayerIndex_];
    if (slot.player->source().isEmpty()) return std::nullopt;
    // A pending seek counts as the position, so the time reads as the target before the seek
    // lands. With start time 100 and 2500 ms pending, the result is 102.5.
    const qint64 ms = slot.pendingSeekMs ? *slot.pendingSeekMs : slot.player->position();
    return videoClips_[c]->startTime() + ms / 1000.0;
}

void VideoQueuePlayerViewController::playPrevious() {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // At clip 0, or with nothing loaded, this asks for clip 0. If clip 0 is already active, that
    // rewinds it.
    loadVideo(static_cast<std::size_t>(std::max(0, c - 1)));
}

bool VideoQueuePlayerViewController::playNext() {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // At the last clip, nothing changes and the result is false.
    if (c + 1 >= static_cast<int>(videoClips_.size())) return false;
    loadVideo(static_cast<std::size_t>(c + 1));
    return true;
}

void VideoQueuePlayerViewController::forward(double d) {
    const auto p = currentPlayerTime();
    if (!p) return;
    const auto c = static_cast<std::size_t>(loadedVideoIndices_[activePlayerIndex_]);
    spdlog::trace("Player forward: current video {}", videoClips_[c]->debugDescription());
    const auto target = forwardTarget(spans(), c, *p, d);
    seekInternal(target.index, target.time);
}

void VideoQueuePlayerViewController::backward(double d) {
    const auto p = currentPlayerTime();
    if (!p) {
        std::printf("[Error] No Playtime available\n");
        return;
    }
    const auto c = static_cast<std::size_t>(loadedVideoIndices_[activePlayerIndex_]);
    std::printf("[Debug] Current Active video %zu Playtime %f relative %f\n", c, *p, *p - videoClips_[c]->startTime());
    const auto target = backwardTarget(spans(), c, *p, d);
    seekInternal(target.index, target.time);
}

void VideoQueuePlayerViewController::playerDidFinishPlaying(int) {
    // The slot argument is unused, because the end signal is only passed on for the active slot.
    const int c = loadedVideoIndices_[activePlayerIndex_];
    if (c + 1 < static_cast<int>(videoClips_.size())) {
        loadVideo(static_cast<std::size_t>(c + 1));
        setIsPlaying(true);
    } else {
        setIsPlaying(false);
    }
}

void VideoQueuePlayerViewController::unloadVideos() {
    loadedVideoIndices_ = {-1, -1};
    // Restores the constructor's state, so a later loadVideo(0) fills slot 0 first.
    activePlayerIndex_ = 1;
    for (auto& slot : slots_) {
        slot.pendingSeekMs.reset();
        slot.lastFrame = QImage();
        slot.watchdog->stop();
        slot.player->setSource(QUrl());
    }
}

void VideoQueuePlayerViewController::loadNewVideos(const std::vector<VideoClipPtr>& clips) {
    bool same = clips.size() == videoClips_.size();
    // The lists count as unchanged only when they are the same length and every position holds the
    // same clip.
    for (std::size_t i = 0; same && i < clips.size(); ++i) same = sameClip(clips[i], videoClips_[i]);
    if (same) {
        spdlog::debug("[Player] No difference for new videos");
        return;
    }
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // The current clip is gone when nothing is loaded or when the new list lacks it.
    bool gone = c < 0;
    if (!gone) {
        gone = true;
        for (const auto& n : clips)
            if (sameClip(n, videoClips_[c])) gone = false;
    }
    // The time is read before the list is replaced, because currentPlayerTime indexes the old
    // list.
    std::optional<double> target = currentPlayerTime();
    if (!target && !clips.empty()) target = clips.front()->startTime();
    bool resume = false;
    // Playback pauses across the switch and resumes only if it had been playing.
    if (gone && isPlaying_) {
        pause();
        resume = true;
    }
    videoClips_ = clips;
    if (gone && target) {
        if (const auto i = queueIndexFor(spans(), *target)) seekInternal(*i, *target);
    }
    if (resume) play();
}

std::optional<QImage> VideoQueuePlayerViewController::currentFrameImage() const {
    if (loadedVideoIndices_[activePlayerIndex_] < 0) return std::nullopt;
    const auto& slot = slots_[activePlayerIndex_];
    if (slot.player->source().isEmpty() || slot.lastFrame.isNull()) return std::nullopt;
    return slot.lastFrame;
}

void VideoQueuePlayerViewController::frameArrived(int s, const QVideoFrame& frame) {
    if (!frame.isValid()) return;
    QImage image = frame.toImage();
    if (image.isNull()) return;
    // Frames are stored as RGB32. Invalid or empty frames are dropped and leave the watchdog
    // running.
    slots_[s].lastFrame = image.convertToFormat(QImage::Format_RGB32);
    slots_[s].watchdog->stop();
    slots_[s].retries = 0;
    if (slots_[s].pendingSeekMs && slots_[s].player->isSeekable()) {
        applyPendingSeek(s);
        // While a pending seek is applied, this frame is not painted, so the picture from before
        // the seek does not flash.
        return;  // the picture at the asked time follows
    }
    // An inactive slot only keeps its picture, which loadVideo shows when it switches to that
    // slot.
    if (s == activePlayerIndex_ && view_) view_->setFrame(slots_[s].lastFrame);
}

void VideoQueuePlayerViewController::viewWillDisappear() { pauseActivePlayer(); }

bool VideoQueuePlayerViewController::hasVideo() const { return slots_[activePlayerIndex_].player->hasVideo(); }

}  // namespace pm
