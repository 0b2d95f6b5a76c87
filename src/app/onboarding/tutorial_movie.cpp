#include "app/onboarding/tutorial_movie.h"

#include <QFile>
#include <QTemporaryFile>
#include <spdlog/spdlog.h>

#include "app/status/app_resources.h"
#include "platform/media/movie_frames.h"

namespace pm {

TutorialMovieView::TutorialMovieView(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setMinimumSize(320, 200);
    auto bytes = readAppResource(QStringLiteral("Tutorial.mp4"));
    double frameDuration = 1.0 / 15;
    if (bytes) {
        QTemporaryFile file;
        if (file.open()) {
            file.write(*bytes);
            file.flush();
            frames_ = decodeMovieFrames(file.fileName(), QSize(320, 200), &frameDuration);
        }
    }
    if (frames_.empty()) spdlog::info("[Onboarding] the tutorial movie could not be read");
    timer_.setInterval(std::max(10, static_cast<int>(frameDuration * 1000)));
    connect(&timer_, &QTimer::timeout, this, &TutorialMovieView::step);
    if (!frames_.empty()) setPixmap(QPixmap::fromImage(frames_.front()));
}

void TutorialMovieView::play() {
    if (!frames_.empty()) timer_.start();
}

void TutorialMovieView::pause() { timer_.stop(); }

void TutorialMovieView::step() {
    if (frames_.empty()) return;
    current_ = (current_ + 1) % static_cast<int>(frames_.size());
    setPixmap(QPixmap::fromImage(frames_[current_]));
}

}  // namespace pm
