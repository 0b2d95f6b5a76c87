// The player of one library video: where it takes the address from, which
// addresses it opens at all, and its three states (loading, showing, error).
#include <gtest/gtest.h>

#include <QPushButton>

#include "library/browser/ui/media_player_view.h"
#include "library/fake_local_service.h"
#include "platform/net/socket_owner.h"
#include "share/sheet/share_view_model.h"
#include "support/formats.h"
#include "support/manual_timers.h"
#include "uikit/small_controls.h"

namespace pm {
namespace {

// The video player view, driven by the test.
class FakeSurface final : public VideoPlayerSurface {
public:
    using VideoPlayerSurface::VideoPlayerSurface;
    std::vector<std::string> loads;
    std::vector<double> seeks;
    bool playing = false;
    double now = 0, end = 0;
    void load(const std::string& url) override { loads.push_back(url); }
    void play() override {
        if (aboutToBegin) aboutToBegin();
        playing = true;
    }
    void pause() override { playing = false; }
    bool isPlaying() const override { return playing; }
    void seek(double s) override {
        seeks.push_back(s);
        now = s;
    }
    double currentTime() const override { return now; }
    double endTime() const override { return end; }
    void stop() override { playing = false; }
    void tell(double t) {
        now = t;
        if (timeUpdate) timeUpdate(t);
    }
};

class Media final : public DisplayableMedia {
public:
    std::string id;
    std::optional<std::string> raw;
    bool dropbox = false;
    ExportIdentifier exportID() const override { return {}; }
    std::string name() const override { return "Clip"; }
    std::string videoId() const override { return id; }
    std::optional<double> duration() const override { return 83; }
    std::optional<std::string> sharedBy() const override { return std::nullopt; }
    std::optional<std::string> localPath() const override { return std::string("/videos/Clip.mp4"); }
    bool keptAtBackend() const override { return !dropbox; }
    std::optional<std::string> shareLink() const override { return std::nullopt; }
    std::optional<std::string> rawUrl() const override { return raw; }
    std::string createdDate() const override { return ""; }
    std::string thumbnailPath() const override { return ""; }
    std::shared_ptr<ExportItem> exporting() const override { return nullptr; }
    void setExporting(std::shared_ptr<ExportItem>) override {}
};

struct MediaPlayerViewTest : ::testing::Test {
    test::SteppedTimers timers;
    bool reachable = true;
    test::FakeLocalService service;  // the service on this computer
    std::vector<std::string> requests;
    MediaPlayerView::DownloadURLSuccess answer;
    MediaPlayerView::DownloadURLFailure refuse;
    FakeSurface* surface = nullptr;
    std::optional<http::ForeignListener> foreign;  // who holds a loopback port, when not the user
    std::unique_ptr<MediaPlayerView> player;

    void SetUp() override {
        MediaPlayerView::Environment env;
        env.networkReachable = [this] { return reachable; };
        env.fetchDownloadURL = [this](const std::string& id, MediaPlayerView::DownloadURLSuccess ok,
                                      MediaPlayerView::DownloadURLFailure fail) {
            requests.push_back(id);
            answer = std::move(ok);
            refuse = std::move(fail);
        };
        env.makeSurface = [this](QWidget* parent) {
            surface = new FakeSurface(parent);
            return surface;
        };
        env.localService = &service;
        env.foreignListener = [this](const std::string&) { return foreign; };
        env.timers = &timers;
        player = std::make_unique<MediaPlayerView>(env);
    }
    std::shared_ptr<Media> media(std::string id, std::optional<std::string> raw = std::nullopt, bool dropbox = false) {
        auto m = std::make_shared<Media>();
        m->id = std::move(id);
        m->raw = std::move(raw);
        m->dropbox = dropbox;
        return m;
    }
    QString playbackTitle() const { return QString::fromStdString(ProcessType::VideoPlayback().title()); }
};

// The backend's addresses are asked for the account whose videos play: a
// player or share sheet made without it stops the program where it is made,
// saying which role is missing, rather than asking for nobody.
TEST(LibraryRolesTest, MadeWithoutTheirAccountStopTheStart) {
    EXPECT_DEATH(MediaPlayerView(MediaPlayerView::Environment{}), "MediaPlayerView::Environment::account");
    // Nor does a player run its timers on the system's when none was handed.
    MediaPlayerView::Environment withoutTimers;
    withoutTimers.fetchDownloadURL = [](const std::string&, auto, auto) {};
    EXPECT_DEATH(MediaPlayerView{withoutTimers}, "player was made without its timers");
    EXPECT_DEATH(std::make_shared<ShareViewModel>(ShareMediaInfo{}, ShareSheetServices{}),
                 "ShareSheetServices::account");
}

TEST_F(MediaPlayerViewTest, TheAddressComesFromTheRecordOrTheBackend) {
    // A raw address plays at once, without a request.
    player->present(media("v1", "https://cdn.example/v1.mp4"));
    EXPECT_EQ(surface->loads, std::vector<std::string>{"https://cdn.example/v1.mp4"});
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(player->state(), MediaPlayerView::State::loading);

    // A Dropbox video without one: nothing is asked, the spinner stays.
    SetUp();
    player->present(media("v2", std::nullopt, true));
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(surface->loads.empty());
    EXPECT_EQ(player->state(), MediaPlayerView::State::loading);

    // Otherwise the backend's download address (for an empty identifier too).
    SetUp();
    player->present(media(""));
    ASSERT_EQ(requests, std::vector<std::string>{""});
    answer("https://storage.example/v.mp4?sig=1");
    EXPECT_EQ(surface->loads, std::vector<std::string>{"https://storage.example/v.mp4?sig=1"});

    // A refused request shows its error without an alert.
    SetUp();
    player->present(media("v3"));
    refuse(PelmarotError::httpError(500, "down"));
    EXPECT_EQ(player->state(), MediaPlayerView::State::error);
    EXPECT_EQ(player->errorTitle(), playbackTitle());
    EXPECT_EQ(player->errorDescription().toStdString(), PelmarotError::httpError(500, "down").description());
    EXPECT_TRUE(player->errorView()->isVisibleTo(player.get()));
    EXPECT_FALSE(player->initialPlayerLoader()->isVisibleTo(player.get()));
}

TEST_F(MediaPlayerViewTest, OnlyHttpsOrLoopbackHttpIsOpened) {
    struct Case {
        std::string url;
        bool plays;
    };
    const std::vector<Case> cases = {
        {"https://storage.example/v.mp4", true},
        {"http://127.0.0.1:8765/storage/v.mp4", true},
        {"http://[::1]:8765/v.mp4", true},
        {"http://storage.example/v.mp4", false},
        {"http://127.0.0.1@evil.example/v.mp4", false},
        {"file:///home/me/.ssh/id_rsa", false},
        {"/etc/passwd", false},
        {"pipe:0", false},
        {"concat:https://a.example/x|file:/etc/passwd", false},
        {"ftp://storage.example/v.mp4", false},
        {"rtmp://storage.example/live", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(MediaPlayerView::isPlayableAddress(c.url), c.plays);
        SetUp();
        player->present(media("v"));
        answer(c.url);
        if (c.plays) {
            EXPECT_EQ(surface->loads, std::vector<std::string>{c.url});
            EXPECT_EQ(player->state(), MediaPlayerView::State::loading);
        } else {
            EXPECT_TRUE(surface->loads.empty());
            EXPECT_EQ(player->state(), MediaPlayerView::State::error) << "never left spinning";
            EXPECT_EQ(player->errorDescription().toStdString(),
                      PelmarotError::playback(PlaybackFailure::other).description());
        }
    }
}

TEST_F(MediaPlayerViewTest, TheVideoShowsOneSecondAfterItIsReadyUnlessItFailsFirst) {
    player->present(media("v", "https://cdn.example/v.mp4"));
    surface->end = 83;
    surface->itemReady();
    timers.advance(0.99);
    EXPECT_EQ(player->state(), MediaPlayerView::State::loading);
    timers.advance(0.02);
    EXPECT_EQ(player->state(), MediaPlayerView::State::showing);
    EXPECT_TRUE(player->videoPlayer()->isVisibleTo(player.get()));
    EXPECT_TRUE(player->playerControls()->isVisibleTo(player.get()));
    // It plays as it shows: a double click asked for the video, not a still.
    EXPECT_TRUE(surface->playing);
    EXPECT_EQ(player->playButton()->text(), QStringLiteral("\u275A\u275A"));
    surface->tell(5);
    EXPECT_EQ(player->timeLabel(), QStringLiteral(" 0:05  /  1:23 "));

    // Watched to the end, play starts from the beginning.
    surface->tell(82.95);
    surface->playing = false;  // the end stops it
    EXPECT_TRUE(player->didReachEnd());
    player->playButton()->click();
    EXPECT_EQ(surface->seeks, std::vector<double>{0});
    EXPECT_TRUE(surface->playing);

    // A failure within the second: the error panel, and no reveal after it.
    SetUp();
    player->present(media("v", "https://cdn.example/v.mp4"));
    surface->itemReady();
    timers.advance(0.5);
    surface->didFail(PlaybackFailure::notFound);
    timers.advance(1.0);
    EXPECT_EQ(player->state(), MediaPlayerView::State::error);
    EXPECT_EQ(player->errorDescription().toStdString(),
              PelmarotError::playback(PlaybackFailure::notFound).description());
    EXPECT_FALSE(player->videoPlayer()->isVisibleTo(player.get()));
}

// A request that got no answer says what the service on this computer has,
// when it has something; an answer keeps its own words.
TEST_F(MediaPlayerViewTest, ARequestWithoutAnswerSaysWhatTheServiceOnThisComputerHas) {
    const std::string stopped = "The service on this computer stopped.";
    struct Case {
        const char* what;
        PelmarotError error;
        std::optional<std::string> trouble;
        std::string shown;
        int asked;
    };
    const std::vector<Case> cases{
        {"no answer, the service stopped", PelmarotError::noInternetConnection(), stopped, stopped, 1},
        {"no answer, the service runs (or is not on this computer)", PelmarotError::noInternetConnection(),
         std::nullopt, PelmarotError::noInternetConnection().description(), 1},
        {"an answer", PelmarotError::httpError(404, "gone"), stopped,
         PelmarotError::httpError(404, "gone").description(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        service.playbackWords = c.trouble;
        service.playbackAsked = 0;
        player->present(media("v"));
        refuse(c.error);
        EXPECT_EQ(player->state(), MediaPlayerView::State::error);
        EXPECT_EQ(player->errorTitle(), playbackTitle());
        EXPECT_EQ(player->errorDescription().toStdString(), c.shown);
        EXPECT_EQ(service.playbackAsked, c.asked);
    }
}

TEST_F(MediaPlayerViewTest, OfflineTheErrorShowsAtOnceAndNothingIsAsked) {
    reachable = false;
    player->present(media("v", "https://cdn.example/v.mp4"));
    EXPECT_EQ(player->state(), MediaPlayerView::State::error);
    EXPECT_EQ(player->errorTitle(), playbackTitle());
    EXPECT_EQ(player->errorDescription().toStdString(), PelmarotError::noInternetConnection().description());
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(surface->loads.empty());
}

// Loopback is every account's: a movie address on a port another account's
// program holds (the user's server down meanwhile) is not opened, and the
// user is told who holds it.
TEST_F(MediaPlayerViewTest, AMovieIsNotTakenFromAPortAnotherAccountHolds) {
    foreign = http::ForeignListener{8765, 65534};
    player->present(media("v", "http://127.0.0.1:8765/storage/v.mp4"));
    EXPECT_TRUE(surface->loads.empty());
    EXPECT_EQ(player->state(), MediaPlayerView::State::error);
    EXPECT_EQ(player->errorTitle(), playbackTitle());
    EXPECT_EQ(player->errorDescription().toStdString(),
              PelmarotError::portTaken(8765, net::accountName(65534)).description());
}

TEST_F(MediaPlayerViewTest, ALongVideoShowsHoursInItsTimeLabel) {
    surface->end = 3725;
    surface->now = 0;
    EXPECT_EQ(player->timeLabel(), QStringLiteral(" 0:00  /  1:02:05 "));
}

}  // namespace
}  // namespace pm
