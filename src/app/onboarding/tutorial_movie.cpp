/*
 * Decodes the bundled tutorial movie into frames, merges runs of equal frames into shots, and
 * plays them with one single-shot timer that is armed again for each shot's whole length. play and
 * pause set whether the movie is wanted, while show and hide events only start or stop the timer,
 * so a page that comes back on screen carries on. At the end, step either stops on the last shot
 * or, with a loop pause set, waits that long and starts again from the first shot.
 */
#include "app/onboarding/tutorial_movie.h"

#include <spdlog/spdlog.h>
#include <QFile>
#include <QTemporaryFile>

#include "app/status/app_resources.h"
#include "media/movie_frames.h"

namespace pm {

TutorialMovieView::TutorialMovieView(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setMinimumSize(320, 200);
    auto bytes = readAppResource(QStringLiteral("Tutorial.mp4"));
    // Fifteen frames a second unless the decoder reports the movie's own frame duration through
    // the pointer.
    double frameDuration = 1.0 / 15;
    std::vector<QImage> frames;
    if (bytes) {
        // The decoder takes a file name, so the resource bytes go to a temporary file that lives
        // until this block ends; the flush makes all bytes visible before decoding.
        QTemporaryFile file;
        if (file.open()) {
            file.write(*bytes);
            file.flush();
            frames = decodeMovieFrames(file.fileName(), QSize(320, 200), &frameDuration);
        }
    }
    if (frames.empty()) spdlog::info("[Onboarding] the tutorial movie could not be read");
    frameCount_ = static_cast<int>(frames.size());
    for (int i = 0; i < frameCount_; ++i) {
        // The first frame always starts a shot, so a non-empty list also means i is at least 1.
        // Example: frames A, A, B give shots {A, first 0, 2 frames} and {B, first 2, 1 frame}.
        if (!shots_.empty() && frames[i] == frames[i - 1]) {
            ++shots_.back().frames;
            continue;
        }
        shots_.push_back({QPixmap::fromImage(frames[i]), i, 1});
    }
    // At least 10 ms a frame; the default 1/15 s gives 66 ms, since 66.67 is truncated.
    frameMs_ = std::max(10, static_cast<int>(frameDuration * 1000));
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &TutorialMovieView::step);
    if (!shots_.empty()) showShot(0);
}

void TutorialMovieView::showShot(std::size_t index) {
    current_ = index;
    setPixmap(shots_[index].picture);
    ++picturesShown_;
}

void TutorialMovieView::play() {
    wanted_ = true;
    if (shots_.empty() || !isVisible()) return;
    if (current_ + 1 >= shots_.size()) showShot(0);  // played to the end: from the start again
    // Dropping a pending restart keeps step from showing the first shot a second time and counting
    // a restart that play has already made.
    restartDue_ = false;
    // One wait covers the whole shot: a shot of 2 frames at 66 ms waits 132 ms.
    timer_.start(shots_[current_].frames * frameMs_);
}

void TutorialMovieView::pause() {
    wanted_ = false;
    timer_.stop();
}

void TutorialMovieView::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    if (wanted_) play();
}

void TutorialMovieView::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    timer_.stop();  // off screen: nothing to play for (wanted_ stays)
}

void TutorialMovieView::step() {
    // The timer ran out the loop pause; the first shot is shown and timed like any other.
    if (restartDue_) {
        restartDue_ = false;
        ++restarts_;
        showShot(0);
        timer_.start(shots_[0].frames * frameMs_);
        return;
    }
    // Also taken when there are no shots, since 1 >= 0.
    if (current_ + 1 >= shots_.size()) {
        // The end: the last picture stays, or the pause before the next round.
        if (loopPauseMs_ >= 0 && !shots_.empty()) {
            restartDue_ = true;
            timer_.start(loopPauseMs_);
        }
        return;
    }
    showShot(current_ + 1);
    timer_.start(shots_[current_].frames * frameMs_);
}

}  // namespace pm
