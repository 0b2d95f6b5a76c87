// Every key the sources hand to a text lookup must have a text: a key without
// one reaches the screen as it stands ("StudioCloseWarning" in an alert).
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <map>
#include <set>
#include <string>

#include "app/app_strings.h"
#include "app/notification/notification_view.h"
#include "app/preferences/preference_strings.h"
#include "app/status/status_strings.h"
#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "library/browser/ui/media_browser_strings.h"
#include "uikit/localized.h"

namespace pm {
namespace {

enum class Table { interface, backend };

struct KeyUse {
    std::string key;
    Table table;
};

// Keys written as literals at the lookups' call sites, with the files that use them.
std::map<std::string, std::set<QString>> keysInSources(Table wanted) {
    // localized("K"), shellLocalized("K"), localized(QStringLiteral("K")): the
    // interface table; localizedString("K"): the backend's table; the button
    // titles of runModalAlert(...) and the key of a "key = " variable handed
    // to a lookup go through the interface table too.
    static const QRegularExpression direct(QStringLiteral(
        R"re(\b(localized|shellLocalized|localizedString)\(\s*(?:QStringLiteral\(\s*|QString::fromUtf8\(\s*)?"((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression alert(QStringLiteral(R"re(runModalAlert\((?!AlertStyle\s+\w)([^;]*)\);)re"));
    static const QRegularExpression literal(QStringLiteral(R"re(QStringLiteral\("((?:[^"\\]|\\.)*)"\))re"));
    static const QRegularExpression keyVariable(QStringLiteral(R"re(\bstd::string key = "((?:[^"\\]|\\.)*)")re"));

    std::map<std::string, std::set<QString>> keys;
    QDirIterator it(QStringLiteral(PELMAROT_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The local backend and the platform adapters show no texts.
        if (path.contains(QStringLiteral("/src/tools/")) || path.contains(QStringLiteral("/src/platform/"))) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(file.readAll());
        const QString name = path.mid(path.indexOf(QStringLiteral("/src/")) + 1);
        for (auto m = direct.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            const Table table =
                match.captured(1) == QStringLiteral("localizedString") ? Table::backend : Table::interface;
            if (table == wanted) keys[match.captured(2).toStdString()].insert(name);
        }
        if (wanted != Table::interface) continue;
        for (auto m = alert.globalMatch(text); m.hasNext();) {
            const QString call = m.next().captured(1);
            for (auto l = literal.globalMatch(call); l.hasNext();)
                keys[l.next().captured(1).toStdString()].insert(name);
        }
        for (auto m = keyVariable.globalMatch(text); m.hasNext();)
            keys[m.next().captured(1).toStdString()].insert(name);
    }
    return keys;
}

class StringsTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        addApplicationShellStrings();
        registerStatusStrings();
        registerPreferenceStrings();
        addMediaBrowserStrings();
    }
};

TEST_F(StringsTableTest, EveryInterfaceKeyInTheSourcesHasAText) {
    const auto keys = keysInSources(Table::interface);
    // The scan must see the lookups at all: these are known call sites.
    for (const char* known :
         {"StudioCloseWarning", "Multipleexport", "ScreenshotFailed", "QuitError", "StartRecordError",
          "MultipleInstanceMessage", "RecordInProgressMessageOnQuit", "UpdateInstall"})
        ASSERT_TRUE(keys.count(known)) << known << " was not found by the scan";
    for (const auto& [key, files] : keys) {
        // Keys that are their own English text ("Save", "Length: ") are in the table too.
        EXPECT_TRUE(hasLocalizedString(QString::fromStdString(key)))
            << "no text for \"" << key << "\" used in "
            << QStringList(files.begin(), files.end()).join(", ").toStdString();
    }
    EXPECT_EQ(localized("No screen recording in the last 15 minutes").toStdString(),
              "There is no screen recording in the last hour.");
}

TEST_F(StringsTableTest, EveryBackendKeyHasAText) {
    for (const auto& [key, files] : keysInSources(Table::backend)) {
        EXPECT_NE(localizedString(key), key) << "no text for \"" << key << "\" used in "
                                             << QStringList(files.begin(), files.end()).join(", ").toStdString();
    }
    for (int raw = 1000; raw < 4000; ++raw) {
        const auto code = serverErrorCodeFromRaw(raw);
        if (!code) continue;
        EXPECT_NE(localizedString(localizationKey(*code)), localizationKey(*code)) << raw;
    }
    using C = ProcessType::Case;
    for (C c : {C::VideoUpload, C::WebAppOpen, C::Support, C::Pulse, C::Delete, C::FileList, C::VideoPlayback, C::Login,
                C::SharedEmail, C::RemoveAccess, C::InviteByEmail, C::AppUpdate}) {
        const ProcessType p{c, {}};
        EXPECT_NE(p.title(), p.titleKey());
    }
}

TEST_F(StringsTableTest, NotificationLinesHaveTexts) {
    for (auto content : {NotificationContent::VideoClip, NotificationContent::ScreenShot}) {
        NotificationType type;
        type.content = content;
        const auto key = notificationLines(type).contentKey;
        EXPECT_TRUE(hasLocalizedString(QString::fromStdString(key))) << key;
    }
}

}  // namespace
}  // namespace pm
