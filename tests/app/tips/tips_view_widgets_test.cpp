// The tips area: pages, the change button, the collapse, and a link click.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "app/app_settings.h"
#include "app/status/app_resources.h"
#include "app/tips/tips_view.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/link_field.h"

namespace pm {
namespace {

TEST(TipsView, ShowsPagesAdvancesAndCollapses) {
    test::AppSettings settings;
    CachedTips store(settings.defaults);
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
    env.account = pm::test::accountStateOf([] { return true; });
    env.dispatchMain = [&](std::function<void()> f) { later.push_back(std::move(f)); };
    env.closeStatusWindow = [&] { ++closes; };
    env.openLink = [&](const std::string& l) { opened.push_back(l); };
    TipsViewController tips(env);
    tips.viewWillAppear();
    EXPECT_EQ(tips.tipsHeight(), 105);
    ASSERT_TRUE(tips.currentPage());
    EXPECT_EQ(tips.currentPage()->tip().id, "A");
    EXPECT_FALSE(tips.tipChangeButton()->toggleState());
    // A short tip sits in the middle of the band, not at its top with an
    // empty strip below.
    tips.resize(320, tips.tipsHeight());
    tips.QWidget::show();
    QCoreApplication::processEvents();
    // The field draws its lines from its top, as tall as its size hint.
    const LinkField* field = tips.currentPage()->tipDescription();
    const int wordsTop = field->geometry().top();
    const int wordsBottom = wordsTop + field->sizeHint().height();
    const int pageHeight = tips.currentPage()->height();
    EXPECT_LE(std::abs((wordsTop + wordsBottom) / 2 - pageHeight / 2), 3)
        << "words drawn at " << wordsTop << "-" << wordsBottom << " of " << pageHeight;
    tips.hide();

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
    EXPECT_EQ(Util::stringArray(settings.defaults, PreferenceKey::showntips, {}), (std::vector<std::string>{"A", "B"}));

    tips.viewWillAppear();  // nothing left to show
    EXPECT_EQ(tips.tipsHeight(), 0);
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// The tips the program ships: each page shows plain words (no "<icon>"
// marker left), an icon sits on blanks of its own and is the link, and each
// link goes to an action or a page of our own web site.
TEST(TipsView, BundledTipsShowTheirIconInPlaceAndLinkToPagesThatExist) {
    test::AppSettings settings;
    CachedTips store(settings.defaults);
    const auto bytes = readAppResource(QStringLiteral("tips.json"));
    ASSERT_TRUE(bytes);
    store.load(std::string(bytes->constData(), std::size_t(bytes->size())));
    settings.defaults.remove(PreferenceKey::showntips);
    const auto tips = store.getTips();
    ASSERT_EQ(tips.size(), 4u);
    int icons = 0;
    for (const auto& tip : tips) {
        TipPage page(tip);
        page.resize(320, 80);
        LinkField* field = page.tipDescription();
        const QString shown = field->attributedText().text;
        EXPECT_FALSE(shown.contains(QStringLiteral("<icon>"))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QStringLiteral("&lt;"))) << shown.toStdString();
        const auto range = field->linkRange();
        ASSERT_TRUE(range) << tip.id << ": the link phrase is not in the text";
        if (tip.icon) {
            ++icons;
            // The icon is drawn over the blanks that replace the marker.
            EXPECT_EQ(tip.linkPhrase, "<icon>");
            EXPECT_EQ(shown.mid(range->first, 8), QString(8, QLatin1Char(' ')));
        }
        const bool action = tip.link == "app://preference-integration" || tip.link == "app://preference-contactus" ||
                            tip.link == "app://web-app";
        const bool sitePage = tip.link == "/help/pause" || tip.link == "/faqs";
        EXPECT_TRUE(action || sitePage) << tip.id << " links to " << tip.link;
        // The preferences' link opens the Account pane: a tip promises only
        // what it has (the clips' folder; nothing connects Dropbox there).
        if (tip.link == "app://preference-integration") {
            EXPECT_EQ(tip.description.find("Dropbox"), std::string::npos) << tip.description;
            EXPECT_NE(tip.description.find("folder"), std::string::npos) << tip.description;
        }
    }
    EXPECT_EQ(icons, 1);
}

}  // namespace
}  // namespace pm
