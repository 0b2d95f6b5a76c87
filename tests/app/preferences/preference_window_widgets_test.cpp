// The preference window's pane choice and the account pane: its fields
// signed in and out, the export folder's pop-up, and starting at login
// through the real autostart entry.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/preferences/account_pane.h"
#include "app/preferences/preference_window.h"
#include "app/user_preference.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/notifications.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

namespace fs = std::filesystem;

TEST(PreferencePaneChoice, ByIdentifierElseFirstAndWithoutOneTheLastShown) {
    const std::vector<std::string> panes{"account", "Contact Us"};
    struct Case {
        std::optional<std::string> requested;
        std::optional<int> lastShown;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{"account", 1, 0},
                                           {"Contact Us", std::nullopt, 1},
                                           {"Integration", 1, 0},  // no pane carries it: the first
                                           {"schedule", std::nullopt, 0},
                                           {std::nullopt, 1, 1},
                                           {std::nullopt, std::nullopt, 0},
                                           {std::nullopt, 7, 0}}) {
        EXPECT_EQ(selectPreferencePane(panes, c.requested, c.lastShown), c.expected)
            << c.requested.value_or("(none)") << " last " << c.lastShown.value_or(-1);
    }
    EXPECT_EQ(selectPreferencePane({}, std::string("account"), std::nullopt), -1);
    EXPECT_EQ(PreferencePaneIdentifier::integration(), "Integration");
    EXPECT_EQ(PreferencePaneIdentifier::contactUs(), "Contact Us");
}

// A pane that counts its appear and disappear steps.
class CountingPane final : public QWidget, public PreferencePane {
public:
    CountingPane(std::string id, std::vector<std::string>* log) : id_(std::move(id)), log_(log) {}
    std::string paneIdentifier() const override { return id_; }
    QString paneTitle() const override { return QString::fromStdString(id_); }
    QString toolbarImageName() const override { return QStringLiteral("user"); }
    QWidget* paneView() override { return this; }
    void viewWillAppear() override { log_->push_back("appear " + id_); }
    void viewWillDisappear() override { log_->push_back("disappear " + id_); }

private:
    std::string id_;
    std::vector<std::string>* log_;
};

TEST(PreferenceWindow, ShowsTheChosenPaneAndRunsTheAppearSteps) {
    std::vector<std::string> log;
    PreferenceWindowPresenter presenter([&log] {
        return std::make_unique<PreferenceWindowController>(
            std::vector<PreferencePane*>{new CountingPane("account", &log), new CountingPane("Contact Us", &log)});
    });
    EXPECT_EQ(presenter.window(), nullptr);  // made when first shown
    presenter.show(std::string("Integration"));
    auto* window = presenter.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->selectedIndex(), 0);
    ASSERT_NE(window->toolbarItem(1), nullptr);
    EXPECT_EQ(window->toolbarItem(1)->text(), "Contact Us");
    EXPECT_TRUE(window->toolbarItem(0)->isChecked());

    window->toolbarItem(1)->trigger();  // the user switches panes
    presenter.show(std::nullopt);       // the popover's entry: the pane shown last
    EXPECT_EQ(window->selectedIndex(), 1);
    window->close();
    presenter.show(std::nullopt);
    EXPECT_EQ(window->selectedIndex(), 1);
    presenter.show(std::string("Contact Us"));  // already in front: nothing appears again
    presenter.show(std::string("nothing such"));
    EXPECT_EQ(window->selectedIndex(), 0);
    EXPECT_EQ(presenter.window(), window);  // one window for the process
    EXPECT_EQ(log, (std::vector<std::string>{"appear account", "disappear account", "appear Contact Us",
                                             "disappear Contact Us", "appear Contact Us", "disappear Contact Us",
                                             "appear account"}));
}

class AccountPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::makeTempDir("account");
        defaults = std::make_unique<UserDefaults>(root / "defaults.json");
        settings = std::make_unique<UserPreference>(*defaults, *center);
        std::error_code ec;
        fs::remove_all(UserPreference::autostartEntryPath().parent_path(), ec);
        fs::create_directories(root / "Clips");
        fs::create_directories(root / "Elsewhere");
        ASSERT_TRUE(settings->setExportDefaultLocation(root / "Clips"));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(UserPreference::autostartEntryPath().parent_path(), ec);
    }

    // The account handed to the pane: a fixed address, computer and
    // version; the sign-out's steps land in `calls`.
    class FakeAccount final : public PreferencesAccount {
    public:
        FakeAccount(AccountPaneTest& test, bool signedIn) : test_(test), signedIn_(signedIn) {}
        std::optional<std::string> email() const override {
            if (!signedIn_) return std::nullopt;
            return std::string("ada@example.com");
        }
        std::string deviceName() const override { return "workstation-7"; }
        std::string bundleVersion() const override { return "1.4.2"; }
        void trackSignout() override { test_.calls.push_back("track Signout"); }
        std::vector<fs::path> savedClips() const override { return test_.savedClips; }
        bool askRemoveSavedClips(const std::string& message) override {
            test_.calls.push_back("ask: " + message);
            return test_.answerRemove;
        }
        void signOut(bool remove) override { test_.calls.push_back(remove ? "signOut removing clips" : "signOut"); }

    private:
        AccountPaneTest& test_;
        bool signedIn_;
    };

    // The real settings and autostart entry; the account is given.
    AccountPreferenceModel::Environment environment(bool signedIn) {
        PreferenceServices services;
        services.windows = &test::windowStack();
        services.settings = settings.get();
        auto env = AccountPreferenceModel::defaultEnvironment(services);
        env.account = pm::test::accountStateOf([signedIn] { return signedIn; });
        env.session = std::make_shared<FakeAccount>(*this, signedIn);
        return env;
    }

    fs::path root;
    std::unique_ptr<UserDefaults> defaults;
    // The notification centre the settings post in, as main hands it.
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
    std::unique_ptr<UserPreference> settings;
    std::vector<std::string> calls;
    std::vector<fs::path> savedClips;
    bool answerRemove = false;
};

TEST_F(AccountPaneTest, FieldsSignedInAndOut) {
    AccountPreferenceViewController pane(environment(true));
    pane.viewWillAppear();
    EXPECT_EQ(pane.paneIdentifier(), "account");
    EXPECT_EQ(pane.account()->text(), "ada@example.com");
    EXPECT_EQ(pane.account()->toolTip(), "ada@example.com");
    EXPECT_FALSE(pane.signoutButton()->isHidden());
    EXPECT_EQ(pane.computer()->text(), "workstation-7");
    EXPECT_EQ(pane.version()->text(), "v1.4.2");
    auto* popup = pane.locationPopup()->popup();
    ASSERT_EQ(popup->count(), 3);  // folder, separator, "Other..."
    EXPECT_EQ(popup->itemText(0), "Clips");
    EXPECT_EQ(popup->itemData(0).toInt(), LocationPopupView::kFolderTag);
    EXPECT_EQ(popup->itemText(2), "Other...");
    EXPECT_EQ(popup->itemData(2).toInt(), LocationPopupView::kOtherTag);
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_FALSE(pane.startup()->isChecked());

    pane.signoutButton()->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"track Signout", "signOut"}));

    // With clips the application saved in the export folder, the user is
    // asked first, and the answer decides whether they go.
    savedClips = {root / "Clips" / "a.mp4", root / "Clips" / "b.mp4"};
    for (const bool remove : {false, true}) {
        calls.clear();
        answerRemove = remove;
        pane.signoutButton()->click();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1].rfind("ask: ", 0), 0u) << calls[1];
        EXPECT_EQ(calls[2], remove ? "signOut removing clips" : "signOut");
    }

    AccountPreferenceViewController out(environment(false));
    out.viewWillAppear();
    EXPECT_EQ(out.account()->text(), "-");
    EXPECT_TRUE(out.signoutButton()->isHidden());
    EXPECT_EQ(out.computer()->text(), "workstation-7");
}

// The sign-out question names the count and the folder each where it
// belongs, for no clip (no question), one and many, and for folder names
// that hold quotes or a placeholder of their own.
TEST_F(AccountPaneTest, SignOutQuestionNamesTheCountAndTheFolder) {
    const std::string intro = "Signing out removes your recordings and settings from this computer. ";
    struct Case {
        std::size_t clips;
        std::string folder;
        std::string question;  // empty: no question is asked
    } cases[] = {
        {0, "Clips", ""},
        {1, "Clips", intro + "The clip you saved in \"" + (root / "Clips").string() + "\" stays unless you remove it."},
        {3, "Clips",
         intro + "The 3 clips you saved in \"" + (root / "Clips").string() + "\" stay unless you remove them."},
        {1, "My \"best\" clips",
         intro + "The clip you saved in \"" + (root / "My \"best\" clips").string() + "\" stays unless you remove it."},
        {2, "100%1 done",
         intro + "The 2 clips you saved in \"" + (root / "100%1 done").string() + "\" stay unless you remove them."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.clips) + " in " + c.folder);
        const fs::path folder = root / c.folder;
        fs::create_directories(folder);
        ASSERT_TRUE(settings->setExportDefaultLocation(folder));
        savedClips.clear();
        for (std::size_t i = 0; i < c.clips; ++i) savedClips.push_back(folder / ("clip" + std::to_string(i) + ".mp4"));
        calls.clear();
        AccountPreferenceModel model(environment(true));
        model.signout();
        std::vector<std::string> expected{"track Signout"};
        if (!c.question.empty()) expected.push_back("ask: " + c.question);
        expected.push_back("signOut");
        EXPECT_EQ(calls, expected);
    }

    // A folder inside the home folder is written from "~", as the
    // notification of a saved clip writes it.
    const char* oldHome = std::getenv("HOME");
    const std::string restore = oldHome ? oldHome : "";
    setenv("HOME", root.c_str(), 1);
    ASSERT_TRUE(settings->setExportDefaultLocation(root / "Clips"));
    savedClips = {root / "Clips" / "a.mp4", root / "Clips" / "b.mp4"};
    calls.clear();
    AccountPreferenceModel(environment(true)).signout();
    if (oldHome)
        setenv("HOME", restore.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "ask: " + intro + "The 2 clips you saved in \"~/Clips\" stay unless you remove them.");
}

TEST_F(AccountPaneTest, ChoosingTheExportFolder) {
    AccountPreferenceViewController pane(environment(true));
    pane.viewWillAppear();
    auto* location = pane.locationPopup();
    int changes = 0;
    const auto store = location->locationChange;
    location->locationChange = [&] {
        ++changes;
        EXPECT_EQ(location->popup()->itemText(0), "Elsewhere");  // the menu shows it first
        store();
    };
    std::vector<QString> refusals;
    location->showRefusal = [&](const QString& m) { refusals.push_back(m); };
    std::optional<QString> answer;
    int dialogs = 0;
    location->folderDialog = [&](QWidget*, const QString& start) {
        ++dialogs;
        EXPECT_EQ(start.toStdString(), (root / "Clips").string());
        return answer;
    };
    auto chooseOther = [&] {
        const int other = location->popup()->findData(LocationPopupView::kOtherTag);
        location->popup()->setCurrentIndex(other);
        location->selectionChanged(other);
    };

    // Cancel: nothing changes, the folder item is shown again.
    chooseOther();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(settings->exportDefaultLocation(), root / "Clips");
    EXPECT_EQ(location->popup()->currentIndex(), 0);
    EXPECT_EQ(location->popup()->currentText(), "Clips");

    // The folder item itself opens nothing.
    location->selectionChanged(0);
    EXPECT_EQ(dialogs, 1);

    // A folder that takes no files is refused, saying which and why, and the
    // clips still go to the old one.
    answer = QStringLiteral("/proc");
    chooseOther();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_TRUE(refusals[0].contains("\"/proc\"")) << refusals[0].toStdString();
    // /proc exists: the reason is that it takes no files, not a missing file.
    EXPECT_TRUE(refusals[0].contains("this folder does not take new files")) << refusals[0].toStdString();
    EXPECT_FALSE(refusals[0].contains("No such file")) << refusals[0].toStdString();
    EXPECT_TRUE(refusals[0].contains(QString::fromStdString((root / "Clips").string()))) << refusals[0].toStdString();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(settings->exportDefaultLocation(), root / "Clips");
    EXPECT_EQ(location->popup()->currentText(), "Clips");

    // A writable folder: stored, one change, the button shows it.
    answer = QString::fromStdString((root / "Elsewhere").string());
    chooseOther();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(settings->exportDefaultLocation(), root / "Elsewhere");
    EXPECT_EQ(location->popup()->currentText(), "Elsewhere");
    EXPECT_EQ(refusals.size(), 1u);
    // No probe file is left behind.
    EXPECT_TRUE(fs::is_empty(root / "Elsewhere"));
}

TEST_F(AccountPaneTest, StartAtLoginFlipsTheAutostartEntry) {
    AccountPreferenceViewController pane(environment(true));
    std::vector<QString> failures;
    pane.showFailure = [&](const QString& m) { failures.push_back(m); };
    pane.viewWillAppear();
    const fs::path entry = UserPreference::autostartEntryPath();
    EXPECT_FALSE(pane.startup()->isChecked());

    pane.startup()->click();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(UserPreference::isLaunchAtLoginHelperEnabled());
    EXPECT_TRUE(pane.startup()->isChecked());
    std::string text;
    ASSERT_TRUE(readFile(entry, text));
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);

    // Each click flips the entry's own state, not the box's.
    ASSERT_TRUE(UserPreference::setLaunchAtLoginHelperEnabled(false));  // changed behind the pane
    pane.startup()->click();
    EXPECT_TRUE(UserPreference::isLaunchAtLoginHelperEnabled());
    EXPECT_TRUE(pane.startup()->isChecked());
    pane.startup()->click();
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());
    EXPECT_FALSE(pane.startup()->isChecked());
    ASSERT_TRUE(readFile(entry, text));
    EXPECT_NE(text.find("Hidden=true"), std::string::npos);
    EXPECT_TRUE(failures.empty());

    // An entry that cannot be written is said so, and the box shows the truth.
    std::error_code ec;
    fs::remove_all(entry.parent_path(), ec);
    std::ofstream(entry.parent_path()) << "a file where the folder should be";
    pane.startup()->click();
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_FALSE(pane.startup()->isChecked());
    fs::remove(entry.parent_path(), ec);
}

}  // namespace
}  // namespace pm
