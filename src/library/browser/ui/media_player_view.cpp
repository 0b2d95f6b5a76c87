/*
 * Plays one library video inside the browser. The constructor fills defaults into env_, builds the
 * surface, controls, spinner and error panel, wires the surface's callbacks and starts in the
 * loading state. present() leads to play(), which takes the raw address or asks the backend for a
 * download address; play(url) checks the address before loading it. The surface's itemReady starts
 * a one-second delay before revealPlayer(), while every failure ends in showError(), whose error
 * state stops any later reveal. The shared alive_ flag lets asynchronous callbacks tell whether
 * the view still exists.
 */
#include "library/browser/ui/media_player_view.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "backend_client/requests.h"
#include "library/browser/ui/media_browser_strings.h"
#include "library/browser/ui/movie_surface.h"
#include "platform/dispatch.h"
#include "support/formats.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"

namespace pm {

namespace {
// Seconds, handed to the timer in startShowDelay.
constexpr double kShowVideoDelay = 1.0;
// Seconds from the end within which a time update counts as having reached the end.
constexpr double kEndTolerance = 0.1;
}  // namespace

// Any body that is not a JSON object with a string "url" gives nullopt.
std::optional<PelmarotVideoDownloadResult> PelmarotVideoDownloadResult::decode(const std::vector<std::uint8_t>& body) {
    auto object = parseJSONObject(body);
    if (!object) return std::nullopt;
    auto url = requiredString(*object, "url");
    if (!url) return std::nullopt;
    return PelmarotVideoDownloadResult{*url};
}

namespace {

void fetchFromBackend(RequestAccount& account, const std::string& videoId, MediaPlayerView::DownloadURLSuccess success,
                      MediaPlayerView::DownloadURLFailure failure) {
    http::Request request;
    request.url = videoDownloadURL(account.settings(), videoId);
    request.headers = authorizationHeaders(account);
    // The account is captured by reference, so it must outlive the request.
    account.httpSession().send(std::move(request), [&account, success, failure](const http::Response& response) {
        afValidateReply<PelmarotVideoDownloadResult>(
            account, ProcessType::VideoPlayback(), false, response,
            [success](const PelmarotVideoDownloadResult& result) { success(result.url); },
            [failure](const ProcessType&, const PelmarotError& error) { failure(error); });
    });
}

}  // namespace

bool MediaPlayerView::isPlayableAddress(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return url.size() > 8 && http::isPermittedURL(url);
    if (url.rfind("http://", 0) == 0) return http::isLoopbackURL(url) && http::isPermittedURL(url);
    return false;
}

MediaPlayerView::MediaPlayerView(QWidget* parent) : MediaPlayerView(Environment{}, parent) {}

MediaPlayerView::MediaPlayerView(Environment env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
    addMediaBrowserStrings();
    setObjectName(QStringLiteral("MediaPlayerView"));
    // Each missing hook of env_ gets its default here, so later code calls them without checking.
    if (!env_.networkReachable) env_.networkReachable = [] { return true; };
    if (!env_.fetchDownloadURL) {
        RequestAccount* account = env_.account;
        // The account is needed only when no fetchDownloadURL was given.
        if (!account)
            fatalError(
                "The player was made without the account whose videos it plays: "
                "MediaPlayerView::Environment::account");
        env_.fetchDownloadURL = [account](const std::string& videoId, DownloadURLSuccess success,
                                          DownloadURLFailure failure) {
            fetchFromBackend(*account, videoId, std::move(success), std::move(failure));
        };
    }
    if (!env_.makeSurface)
        env_.makeSurface = [](QWidget* parent) -> VideoPlayerSurface* { return new MovieSurface(parent); };
    if (!env_.foreignListener) env_.foreignListener = http::foreignListener;
    if (!env_.timers) fatalError("The player was made without its timers");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    videoPlayer_ = env_.makeSurface(this);
    layout->addWidget(videoPlayer_, 1);

    playerControls_ = new QWidget(this);
    playerControls_->setObjectName(QStringLiteral("playerControls"));
    auto* controls = new QHBoxLayout(playerControls_);
    controls->setContentsMargins(16, 8, 16, 12);
    playButton_ = new QPushButton(QStringLiteral("\u25B6"), playerControls_);
    playButton_->setObjectName(QStringLiteral("play"));
    playButton_->setFixedWidth(40);
    position_ = new QSlider(Qt::Horizontal, playerControls_);
    position_->setObjectName(QStringLiteral("position"));
    // The slider counts per mille of the video's length.
    position_->setRange(0, 1000);
    duration_ = new QLabel(playerControls_);
    duration_->setObjectName(QStringLiteral("duration"));
    controls->addWidget(playButton_);
    controls->addWidget(position_, 1);
    controls->addWidget(duration_);
    layout->addWidget(playerControls_);

    loader_ = new ActivityIndicator(this);
    loader_->setObjectName(QStringLiteral("initialPlayerLoader"));
    layout->addWidget(loader_, 0, Qt::AlignCenter);

    errorView_ = new QWidget(this);
    errorView_->setObjectName(QStringLiteral("errorView"));
    auto* errorLayout = new QVBoxLayout(errorView_);
    errorTitle_ = new QLabel(errorView_);
    errorTitle_->setObjectName(QStringLiteral("errorTitle"));
    errorTitle_->setAlignment(Qt::AlignCenter);
    errorTitle_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    errorDescription_ = new QLabel(errorView_);
    errorDescription_->setObjectName(QStringLiteral("errorDescription"));
    errorDescription_->setAlignment(Qt::AlignCenter);
    errorDescription_->setWordWrap(true);
    errorLayout->addStretch(1);
    errorLayout->addWidget(errorTitle_);
    errorLayout->addWidget(errorDescription_);
    errorLayout->addStretch(1);
    layout->addWidget(errorView_, 1);

    connect(playButton_, &QPushButton::clicked, this, [this] { togglePlay(); });
    connect(position_, &QSlider::sliderReleased, this, [this] {
        const double end = videoPlayer_->endTime();
        // Example: a 60-second video released at 250 seeks to 15 s; an unknown or zero length does
        // not seek.
        if (end > 0) videoPlayer_->seek(end * position_->value() / 1000.0);
    });
    wireSurface();
    showLoading();
}

MediaPlayerView::~MediaPlayerView() {
    *alive_ = false;
    showVideoDelay_.reset();
}

void MediaPlayerView::wireSurface() {
    videoPlayer_->timeUpdate = [this](double t) {
        // Example: with an end of 30.0 s, a time of 29.95 s sets didReachEnd_, and 29.8 s clears
        // it.
        didReachEnd_ = videoPlayer_->endTime() - t < kEndTolerance;
        updateTimeLabel();
        // The slider is not moved while the user drags it, so the drag is not fought.
        if (!position_->isSliderDown()) {
            const double end = videoPlayer_->endTime();
            position_->setValue(end > 0 ? static_cast<int>(1000 * t / end) : 0);
        }
        playButton_->setText(videoPlayer_->isPlaying() ? QStringLiteral("\u275A\u275A") : QStringLiteral("\u25B6"));
    };
    videoPlayer_->aboutToBegin = [this] {
        // A video watched to its end starts again from the beginning.
        if (didReachEnd_) videoPlayer_->seek(0);
    };
    videoPlayer_->itemReady = [this] { startShowDelay(); };
    videoPlayer_->didFail = [this](PlaybackFailure failure) { playbackDidFail(failure); };
}

void MediaPlayerView::togglePlay() {
    if (videoPlayer_->isPlaying()) {
        videoPlayer_->pause();
    } else {
        videoPlayer_->play();
    }
    playButton_->setText(videoPlayer_->isPlaying() ? QStringLiteral("\u275A\u275A") : QStringLiteral("\u25B6"));
}

QString MediaPlayerView::playbackTitle() const { return QString::fromStdString(ProcessType::VideoPlayback().title()); }

void MediaPlayerView::present(std::shared_ptr<DisplayableMedia> media) {
    media_ = std::move(media);
    play();
}

void MediaPlayerView::stop() {
    showVideoDelay_.reset();
    videoPlayer_->stop();
}

void MediaPlayerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    // completion is taken and cleared before it runs, so it runs at most once even if it causes
    // another hide. Spontaneous hides, such as minimising, leave it in place.
    if (auto done = std::move(completion)) {
        completion = nullptr;
        done();
    }
}

void MediaPlayerView::showLoading() {
    state_ = State::loading;
    videoPlayer_->setVisible(false);
    playerControls_->setVisible(false);
    loader_->setVisible(true);
    loader_->startAnimation();
    errorView_->setVisible(false);
}

void MediaPlayerView::play() {
    // Reachability is checked first, so an unreachable network shows its error even before there
    // is a video.
    if (!env_.networkReachable()) {
        showError(playbackTitle(), QString::fromStdString(PelmarotError::noInternetConnection().description()));
        return;
    }
    if (!media_) return;
    // A non-empty raw address is played directly, without asking the backend.
    if (auto raw = media_->rawUrl(); raw && !raw->empty()) {
        play(*raw);
        return;
    }
    // A video kept elsewhere than the backend's storage without a raw
    // address is not played here.
    if (!media_->keptAtBackend()) return;
    std::weak_ptr<bool> alive = alive_;
    env_.fetchDownloadURL(
        media_->videoId(),
        [this, alive](const std::string& url) {
            // Only the existence of the view is tested here.
            if (alive.lock()) play(url);
        },
        [this, alive](const PelmarotError& error) {
            if (!alive.lock()) return;
            std::string description = error.description();
            // No answer from a backend on this computer: the network is not
            // what is missing.
            if (error.kind() == PelmarotError::Kind::noInternetConnection && env_.localService)
                if (auto trouble = env_.localService->playbackTrouble()) description = std::move(*trouble);
            showError(playbackTitle(), QString::fromStdString(description));
        });
}

void MediaPlayerView::play(const std::string& urlString) {
    // Only a network address of the backend's kind is opened: never a local
    // file, a pipe or another scheme a reply might name.
    if (!isPlayableAddress(urlString)) {
        spdlog::warn("[Player] refused to play an address that is neither https nor http on this computer");
        playbackDidFail(PlaybackFailure::other);
        return;
    }
    // Loopback is every account's: a movie is taken only from a port the
    // user's own server holds, as every request of the program is sent.
    if (const auto holder = env_.foreignListener(urlString)) {
        spdlog::warn("[Player] refused to play: {}", http::foreignListenerError(*holder));
        showError(playbackTitle(), QString::fromStdString(PelmarotError::portTaken(*holder).description()));
        return;
    }
    videoPlayer_->load(urlString);
}

void MediaPlayerView::startShowDelay() {
    std::weak_ptr<bool> alive = alive_;
    // Assigning a new timer drops any earlier pending delay. The reveal runs on the main queue.
    showVideoDelay_ = env_.timers->oneShot(mainQueue(), kShowVideoDelay, [this, alive] {
        if (alive.lock()) revealPlayer();
    });
}

void MediaPlayerView::revealPlayer() {
    // An error that arrived during the delay keeps the error panel up.
    if (state_ == State::error) return;
    state_ = State::showing;
    videoPlayer_->setVisible(true);
    playerControls_->setVisible(true);
    loader_->setVisible(false);
    loader_->stopAnimation();
    errorView_->setVisible(false);
    // A double click asked to play the video: it plays once it shows.
    if (!videoPlayer_->isPlaying()) videoPlayer_->play();
    playButton_->setText(videoPlayer_->isPlaying() ? QStringLiteral("\u275A\u275A") : QStringLiteral("\u25B6"));
    updateTimeLabel();
}

void MediaPlayerView::updateTimeLabel() { duration_->setText(timeLabel()); }

QString MediaPlayerView::timeLabel() const {
    return QString::fromStdString(durationText(videoPlayer_->currentTime()) + " / " +
                                  durationText(videoPlayer_->endTime()));
}

void MediaPlayerView::playbackDidFail(PlaybackFailure failure) {
    showVideoDelay_.reset();
    // The delay is dropped first, so a failure during it never reveals the player.
    showError(playbackTitle(), QString::fromStdString(PelmarotError::playback(failure).description()));
}

void MediaPlayerView::showError(const QString& title, const QString& description) {
    state_ = State::error;
    // Every error path ends here, which also cancels a pending reveal, hides the spinner and stops
    // its animation.
    showVideoDelay_.reset();
    errorView_->setVisible(true);
    videoPlayer_->setVisible(false);
    playerControls_->setVisible(false);
    loader_->setVisible(false);
    loader_->stopAnimation();
    errorTitle_->setText(title);
    errorDescription_->setText(description);
}

QString MediaPlayerView::errorTitle() const { return errorTitle_->text(); }
QString MediaPlayerView::errorDescription() const { return errorDescription_->text(); }

}  // namespace pm
