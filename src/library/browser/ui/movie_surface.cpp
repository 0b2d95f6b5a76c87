/*
 * Plays one movie from a network address inside the library's player view. A `MovieSource` decodes
 * it, and its sound is pulled by a `SoundOutput` callback. The count of frames played serves as
 * the clock while playing. A 15 ms timer started by `load` drives everything else: it detects
 * failure, marks the item ready at the first picture, paints the picture for the current position,
 * detects the end and reports the time. `play` does nothing until that timer has set `ready_`.
 * `position_`, `base_` and `playing_` are shared by the clock, seeks and pauses.
 */
#include "library/browser/ui/movie_surface.h"

#include <QTimer>
#include <QVBoxLayout>

#include "media/playback/movie_source.h"
#include "media/playback/sound_output.h"
#include "uikit/video_picture_view.h"

namespace pm {

namespace {
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
}  // namespace

MovieSurface::MovieSurface(QWidget* parent) : VideoPlayerSurface(parent) {
    setObjectName(QStringLiteral("videoPlayer"));
    source_ = std::make_unique<MovieSource>(MovieSoundFormat{kSampleRate, kChannels}, 6);
    sound_ = new SoundOutput(
        kSampleRate, kChannels,
        [this](std::int16_t* out, std::size_t frames) {
            double t = 0;
            std::size_t done = 0;
            while (done < frames) {
                const std::size_t n = source_->readSound(out + done * kChannels, frames - done, &t);
                if (n == 0) break;
                done += n;
            }
            // Whatever the source could not supply is silence: with 512 frames asked and 300 read,
            // samples 600 to 1023 are zeroed.
            std::fill(out + done * kChannels, out + frames * kChannels, std::int16_t{0});
        },
        this);
    picture_ = new VideoPictureView(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(picture_);
    ticker_ = new QTimer(this);
    ticker_->setInterval(15);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
}

MovieSurface::~MovieSurface() { stop(); }

void MovieSurface::load(const std::string& url) {
    loaded_ = true;
    // Every flag and time is reset so a second load starts from scratch; readiness and the
    // duration come back through `tick`.
    ready_ = failed_ = playing_ = false;
    position_ = base_ = duration_ = 0;
    // Only https, or http on this computer: the source refuses anything else.
    source_->openAddress(url);
    ticker_->start();
}

double MovieSurface::clock() const {
    if (!playing_) return position_;
    // While playing, time is the start position plus the sound's played frames; from a base of 10
    // s, 24000 frames at 48000 Hz give 10.5 s.
    return base_ + static_cast<double>(sound_->playedFrames()) / kSampleRate;
}

void MovieSurface::play() {
    // Starting before `tick` has seen the first picture, or starting twice, does nothing.
    if (!ready_ || playing_) return;
    if (aboutToBegin) aboutToBegin();
    base_ = position_;
    playing_ = true;
    sound_->start();
}

void MovieSurface::pause() {
    if (!playing_) {
        // A paused player shows the picture at its position (after a seek).
        if (auto picture = source_->takePicture(position_)) picture_->setFrame(picture->image);
        return;
    }
    // The position is read from the clock while `playing_` is still true, so it keeps the sound's
    // time rather than the stale `position_`.
    position_ = clock();
    playing_ = false;
    sound_->stop();
}

void MovieSurface::seek(double seconds) {
    const bool wasPlaying = playing_;
    if (playing_) {
        playing_ = false;
        sound_->stop();
    }
    // While the duration is not yet known, only the lower bound applies and the requested time is
    // kept.
    position_ = std::clamp(seconds, 0.0, duration_ > 0 ? duration_ : seconds);
    source_->seek(position_);
    if (wasPlaying) {
        // Restarting the sound from a new base keeps the clock continuous from the sought
        // position.
        base_ = position_;
        playing_ = true;
        sound_->start();
    }
    if (timeUpdate) timeUpdate(position_);
}

// Before the duration is known, the end reported is the current position.
double MovieSurface::endTime() const { return duration_ > 0 ? duration_ : position_; }

void MovieSurface::stop() {
    // Each member is checked because the destructor also calls this.
    if (ticker_) ticker_->stop();
    if (sound_) sound_->stop();
    playing_ = false;
    if (source_) source_->close();
}

void MovieSurface::tick() {
    if (!loaded_ || failed_) return;
    const auto status = source_->status();
    if (status.failed) {
        failed_ = true;
        // The timer stops and `failed_` is set, so a failure is reported once; an HTTP status
        // other than 404, 401 or 403 is reported as other.
        ticker_->stop();
        if (playing_) pause();
        PlaybackFailure kind = PlaybackFailure::other;
        if (status.httpStatus == 404) kind = PlaybackFailure::notFound;
        if (status.httpStatus == 401) kind = PlaybackFailure::unauthorized;
        if (status.httpStatus == 403) kind = PlaybackFailure::forbidden;
        if (didFail) didFail(kind);
        return;
    }
    if (!status.opened) return;
    // The duration is refreshed on every tick once the source has opened.
    duration_ = status.duration;
    if (!ready_) {
        // Ready once the first picture is there.
        if (auto first = source_->takePicture(0)) {
            picture_->setFrame(first->image);
            ready_ = true;
            if (itemReady) itemReady();
        } else if (!status.hasVideo) {
            ready_ = true;
            if (itemReady) itemReady();
        }
        return;
    }
    if (!playing_) {
        // A paused player shows the picture at its position (after a seek).
        if (auto picture = source_->takePicture(position_)) picture_->setFrame(picture->image);
        return;
    }
    position_ = clock();
    if (auto picture = source_->takePicture(position_)) picture_->setFrame(picture->image);
    // The end is reached when the source has ended and its pictures and sound have run out, or
    // when the clock passes a known duration.
    const bool atEnd = status.ended && status.picturesDrained && (status.soundDrained || !status.hasAudio);
    if (atEnd || (duration_ > 0 && position_ >= duration_)) {
        // Stopped first: pausing reads the sound's clock, which may have run
        // past the end or stopped short of it.
        pause();
        // The shown position is snapped to the exact duration after the pause.
        if (duration_ > 0) position_ = duration_;
    }
    // Time is reported after each change of 0.2 s or more, and on every tick while not playing,
    // which includes the tick that ends playback.
    if (std::abs(position_ - lastReport_) >= 0.2 || !playing_) {
        lastReport_ = position_;
        if (timeUpdate) timeUpdate(position_);
    }
}

}  // namespace pm
