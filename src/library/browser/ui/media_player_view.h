#pragma once
// Plays one video of the library over the "My videos" grid. It spins until
// the video is ready and shows it one second later, with play/pause, a
// position slider and the time; when the video cannot be played it shows an
// error panel instead. The address is the record's raw address, else the
// short-lived download address the backend hands out for the video; it is
// opened only over https, or http to this computer's loopback interface,
// never as a local file, a pipe or another scheme.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/errors.h"
#include "library/local_service.h"
#include "library/media_list.h"
#include "platform/clock.h"
#include "platform/http/http_client.h"

class QLabel;
class QPushButton;
class QSlider;

namespace pm {

class RequestAccount;

class ActivityIndicator;

// The video player view: shows and plays one network address, paused until
// play() (no autoplay), and reports readiness, time and failures.
class VideoPlayerSurface : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void load(const std::string& url) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual bool isPlaying() const = 0;
    virtual void seek(double seconds) = 0;
    virtual double currentTime() const = 0;
    // The length of the video (its current time while unknown).
    virtual double endTime() const = 0;
    virtual void stop() = 0;

    std::function<void()> itemReady;
    std::function<void(PlaybackFailure)> didFail;
    std::function<void(double)> timeUpdate;
    std::function<void()> aboutToBegin;
};

// The backend's reply to the download-address request.
struct PelmarotVideoDownloadResult {
    std::string url;
    static std::optional<PelmarotVideoDownloadResult> decode(const std::vector<std::uint8_t>& body);
};

class MediaPlayerView : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, showing, error };
    using DownloadURLSuccess = std::function<void(const std::string& url)>;
    using DownloadURLFailure = std::function<void(const PelmarotError& error)>;

    struct Environment {
        std::function<bool()> networkReachable;  // default: reachable
        // GET ".../videos/<id>/download_url" (default: the backend, for
        // `account`, no alert).
        std::function<void(const std::string& videoId, DownloadURLSuccess, DownloadURLFailure)> fetchDownloadURL;
        // The account whose videos play: the backend's requests carry its
        // device token and go through its HTTP session (required unless
        // fetchDownloadURL is given).
        RequestAccount* account = nullptr;
        // The backend's service when it runs on this computer: why it did not
        // answer, in the user's words (its playbackTrouble; none: the
        // failure's own description). It outlives the player.
        const LocalService* localService = nullptr;
        std::function<VideoPlayerSurface*(QWidget* parent)> makeSurface;  // default: the playback stack
        // Who holds the port of a loopback address when it is another
        // account's program, not the user's own server (default: the
        // kernel's socket tables).
        std::function<std::optional<http::ForeignListener>(const std::string& url)> foreignListener;
        TimerFactory* timers = nullptr;  // required
    };

    explicit MediaPlayerView(QWidget* parent = nullptr);
    explicit MediaPlayerView(Environment env, QWidget* parent = nullptr);
    ~MediaPlayerView() override;

    // Whether an address may be played: https, or http on the loopback interface.
    static bool isPlayableAddress(const std::string& url);

    void present(std::shared_ptr<DisplayableMedia> media);
    // Stops playback (the browser calls it when it removes the player).
    void stop();
    // Called when the player goes away (the browser returns to the grid).
    std::function<void()> completion;

    State state() const { return state_; }
    QString errorTitle() const;
    QString errorDescription() const;
    QString timeLabel() const;
    bool didReachEnd() const { return didReachEnd_; }
    VideoPlayerSurface* videoPlayer() const { return videoPlayer_; }
    QWidget* playerControls() const { return playerControls_; }
    QPushButton* playButton() const { return playButton_; }
    ActivityIndicator* initialPlayerLoader() const { return loader_; }
    QWidget* errorView() const { return errorView_; }

    void showLoading();
    void play();
    void play(const std::string& urlString);
    void showError(const QString& title, const QString& description);
    void revealPlayer();
    void updateTimeLabel();
    void playbackDidFail(PlaybackFailure failure);
    void startShowDelay();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void wireSurface();
    void togglePlay();
    QString playbackTitle() const;

    Environment env_;
    std::unique_ptr<Timer> showVideoDelay_;
    std::shared_ptr<DisplayableMedia> media_;
    bool didReachEnd_ = false;
    State state_ = State::loading;
    VideoPlayerSurface* videoPlayer_ = nullptr;
    QWidget* playerControls_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QSlider* position_ = nullptr;
    QLabel* duration_ = nullptr;
    QWidget* errorView_ = nullptr;
    QLabel* errorTitle_ = nullptr;
    QLabel* errorDescription_ = nullptr;
    ActivityIndicator* loader_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pm
