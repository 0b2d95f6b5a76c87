// The tips store and the tips view model: which tips show, in which order,
// and what moving past one remembers.
#include <gtest/gtest.h>

#include "app/app_settings.h"
#include "app/tips/tips.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/util.h"

namespace pm {
namespace {

using Ids = std::vector<std::string>;

// Three tips in the order A, B, C. Only B has an icon, so the decode test can check that a present
// icon is kept and a missing one decodes to an empty optional.
const char* kThreeTips = R"([
  {"id": "A", "description": "Alpha tip", "linkPhrase": "Alpha", "link": "https://127.0.0.1/a"},
  {"id": "B", "description": "Beta tip", "linkPhrase": "Beta", "link": "app://web-app", "icon": "TipWebIcon"},
  {"id": "C", "description": "Gamma tip", "linkPhrase": "Gamma", "link": "app://preference-contactus"}
])";

// Reduces tips to their ids in order, so order and membership can be compared in one expectation.
Ids idsOf(const std::vector<Tip>& tips) {
    Ids ids;
    for (const auto& t : tips) ids.push_back(t.id);
    return ids;
}

// Reads the shown-tips list from the defaults, with an empty list when the key is absent.
Ids shownIn(const UserDefaults& defaults) { return Util::stringArray(defaults, PreferenceKey::showntips, {}); }

class TipsTest : public ::testing::Test {
protected:
    Ids shown() const { return shownIn(settings.defaults); }

    // gtest builds a new fixture for each test, so each test starts from its own settings object.
    test::AppSettings settings;
};

// Records what the view model asks of the view. showTips logs "show <count> <page>" and sets
// height to 105, the visible band. setTipsHeight and setChangeButton store their arguments, so a
// height of 0 reads as collapsed, and tag and on read as the change button's page and toggle.
struct FakeArea : TipsViewModelToViewController {
    std::vector<std::string> calls;
    // -1 here and in tag means the view model has not set the value yet.
    int height = -1;
    int tag = -1;
    bool on = false;
    void showTips(const std::vector<Tip>& tips, std::size_t page) override {
        calls.push_back("show " + std::to_string(tips.size()) + " " + std::to_string(page));
        height = 105;
    }
    void setTipsHeight(int h) override { height = h; }
    void setChangeButton(int t, bool o) override {
        tag = t;
        on = o;
    }
    void navigateForward() override { calls.push_back("forward"); }
};

TEST_F(TipsTest, DecodingAndBadFiles) {
    auto tips = decodeTips(kThreeTips);
    ASSERT_EQ(tips.size(), 3u);
    EXPECT_EQ(tips[1].icon, std::optional<std::string>("TipWebIcon"));
    EXPECT_FALSE(tips[0].icon);

    CachedTips store(settings.defaults);
    // A good list is loaded first, so each bad load below can be seen to leave it untouched.
    store.load(std::string(kThreeTips));
    // A missing key, a wrong type or no file leaves the loaded list alone.
    for (auto bad : {std::optional<std::string>(R"([{"id": "X", "description": "d", "link": "l"}])"),
                     std::optional<std::string>(R"([{"id": 1, "description": "d", "linkPhrase": "p", "link": "l"}])"),
                     std::optional<std::string>("not json"), std::optional<std::string>()}) {
        // The four inputs are a tip without linkPhrase, a numeric id, unparseable text and an
        // empty optional standing for no file.
        store.load(bad);
        EXPECT_EQ(idsOf(store.tips), (Ids{"A", "B", "C"}));
    }
}

TEST_F(TipsTest, BundledTipsDecode) {
    CachedTips store(settings.defaults);
    // With no argument, load reads the tips the program ships.
    store.load();
    EXPECT_FALSE(store.tips.empty());
}

// B is pre-marked as shown, so loading drops it. markShown appends without removing duplicates and
// leaves the loaded tips as they are.
TEST_F(TipsTest, ShownTipsDropAndMarkingAppends) {
    Util::set(settings.defaults, DefaultsValue(Ids{"B"}), PreferenceKey::showntips);
    CachedTips store(settings.defaults);
    store.load(std::string(kThreeTips));
    EXPECT_EQ(idsOf(store.tips), (Ids{"A", "C"}));
    store.markShown({"B"});  // already there: appended again
    EXPECT_EQ(shown(), (Ids{"B", "B"}));
    EXPECT_EQ(idsOf(store.tips), (Ids{"A", "C"}));
}

// The first scheme's keys are set: tipsv1 false and an active page of 2. After the load only "3"
// remains, the shown list becomes "1", "2", "4" (even though "2" is not in the file), and both old
// keys are removed.
TEST_F(TipsTest, MigrationOfTheFirstScheme) {
    const char* withOldIds = R"([
      {"id": "1", "description": "d", "linkPhrase": "p", "link": "l"},
      {"id": "3", "description": "d", "linkPhrase": "p", "link": "l"},
      {"id": "4", "description": "d", "linkPhrase": "p", "link": "l"}
    ])";
    Util::set(settings.defaults, DefaultsValue(false), PreferenceKey::tipsv1);
    Util::set(settings.defaults, DefaultsValue(std::int64_t{2}), PreferenceKey::tipsv1ActivePage);
    CachedTips store(settings.defaults);
    store.load(std::string(withOldIds));
    EXPECT_EQ(idsOf(store.tips), (Ids{"3"}));
    EXPECT_EQ(shown(), (Ids{"1", "2", "4"}));
    EXPECT_FALSE(settings.defaults.object(PreferenceKey::tipsv1));
    EXPECT_FALSE(settings.defaults.object(PreferenceKey::tipsv1ActivePage));
    // The old keys are gone, so a second load leaves the shown list unchanged.
    CachedTips again(settings.defaults);  // a second launch migrates nothing more
    again.load(std::string(withOldIds));
    EXPECT_EQ(shown(), (Ids{"1", "2", "4"}));
}

// Wires a TipsViewModel to fakes. The lambdas read allowed and signedIn when they are called, so a
// test may change them after make(). dispatchMain only queues its closure, so work sent to the
// main thread runs when the test calls it.
struct ViewModelRig {
    explicit ViewModelRig(UserDefaults& defaults) : store(defaults) { make(); }
    CachedTips store;
    std::shared_ptr<FakeArea> area = std::make_shared<FakeArea>();
    bool allowed = true, signedIn = true;
    int closes = 0;
    std::vector<std::function<void()>> queued;
    std::vector<std::string> opened;
    std::unique_ptr<TipsViewModel> vm;
    void make() {
        TipsViewModel::Environment env;
        env.store = &store;
        env.allowRecording = [this] { return allowed; };
        env.account = pm::test::accountStateOf([this] { return signedIn; });
        env.dispatchMain = [this](std::function<void()> f) { queued.push_back(std::move(f)); };
        env.closeStatusWindow = [this] { ++closes; };
        env.openLink = [this](const std::string& l) { opened.push_back(l); };
        vm = std::make_unique<TipsViewModel>(env);
        vm->delegate = area;
    }
};

// With B already shown, two tips appear on page 0. Completing page 0 marks A and moves to page 1,
// where the change button gets tag 1 and is on as the last page. Completing that page marks C,
// collapses the band to height 0 and empties the store.
TEST_F(TipsTest, ChangeButtonWalksToTheEndAndCollapses) {
    Util::set(settings.defaults, DefaultsValue(Ids{"B"}), PreferenceKey::showntips);
    ViewModelRig rig(settings.defaults);
    rig.store.load(std::string(kThreeTips));
    rig.vm->loadTips();
    EXPECT_EQ(rig.area->calls, (std::vector<std::string>{"show 2 0"}));
    EXPECT_EQ(rig.area->tag, 0);
    rig.vm->tipDidComplete(0);  // change button on A
    EXPECT_EQ(shown(), (Ids{"B", "A"}));
    EXPECT_EQ(rig.vm->activePage, 1u);
    EXPECT_EQ(rig.area->tag, 1);
    EXPECT_TRUE(rig.area->on);
    rig.vm->tipDidComplete(1);  // change button on C, the last
    EXPECT_EQ(shown(), (Ids{"B", "A", "C"}));
    EXPECT_EQ(rig.area->height, 0);
    EXPECT_TRUE(rig.store.tips.empty());
}

TEST_F(TipsTest, LinkClosesPopoverThenOpensLaterAndAdvances) {
    ViewModelRig rig(settings.defaults);
    rig.store.load(std::string(kThreeTips));
    rig.vm->loadTips();
    // The status window closes at once. Opening the link, advancing the page and marking A happen
    // in the queued closure.
    rig.vm->didTapLink("app://preference-contactus", 0);
    EXPECT_EQ(rig.closes, 1);
    EXPECT_TRUE(rig.opened.empty());  // not yet: on a later turn
    ASSERT_EQ(rig.queued.size(), 1u);
    rig.queued[0]();
    EXPECT_EQ(rig.opened, (std::vector<std::string>{"app://preference-contactus"}));
    EXPECT_EQ(rig.vm->activePage, 1u);
    EXPECT_EQ(shown(), (Ids{"A"}));
}

// The two cases are no recording permission and not signed in. In either case loadTips never calls
// showTips and sets the height to 0.
TEST_F(TipsTest, AreaCollapsedWithoutAccountOrPermissions) {
    for (auto [allowed, signedIn] : {std::pair{false, true}, std::pair{true, false}}) {
        ViewModelRig rig(settings.defaults);
        rig.allowed = allowed;
        rig.signedIn = signedIn;
        rig.store.load(std::string(kThreeTips));
        rig.vm->loadTips();
        EXPECT_TRUE(rig.area->calls.empty());
        EXPECT_EQ(rig.area->height, 0);
    }
}

}  // namespace
}  // namespace pm
