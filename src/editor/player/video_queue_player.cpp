/*
 * Plays recordings back to back through two decoding slots: the active one is shown and heard
 * while the other holds the next recording, so that its sound can follow at once. The device pulls
 * samples through fillSound, which notes in soundSpans_ which recording and media time each run of
 * device frames carries; heardPosition matches the played-frame count against these notes, and
 * that heard time is the clock. A 10 ms timer, kept going only while updateTicking finds work,
 * moves position_ to it, switches slots when the next recording is heard and shows the picture
 * due. Loads and seeks stop the sound, reposition the sources and restart it.
 */
#include "editor/player/video_queue_player.h"

#include <QEvent>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "editor/player/queue_plan.h"
#include "media/playback/movie_source.h"
#include "media/playback/sound_output.h"
#include "support/console.h"

namespace pm {

namespace {
// The one sound format of every source and of the device; frame counts are turned into seconds
// with kSampleRate throughout.
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// Pictures each source decodes ahead (a few at most: a 1080p picture is 8 MB).
constexpr std::size_t kQueuedPictures = 4;
}  // namespace

VideoQueuePlayerViewController::VideoQueuePlayerViewController(std::vector<VideoClipPtr> videoClips, QObject* parent)
    : QObject(parent), videoClips_(std::move(videoClips)) {
    for (auto& slot : slots_)
        slot.source = std::make_unique<MovieSource>(MovieSoundFormat{kSampleRate, kChannels}, kQueuedPictures);
    // The device asks fillSound for samples; the destructor stops it before the sources are
    // released.
    sound_ = new SoundOutput(
        kSampleRate, kChannels, [this](std::int16_t* out, std::size_t frames) { fillSound(out, frames); }, this);
    ticker_ = new QTimer(this);
    ticker_->setTimerType(Qt::PreciseTimer);
    ticker_->setInterval(10);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    spdlog::debug("Player video clips {}", videoClips_.size());
}

VideoQueuePlayerViewController::~VideoQueuePlayerViewController() {
    // Timer and device stop first, so neither tick nor fillSound reaches a source being released.
    ticker_->stop();
    sound_->stop();
    for (auto& slot : slots_) slot.source.reset();  // ends the decoding threads
    // loadView creates the view without a parent, so the controller deletes it itself.
    if (view_) delete view_.data();
}

QWidget* VideoQueuePlayerViewController::view() {
    if (!view_) loadView();
    return view_;
}

void VideoQueuePlayerViewController::loadView() {
    view_ = new VideoPictureView();
    view_->installEventFilter(this);
    if (videoClips_.empty()) {
        spdlog::debug("No Video Clips");
        return;
    }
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
    if (!changed || !delegate_) return;
    if (playing)
        delegate_->videoPlayerDidStartPlaying();
    else
        delegate_->videoPlayerDidStopPlaying();
}

std::optional<std::size_t> VideoQueuePlayerViewController::activeVideoIndex() const {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    if (c < 0) return std::nullopt;
    return static_cast<std::size_t>(c);
}

// ---- running and pausing ----

void VideoQueuePlayerViewController::startSound() {
    // Nothing starts while seekInternal holds the sound back or while the active slot is empty.
    if (holdSound_ || loadedVideoIndices_[activePlayerIndex_] < 0) return;
    feedSlot_ = activePlayerIndex_;
    soundSpans_.clear();
    feedEnded_ = false;
    endFrame_.reset();
    join_.reset();
    // Feeding restarts from the active slot at position_; the held first span makes heardPosition
    // report position_ until fillSound notes decoded sound.
    fedEnd_ = position_;
    addSpan(0, loadedVideoIndices_[activePlayerIndex_], position_, false);
    running_ = true;
    sound_->start();
    updateTicking();
}

void VideoQueuePlayerViewController::stopSound() {
    if (!running_) return;
    const int a = activePlayerIndex_;
    // Only a heard time of the active recording becomes position_; one already in the next
    // recording is not kept.
    if (const auto heard = heardPosition(); heard && heard->first == loadedVideoIndices_[a]) position_ = heard->second;
    running_ = false;
    sound_->stop();
    soundSpans_.clear();
    join_.reset();
    // The sources handed out more than was heard (what the device had
    // buffered): each goes back to where the listener is, so that playing on
    // resumes there, and a preloaded recording whose start already went out
    // starts from the beginning again.
    if (feedSlot_ != a && loadedVideoIndices_[feedSlot_] >= 0) slots_[feedSlot_].source->seek(0);
    feedSlot_ = a;
    if (loadedVideoIndices_[a] >= 0) {
        slots_[a].source->seek(position_);
        // The first picture after this seek is usually the one already shown; the flag keeps tick
        // from setting it on the view again.
        slots_[a].quietSamePicture = true;
        pictureDue_ = true;
    }
    updateTicking();
}

void VideoQueuePlayerViewController::pauseActivePlayer() { stopSound(); }

void VideoQueuePlayerViewController::pause() {
    pauseActivePlayer();
    setIsPlaying(false);
}

void VideoQueuePlayerViewController::play() {
    startSound();
    // isPlaying_ is set even when startSound could do nothing; loadVideo then starts the sound
    // once a recording is in the active slot.
    setIsPlaying(true);
    const int c = loadedVideoIndices_[activePlayerIndex_];
    spdlog::debug("[Debug] Play video [{}] relative playtime {}", c, c < 0 ? -1.0 : position_);
}

// ---- loading ----

void VideoQueuePlayerViewController::loadVideo(std::size_t v, int s) {
    spdlog::debug("[Player] Loading video: {} at slot[{}]", v, s);
    auto& slot = slots_[s];
    slot.source->open(videoClips_.at(v)->localPath());
    // Everything the slot knew of its previous recording is reset; pendingTarget 0 marks the fresh
    // source as already on its way to the start, so a seekSlot to 0 right after does not seek it
    // again.
    slot.pendingTarget = 0.0;
    slot.lastFrame = QImage();
    slot.quietSamePicture = false;
    slot.reportedFailure = false;
    loadedVideoIndices_[s] = static_cast<int>(v);
}

void VideoQueuePlayerViewController::loadVideo(std::size_t i) {
    const int a = activePlayerIndex_;
    const int b = 1 - a;
    // Asking for the active recording restarts it from its start instead of switching slots.
    if (loadedVideoIndices_[a] == static_cast<int>(i)) {
        spdlog::debug("[Player] Already loaded into the current player");
        seekSlot(a, 0);
        if (isPlaying_ && !running_) startSound();
        return;
    }
    // While the sound already runs on into the preloaded recording, the
    // switch must not touch it; otherwise the old recording stops here.
    const bool joining = joining_ && loadedVideoIndices_[b] == static_cast<int>(i);
    if (!joining) stopSound();
    // A recording preloaded in the other slot is used as it is; otherwise it is opened there now.
    if (loadedVideoIndices_[b] != static_cast<int>(i)) loadVideo(i, b);
    activePlayerIndex_ = b;
    if (!joining) {
        position_ = 0;
        pictureDue_ = true;
        if (isPlaying_) startSound();
    }
    // The recording after this one, wrapping to the first after the last: with 3 recordings,
    // loading 2 preloads 0.
    const std::size_t n = i + 1 < videoClips_.size() ? i + 1 : 0;
    if (pictureDue_) {
        // The next recording is opened once this one's picture is shown: its
        // decoding would take half of the processors from that picture (on a
        // busy machine, most of a second). What the other slot held stops.
        preloadAfterPicture_ = n;
        slots_[a].source->close();
        loadedVideoIndices_[a] = -1;
    } else {
        // With no picture awaited, the slot just left takes the next recording at once.
        preloadAfterPicture_.reset();
        loadVideo(n, a);
    }
    updateTicking();
}

void VideoQueuePlayerViewController::seekSlot(int s, double seconds) {
    auto& slot = slots_[s];
    // A source already on its way to this time, with nothing of it shown or
    // heard yet, goes on: seeking it there again would only start its
    // decoding over (the studio asks for the time a recording was just
    // opened at).
    const bool alreadyThere = slot.pendingTarget && *slot.pendingTarget == seconds;
    // Noted before anything else: fillSound and tick clear it once sound or a picture from this
    // target comes out.
    slot.pendingTarget = seconds;
    if (s != activePlayerIndex_) {
        if (!alreadyThere) slot.source->seek(seconds);
        return;
    }
    const bool wasRunning = running_;
    stopSound();
    if (!alreadyThere) slot.source->seek(seconds);
    // A new time: its first picture is shown even if its time equals the last one's.
    slot.quietSamePicture = false;
    position_ = seconds;
    pictureDue_ = true;
    if (wasRunning) startSound();
    updateTicking();
}

void VideoQueuePlayerViewController::seekInternal(std::size_t i, double t) {
    // The sound starts once, at the time asked (not at the recording's start first).
    const bool wasRunning = running_;
    stopSound();
    holdSound_ = true;
    loadVideo(i);
    holdSound_ = false;
    const auto& clip = videoClips_.at(i);
    // With spans [0,10] and [20,30], seek(15) arrives here with recording 1 and plays it from 0,
    // since relativePosition clamps a time in the gap to 0.
    const double rel = relativePosition({clip->startTime(), clip->length()}, t);
    spdlog::debug("Player seek at video:{} to {}", i, rel);
    seekSlot(activePlayerIndex_, rel);
    if ((wasRunning || isPlaying_) && !running_) startSound();
}

void VideoQueuePlayerViewController::seek(double t) {
    if (const auto i = queueIndexFor(spans(), t)) seekInternal(*i, t);
}

std::optional<double> VideoQueuePlayerViewController::currentPlayerTime() const {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    if (c < 0 || c >= static_cast<int>(videoClips_.size())) {
        spdlog::debug("[Player] No playtime videoIndex:{} activePlayerIndex:{}", c, activePlayerIndex_);
        return std::nullopt;
    }
    if (!slots_[activePlayerIndex_].source->status().loaded) return std::nullopt;
    double rel = position_;
    // While running, the heard time of the active recording is fresher than position_, which tick
    // updates only every 10 ms.
    if (running_)
        if (const auto heard = heardPosition(); heard && heard->first == c) rel = heard->second;
    return videoClips_[c]->startTime() + rel;
}

void VideoQueuePlayerViewController::playPrevious() {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // With the first recording active, or none loaded, this asks for recording 0, which restarts
    // it when it is the active one.
    loadVideo(static_cast<std::size_t>(std::max(0, c - 1)));
}

bool VideoQueuePlayerViewController::playNext() {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // At the last recording there is nothing to move to; with none loaded, c is -1 and recording 0
    // is loaded.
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
        consoleOut("[Error] No Playtime available\n");
        return;
    }
    const auto c = static_cast<std::size_t>(loadedVideoIndices_[activePlayerIndex_]);
    consoleOut("[Debug] Current Active video %zu Playtime %f relative %f\n", c, *p, *p - videoClips_[c]->startTime());
    const auto target = backwardTarget(spans(), c, *p, d);
    seekInternal(target.index, target.time);
}

// Called from tick when the next recording's sound is heard (with joining_ set) or when the sound
// of the last fed recording has all been played.
void VideoQueuePlayerViewController::playerDidFinishPlaying() {
    const int c = loadedVideoIndices_[activePlayerIndex_];
    if (c + 1 < static_cast<int>(videoClips_.size())) {
        loadVideo(static_cast<std::size_t>(c + 1));
        setIsPlaying(true);
    } else {
        stopSound();
        setIsPlaying(false);
    }
}

void VideoQueuePlayerViewController::unloadVideos() {
    stopSound();
    loadedVideoIndices_ = {-1, -1};
    // With both slots empty, activePlayerIndex_ 1 makes the next loadVideo open into slot 0.
    activePlayerIndex_ = 1;
    position_ = 0;
    pictureDue_ = false;
    preloadAfterPicture_.reset();
    for (auto& slot : slots_) {
        slot.source->close();
        slot.lastFrame = QImage();
    }
    updateTicking();
}

void VideoQueuePlayerViewController::loadNewVideos(const std::vector<VideoClipPtr>& clips) {
    bool same = clips.size() == videoClips_.size();
    for (std::size_t i = 0; same && i < clips.size(); ++i) same = sameClip(clips[i], videoClips_[i]);
    if (same) {
        spdlog::debug("[Player] No difference for new videos");
        return;
    }
    const int c = loadedVideoIndices_[activePlayerIndex_];
    // Gone: nothing loaded, or the active recording is not in the new list.
    bool gone = c < 0;
    if (!gone) {
        gone = true;
        for (const auto& n : clips)
            if (sameClip(n, videoClips_[c])) gone = false;
    }
    std::optional<double> target = currentPlayerTime();
    if (!target && !clips.empty()) target = clips.front()->startTime();
    bool resume = false;
    // The sound stops before the list is replaced and starts again after the seek.
    if (gone && isPlaying_) {
        pause();
        resume = true;
    }
    videoClips_ = clips;
    // A recording still in the list keeps playing undisturbed; only a vanished one makes the
    // player seek to the same absolute time in the new list.
    if (gone && target) {
        if (const auto i = queueIndexFor(spans(), *target)) seekInternal(*i, *target);
    }
    if (resume) play();
}

std::optional<QImage> VideoQueuePlayerViewController::currentFrameImage() const {
    if (loadedVideoIndices_[activePlayerIndex_] < 0) return std::nullopt;
    const auto& slot = slots_[activePlayerIndex_];
    if (!slot.source->status().loaded || slot.lastFrame.isNull()) return std::nullopt;
    return slot.lastFrame;
}

void VideoQueuePlayerViewController::viewWillDisappear() { pauseActivePlayer(); }

bool VideoQueuePlayerViewController::eventFilter(QObject* watched, QEvent* event) {
    // A view being destroyed is hidden once it is only a QWidget: it is not
    // compared as a picture view then (that would be an invalid downcast), nor
    // paused for while this controller itself is being torn down.
    if (event->type() == QEvent::Hide && qobject_cast<VideoPictureView*>(watched) && watched == view_)
        viewWillDisappear();
    return QObject::eventFilter(watched, event);
}

bool VideoQueuePlayerViewController::hasVideo() const { return slots_[activePlayerIndex_].source->status().hasVideo; }

bool VideoQueuePlayerViewController::playsSound() const { return sound_->usesDevice(); }

std::size_t VideoQueuePlayerViewController::peakQueuedPictures() const {
    return std::max(slots_[0].source->peakQueuedPictures(), slots_[1].source->peakQueuedPictures());
}

// ---- the sound and the clock ----

void VideoQueuePlayerViewController::addSpan(std::int64_t start, int videoIndex, double mediaTime, bool advancing) {
    if (!soundSpans_.empty()) {
        const auto& last = soundSpans_.back();
        // Where the last span's time would have got to by this frame. Example: a span from frame 0
        // at 1.0 s, advancing; a call at frame 480 with 1.01 s matches 1.0 + 480 / 48000 and adds
        // nothing.
        const double expected =
            last.advancing ? last.mediaTime + double(start - last.start) / kSampleRate : last.mediaTime;
        // A straight continuation of the stretch before: nothing to note.
        if (last.videoIndex == videoIndex && last.advancing == advancing &&
            std::abs(expected - mediaTime) < 0.5 / kSampleRate)
            return;
    }
    soundSpans_.push_back({start, videoIndex, mediaTime, advancing});
}

void VideoQueuePlayerViewController::fillSound(std::int16_t* out, std::size_t frames) {
    // The device frame count at the start of this request; spans are keyed to it plus the frames
    // filled so far.
    const std::int64_t base = sound_->fedFrames();
    std::size_t done = 0;
    while (done < frames) {
        const int vi = loadedVideoIndices_[feedSlot_];
        auto& source = *slots_[feedSlot_].source;
        double mediaTime = 0;
        const std::size_t n = vi >= 0 ? source.readSound(out + done * kChannels, frames - done, &mediaTime) : 0;
        if (n > 0) {
            // Sound from the target has come out, so a later seekSlot to the same time seeks
            // again.
            slots_[feedSlot_].pendingTarget.reset();
            if (join_ && join_->to == vi) {
                // The silence filled while waiting plus where the new recording's sound starts:
                // 480 filler frames and a start at 0.002 s give 12 ms.
                const double gap = double(join_->filler) / kSampleRate + std::max(0.0, mediaTime);
                spdlog::info(
                    "[Player] Joined video {} to {}: sound gap {:.1f} ms (the sound before ended at {:.3f} of {:.3f} "
                    "s)",
                    join_->from, join_->to, gap * 1000, join_->endTime, join_->length);
                join_.reset();
            }
            addSpan(base + static_cast<std::int64_t>(done), vi, mediaTime, true);
            if (soundTap_) soundTap_({vi, mediaTime, n, false});
            fedEnd_ = mediaTime + double(n) / kSampleRate;
            done += n;
            continue;
        }
        if (!feedEnded_) {
            const auto st = vi >= 0 ? source.status() : MovieSourceStatus{};
            if (vi < 0 || st.soundDrained || st.failed) {
                const int other = 1 - feedSlot_;
                // Only the active slot may hand over, so the feed runs at most one recording ahead
                // of the picture.
                if (vi >= 0 && feedSlot_ == activePlayerIndex_ && loadedVideoIndices_[other] == vi + 1) {
                    // The next recording is ready in the other slot: its sound follows at once.
                    join_ = PendingJoin{vi, vi + 1, fedEnd_, videoClips_[vi]->length(), 0};
                    feedSlot_ = other;
                    fedEnd_ = 0;
                    continue;
                }
                feedEnded_ = true;
                // The device frame at which the last sound ends; tick finishes the recording once
                // that many frames have played.
                endFrame_ = base + static_cast<std::int64_t>(done);
            }
        }
        // Nothing decoded in time (or the end): silence that holds the time.
        const std::size_t rest = frames - done;
        std::fill_n(out + done * kChannels, rest * kChannels, std::int16_t(0));
        const double held = soundSpans_.empty() ? position_ : fedEnd_;
        addSpan(base + static_cast<std::int64_t>(done), vi, held, false);
        // While a join waits for the next recording's first sound, this silence counts toward the
        // gap it logs.
        if (!feedEnded_ && join_) join_->filler += rest;
        // Silence is never the recording's own sound: neither while waiting
        // for the decoder nor after the last recording's sound is all out
        // (until the clock reaches that end, the device may ask for more).
        if (soundTap_) soundTap_({vi, held, rest, true});
        done = frames;
    }
}

std::optional<std::pair<int, double>> VideoQueuePlayerViewController::heardPosition() const {
    if (!running_ || soundSpans_.empty()) return std::nullopt;
    const std::int64_t p = sound_->playedFrames();
    const SoundSpan* span = nullptr;
    // The span in play is the last one starting at or before the played frame; spans are kept in
    // frame order.
    for (const auto& s : soundSpans_) {
        if (s.start > p) break;
        span = &s;
    }
    if (!span || span->videoIndex < 0) return std::nullopt;
    // Example: a span from frame 96000 at 5.0 s, advancing, at played frame 120000 gives 5.5 s; a
    // held span gives its own time.
    const double t = span->advancing ? span->mediaTime + double(p - span->start) / kSampleRate : span->mediaTime;
    return std::make_pair(span->videoIndex, t);
}

void VideoQueuePlayerViewController::tick() {
    if (running_) {
        const std::int64_t played = sound_->playedFrames();
        while (soundSpans_.size() >= 2 && soundSpans_[1].start <= played) soundSpans_.pop_front();
        if (const auto heard = heardPosition()) {
            const int a = activePlayerIndex_;
            const int c = loadedVideoIndices_[a];
            // The picture follows the sound only onto the next recording, and only when that one
            // sits in the other slot.
            if (heard->first != c && heard->first == c + 1 && loadedVideoIndices_[1 - a] == c + 1) {
                // The sound heard is the next recording's: the picture moves on too.
                joining_ = true;
                // joining_ tells loadVideo to switch slots without stopping the sound that already
                // runs on.
                playerDidFinishPlaying();
                joining_ = false;
            }
            if (heard->first == loadedVideoIndices_[activePlayerIndex_]) position_ = heard->second;
        }
        if (running_ && endFrame_ && played >= *endFrame_) playerDidFinishPlaying();
    }
    const int a = activePlayerIndex_;
    if (loadedVideoIndices_[a] >= 0) {
        auto& slot = slots_[a];
        if (auto picture = slot.source->takePicture(position_)) {
            pictureDue_ = false;
            slot.pendingTarget.reset();
            // A picture with the same time as the one shown is skipped, once, after stopSound's
            // reseek.
            const bool same = slot.quietSamePicture && !slot.lastFrame.isNull() && picture->time == slot.lastFrameTime;
            slot.quietSamePicture = false;
            if (!same) {
                slot.lastFrame = std::move(picture->image);
                slot.lastFrameTime = picture->time;
                if (view_) view_->setFrame(slot.lastFrame);
            }
        } else if (pictureDue_) {
            const auto st = slot.source->status();
            // A picture that will never come (failure, no video, pictures all out) ends the wait
            // so the timer can stop.
            if (st.failed || (st.opened && !st.hasVideo) || st.picturesDrained) pictureDue_ = false;
        }
    }
    for (int s = 0; s < 2; ++s) {
        auto& slot = slots_[s];
        if (slot.reportedFailure || loadedVideoIndices_[s] < 0) continue;
        if (const auto st = slot.source->status(); st.failed) {
            slot.reportedFailure = true;
            spdlog::warn("[Player] Cannot play video {}: {}", slot.source->path().string(), st.error);
        }
    }
    // The next recording is opened only once the picture being waited for is in.
    if (preloadAfterPicture_ && !pictureDue_) {
        const std::size_t n = *preloadAfterPicture_;
        preloadAfterPicture_.reset();
        const int other = 1 - activePlayerIndex_;
        if (loadedVideoIndices_[other] != static_cast<int>(n)) loadVideo(n, other);
    }
    updateTicking();
}

void VideoQueuePlayerViewController::updateTicking() {
    // The timer runs only while there is a clock to follow, a picture to wait for or a preload to
    // start.
    const bool needed = running_ || pictureDue_ || preloadAfterPicture_.has_value();
    if (needed && !ticker_->isActive())
        ticker_->start();
    else if (!needed && ticker_->isActive())
        ticker_->stop();
}

}  // namespace pm
