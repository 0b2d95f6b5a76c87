// The player of one library video over the real playback stack, against a
// loopback server: a movie that is there is shown; a missing movie, bytes
// that are no movie, and a bad reply to the download-address request each
// leave the spinner for the error panel.
#include <gtest/gtest.h>

#include <httplib.h>

#include <QPushButton>

#include <fstream>
#include <thread>

#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "backend_client/shared_account.h"
#include "editor/media_fixture.h"
#include "library/browser/ui/media_player_view.h"
#include "platform/defaults.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm {
namespace {

// A record with an identifier but no raw address and no local path, kept at the backend, so the
// player has to ask the backend for each video's download address.
class SurfaceMedia final : public DisplayableMedia {
public:
    explicit SurfaceMedia(std::string id) : id_(std::move(id)) {}
    ExportIdentifier exportID() const override { return {}; }
    std::string name() const override { return "Clip"; }
    std::string videoId() const override { return id_; }
    std::optional<double> duration() const override { return 3; }
    std::optional<std::string> sharedBy() const override { return std::nullopt; }
    std::optional<std::string> localPath() const override { return std::nullopt; }
    bool keptAtBackend() const override { return true; }
    std::optional<std::string> shareLink() const override { return std::nullopt; }
    std::optional<std::string> rawUrl() const override { return std::nullopt; }
    std::string createdDate() const override { return ""; }
    std::string thumbnailPath() const override { return ""; }
    std::shared_ptr<ExportItem> exporting() const override { return nullptr; }
    void setExporting(std::shared_ptr<ExportItem>) override {}

private:
    std::string id_;
};

struct MovieServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string movie;

    MovieServer() {
        const auto file = test::makeTempDir("movie") / "clip.mp4";
        test::RecordingRecipe recipe;
        recipe.frames = 60;
        // The recording helper is expected to return a false value when it succeeds. The file is
        // read whole into movie, so the handler serves it from memory.
        EXPECT_FALSE(test::writeRecording(file, recipe));
        std::ifstream in(file, std::ios::binary);
        movie.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        server.Get("/files/clip.mp4",
                   [this](const httplib::Request&, httplib::Response& res) { res.set_content(movie, "video/mp4"); });
        server.Get("/files/noise.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "video/mp4");
        });
        // The backend's download addresses, one per video.
        server.Get(R"(/v1/videos/([^/]+)/download_url)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.matches[1];
            // The base address uses the port that bind_to_any_port sets; requests arrive only
            // after listening starts, which is after that assignment.
            const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/files/";
            if (id == "there") res.set_content(R"({"url":")" + base + R"(clip.mp4"})", "application/json");
            if (id == "gone") res.set_content(R"({"url":")" + base + R"(missing.mp4"})", "application/json");
            if (id == "noise") res.set_content(R"({"url":")" + base + R"(noise.mp4"})", "application/json");
            if (id == "garbled") res.set_content(R"({"address":"elsewhere"})", "application/json");
            if (id == "local") res.set_content(R"({"url":"file:///etc/hostname"})", "application/json");
        });
        // Binding to any free loopback port before listening lets the port be known here. The loop
        // below waits until the server runs, so the player's first request is not sent too early.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set only once the port is known, so the backend requests made for the test account go to
        // this server.
        test::sharedSettings().set(BackendSettings::kBackendURL, "http://127.0.0.1:" + std::to_string(port));
    }
    // stop has to come first: listen_after_bind keeps the thread busy until the server stops, so
    // joining first would never return.
    ~MovieServer() {
        server.stop();
        thread.join();
    }
};

TEST(MovieSurface, APlayerShowsWhatIsThereAndAnErrorForEverythingElse) {
    MovieServer server;
    // The account whose videos play (nobody signed in: no token is sent).
    test::TestAccountSession account;
    // Only the account and the system timers are filled in; every other field of the Environment
    // is left as it was constructed.
    MediaPlayerView::Environment environment;
    environment.account = &account.session();
    environment.timers = &systemTimers();
    struct Case {
        std::string videoId;
        MediaPlayerView::State state;
        std::string description;  // of the error
    };
    const std::vector<Case> cases = {
        {"there", MediaPlayerView::State::showing, ""},
        {"gone", MediaPlayerView::State::error, PelmarotError::playback(PlaybackFailure::notFound).description()},
        {"noise", MediaPlayerView::State::error, PelmarotError::playback(PlaybackFailure::other).description()},
        {"garbled", MediaPlayerView::State::error, kUndecodableReplyMessage},
        {"local", MediaPlayerView::State::error, PelmarotError::playback(PlaybackFailure::other).description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videoId);
        // A new player for each case, so nothing from an earlier video carries over; each one is
        // stopped at the end of its pass through the loop.
        MediaPlayerView player(environment);
        player.resize(640, 400);
        player.present(std::make_shared<SurfaceMedia>(c.videoId));
        // The fetch, the download and the decoding all finish asynchronously, so the main loop
        // runs for up to 60 s until the player leaves loading.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return player.state() != MediaPlayerView::State::loading; },
                                           std::chrono::seconds(60)));
        EXPECT_EQ(player.state(), c.state);
        if (c.state == MediaPlayerView::State::error) {
            EXPECT_EQ(player.errorTitle().toStdString(), ProcessType::VideoPlayback().title());
            // The description only has to contain the expected text, so added detail still passes;
            // on failure the whole text is printed.
            EXPECT_NE(player.errorDescription().toStdString().find(c.description), std::string::npos)
                << player.errorDescription().toStdString();
        } else {
            // The 60-frame recording is expected to last about 2 s, within 0.2 s, which is also
            // why the time label should end in " 0:02 ".
            EXPECT_NEAR(player.videoPlayer()->endTime(), 2.0, 0.2);
            // It plays as it shows, without a press of its play button.
            ASSERT_TRUE(test::runMainLoopUntil([&] { return player.videoPlayer()->currentTime() > 0.3; },
                                               std::chrono::seconds(30)));
            EXPECT_TRUE(player.timeLabel().endsWith(QStringLiteral(" 0:02 ")));
            // Played to its end, it stops there: its time is the movie's
            // length, not where the sound's clock ran on to.
            ASSERT_TRUE(
                test::runMainLoopUntil([&] { return !player.videoPlayer()->isPlaying(); }, std::chrono::seconds(30)));
            // This is exact equality: once playback has stopped at the end, the current time must
            // equal the movie's end time.
            EXPECT_EQ(player.videoPlayer()->currentTime(), player.videoPlayer()->endTime());
        }
        player.stop();
    }
}

}  // namespace
}  // namespace pm
