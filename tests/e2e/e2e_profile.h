// The program's private folders, settings file and log for one scenario.
#pragma once

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QString>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/e2e_backend.h"
#include "e2e/e2e_base.h"
#include "support/test_util.h"

namespace pm::e2e {

// The program's private folders and settings.
struct Profile {
    fs::path root;
    std::string keychainName;

    QProcessEnvironment env() const {
        auto e = test::programEnvironment(root);
        e.insert(QStringLiteral("PELMAROT_TEST_DEVICES"), QStringLiteral("1"));
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // xdg-open hands web pages to this instead of a browser. It asks the
        // scheme handlers first: those of tests/e2e/no-browser do nothing, so
        // a browser installed on the machine is never started.
        e.insert(QStringLiteral("BROWSER"), QStringLiteral("true"));
        const QString noBrowser = QStringLiteral(PELMAROT_SOURCE_DIR "/tests/e2e/no-browser");
        e.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                 noBrowser + ':' + e.value(QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/etc/xdg")));
        e.insert(
            QStringLiteral("XDG_DATA_DIRS"),
            noBrowser + ':' + e.value(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share")));
        return e;
    }
    void writeSettings(const Backend& backend) const {
        const nlohmann::json settings = {
            {"BackendBaseURL", backend.url()},
            {"WebApplicationURL", backend.url()},
            // The device token goes to a keyring entry of this run only.
            {"SecurePreferencesKeychainName", keychainName},
            {"mic", "ci_sink.monitor"},
        };
        fs::create_directories(root / "config" / "Pelmarot");
        std::ofstream(root / "config" / "Pelmarot" / "defaults.json") << settings.dump(2);
    }
    std::string analytics() const { return readText(root / "state" / "Pelmarot" / "analytics.jsonl"); }
    std::string log() const { return test::programLog(root); }
    std::vector<fs::path> files(const std::string& extension) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == extension) out.push_back(it->path());
        return out;
    }
};

// The program's settings file of `profile`, as it stands on disk.
inline nlohmann::json settingsFileOf(const Profile& profile) {
    return nlohmann::json::parse(readText(profile.root / "config" / "Pelmarot" / "defaults.json"), nullptr, false);
}

// What a run that ended while recording leaves in the settings: "isRecording"
// and the recorder's mark that its last start became a recording. The next
// launch records again at once.
inline nlohmann::json recordingWhenEnded() { return {{"isRecording", true}, {"com.pelmarot.recorder.recorded", true}}; }

// Changes the settings file while the program is not running: `changes`
// replace the keys they name, the others stay. Call it in
// ASSERT_NO_FATAL_FAILURE.
inline void changeSettingsFile(const Profile& profile, const nlohmann::json& changes) {
    const fs::path file = profile.root / "config" / "Pelmarot" / "defaults.json";
    nlohmann::json settings = nlohmann::json::parse(readText(file), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << readText(file);
    settings.update(changes);
    std::ofstream(file) << settings.dump(2);
}

}  // namespace pm::e2e
