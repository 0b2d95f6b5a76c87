// The tips area: pages, the change button, the collapse, and a link click.
#include <gtest/gtest.h>

#include "app/tips/tips_view.h"
#include "support/preference_keys.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/link_field.h"

namespace pm {
namespace {

TEST(TipsView, ShowsPagesAdvancesAndCollapses) {
    Util::removeValue(PreferenceKey::showntips);
    CachedTips store;
    store.load(std::string(R"([
      {"id": "A", "description": "Open the web app now", "linkPhrase": "web app", "link": "app://web-app"},
      {"id": "B", "description": "Write to us", "linkPhrase": "Write", "link": "mailto:x@127.0.0.1"}
    ])"));
    std::vector<std::string> opened;
    std::vector<std::function<void()>> later;
    int closes = 0;
    TipsViewModel::Environment env;
    env.store = &store;
    env.allowRecording = [] { return true; };
    env.isSignedIn = [] { return true; };
    env.dispatchMain = [&](std::function<void()> f) { later.push_back(std::move(f)); };
    env.closeStatusWindow = [&] { ++closes; };
    env.openLink = [&](const std::string& l) { opened.push_back(l); };
    TipsViewController tips(env);
    tips.viewWillAppear();
    EXPECT_EQ(tips.tipsHeight(), 105);
    ASSERT_TRUE(tips.currentPage());
    EXPECT_EQ(tips.currentPage()->tip().id, "A");
    EXPECT_FALSE(tips.tipChangeButton()->toggleState());

    // The link on the first page: the popover closes, the link opens later,
    // the next tip shows and it is the last.
    tips.currentPage()->tipDescription()->didTapLink(QStringLiteral("app://web-app"));
    EXPECT_EQ(closes, 1);
    for (auto& f : later) f();
    EXPECT_EQ(opened, (std::vector<std::string>{"app://web-app"}));
    EXPECT_EQ(tips.currentPage()->tip().id, "B");
    EXPECT_TRUE(tips.tipChangeButton()->toggleState());

    tips.changeTip();  // on the last tip: marks it and collapses
    EXPECT_EQ(tips.tipsHeight(), 0);
    EXPECT_EQ(Util::stringArray(PreferenceKey::showntips, {}), (std::vector<std::string>{"A", "B"}));

    tips.viewWillAppear();  // nothing left to show
    EXPECT_EQ(tips.tipsHeight(), 0);
}

}  // namespace
}  // namespace pm
