// The studio's one-time prompt to connect the sharing account: it appears,
// half a second after the studio does, only while that account is not
// connected and only if it never showed before. The backend's destination
// always counts as connected, so the application's studio never shows it.
#include <gtest/gtest.h>

#include <QApplication>

#include "editor/studio/studio_view_controller.h"
#include "model/fake_clip_exports.h"
#include "platform/defaults.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"
#include "uikit/test_window_stack.h"

using namespace pm;
using namespace pm::test;

namespace {

class StillPlayer final : public QueuePlayer {
public:
    QWidget* view() override { return view_.get(); }
    bool isPlaying() const override { return playing; }
    void setIsPlaying(bool p) override { playing = p; }
    void setDelegate(VideoPlayerDelegate*) override {}
    void pauseActivePlayer() override { ++pauses; }
    const std::vector<VideoClipPtr>& videoClips() const override { return clips_; }
    void unloadVideos() override {}
    void loadNewVideos(const std::vector<VideoClipPtr>& clips) override { clips_ = clips; }
    std::optional<double> currentPlayerTime() const override { return std::nullopt; }
    void play() override { playing = true; }
    void forward(double) override {}
    void backward(double) override {}
    void seekInternal(std::size_t, double) override {}
    std::optional<QImage> currentFrameImage() const override { return std::nullopt; }

    bool playing = true;
    int pauses = 0;

private:
    std::unique_ptr<QWidget> view_ = std::make_unique<QWidget>();
    std::vector<VideoClipPtr> clips_;
};

struct PromptHarness {
    std::vector<QString> questions;
    int answer = kAlertSecondButtonReturn;
    int preferencePanes = 0;
    std::optional<int> accountState;  // none: the service is not given
    std::shared_ptr<StillPlayer> player = std::make_shared<StillPlayer>();
    std::unique_ptr<StudioViewController> studio;

    explicit PromptHarness(UserDefaults& defaults) {
        StudioServices s;
        s.windows = &test::windowStack();
        s.defaults = &defaults;
        s.exports = std::make_shared<test::FakeClipExports>();
        s.ask = [this](const QString& title, const QString& text, const QString& first, const QString& second) {
            questions.push_back(title + ": " + text + " [" + first + "|" + second + "]");
            return answer;
        };
        s.shareAccountState = [this] { return accountState.value_or(2); };
        s.showAccountIntegrationPreferences = [this] { ++preferencePanes; };
        studio = std::make_unique<StudioViewController>(std::vector<VideoClipPtr>{}, player, s);
        studio->resize(1000, 700);
    }
    // Shows the studio and waits past the prompt's delay.
    void appear() {
        studio->show();
        runMainLoopFor(std::chrono::milliseconds(int(StudioViewController::kSharePromptDelay * 1000) + 400));
    }
    void disappear() { studio->hide(); }
};

QString prompt() {
    return localized("ShareConfigureTitle") + ": " + localized("ShareConfigureMessage") + " [" +
           localized("ShareConfigureAction") + "|" + localized("CloseAction") + "]";
}

std::optional<bool> promptShownSetting(const UserDefaults& defaults) {
    return Util::optionalBool(defaults, PreferenceKey::sharePromptShown);
}

}  // namespace

TEST(StudioSharePrompt, ShowsOnceAndOnlyWhileTheSharingAccountIsNotConnected) {
    struct Case {
        const char* name;
        std::optional<int> state;
        bool shows;
    };
    const Case cases[] = {
        {"signed in", 2, false},
        {"service not given (signed in)", std::nullopt, false},
        {"sign-in under way", 1, true},
        {"signed out", 0, true},
    };
    for (const auto& c : cases) {
        UserDefaults defaults(makeTempDir("defaults") / "defaults.json");
        PromptHarness h(defaults);
        h.accountState = c.state;
        h.studio->show();
        runMainLoopFor(std::chrono::milliseconds(200));
        EXPECT_TRUE(h.questions.empty()) << c.name << ": not before half a second";
        if (!c.shows) {
            runMainLoopFor(std::chrono::milliseconds(700));
            EXPECT_TRUE(h.questions.empty()) << c.name;
            EXPECT_FALSE(promptShownSetting(defaults)) << c.name << ": the setting stays as it was";
            continue;
        }
        // The half second's timer comes late on a loaded machine: wait for it.
        ASSERT_TRUE(runMainLoopUntil([&] { return !h.questions.empty(); }, std::chrono::seconds(10))) << c.name;
        ASSERT_EQ(h.questions, std::vector<QString>{prompt()}) << c.name;
        EXPECT_EQ(promptShownSetting(defaults), true) << c.name;
        EXPECT_FALSE(h.player->playing) << "the player pauses for the question";
        EXPECT_EQ(h.preferencePanes, 0) << "the second button opens nothing";
        // Never again, however often the studio appears.
        h.disappear();
        h.appear();
        EXPECT_EQ(h.questions.size(), 1u) << c.name;
    }
}

TEST(StudioSharePrompt, TheFirstButtonOpensTheAccountPane) {
    UserDefaults defaults(makeTempDir("defaults") / "defaults.json");
    PromptHarness h(defaults);
    h.accountState = 0;
    h.answer = kAlertFirstButtonReturn;
    h.appear();
    ASSERT_EQ(h.questions.size(), 1u);
    EXPECT_EQ(h.preferencePanes, 1);

    // Shown before (by this or an earlier run): no prompt.
    PromptHarness again(defaults);
    again.accountState = 0;
    again.appear();
    EXPECT_TRUE(again.questions.empty());
}

// Two studios handed two settings files each remember the prompt in their
// own: the one whose settings say it was shown stays quiet, the other asks
// and notes it there only.
TEST(StudioSharePrompt, TwoStudiosKeepToTheSettingsTheyAreHanded) {
    UserDefaults shownBefore(makeTempDir("defaults") / "defaults.json");
    UserDefaults fresh(makeTempDir("defaults") / "defaults.json");
    shownBefore.set(PreferenceKey::sharePromptShown, true);
    PromptHarness quiet(shownBefore);
    PromptHarness asking(fresh);
    quiet.accountState = 0;
    asking.accountState = 0;
    asking.appear();
    quiet.appear();
    ASSERT_TRUE(runMainLoopUntil([&] { return !asking.questions.empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(quiet.questions.empty());
    EXPECT_EQ(promptShownSetting(fresh), true);
    EXPECT_EQ(shownBefore.keys(), std::vector<std::string>{PreferenceKey::sharePromptShown});
}

// A studio without the export queue's enqueue stops where it is made, not
// when the user first presses Save.
TEST(StudioServicesDeathTest, AStudioWithoutAnExportQueueStopsWhereItIsMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StudioViewController studio(std::vector<VideoClipPtr>{}, std::make_shared<StillPlayer>(), StudioServices{});
        },
        "made without an export queue");
}
