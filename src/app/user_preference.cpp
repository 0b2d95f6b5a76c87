/*
 * Reads and writes the user's settings in the defaults store, checks stored values when they are
 * read and posts a notification after each setter's write. Launch at login is a desktop entry in
 * the autostart folder. setLaunchAtLoginHelperEnabled writes it from the program path that
 * launchExecutable finds and execValue quotes, and isLaunchAtLoginHelperEnabled reads it back. The
 * key enum maps to its stored names by position in keyNames, and allKeys and rawValue rely on that
 * mapping.
 */
#include "app/user_preference.h"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/notifications.h"
#include "recording/record_manager.h"
#include "support/export_location.h"
#include "support/util.h"

namespace pm {
namespace fs = std::filesystem;
namespace {

// The position of each name is the ordinal of its UserPreference::Keys value, so this order and
// the count of 20 must match the enum and the loop in allKeys.
const std::array<std::string, 20>& keyNames() {
    static const std::array<std::string, 20> names = {PreferenceKey::exportDefaultLocation,
                                                      PreferenceKey::exportDefaultLocationBookmark,
                                                      PreferenceKey::launchAtLogin,
                                                      PreferenceKey::camera,
                                                      PreferenceKey::mic,
                                                      PreferenceKey::micOn,
                                                      PreferenceKey::cameraOn,
                                                      PreferenceKey::sharePromptShown,
                                                      PreferenceKey::firstLaunch,
                                                      PreferenceKey::cameraFrame,
                                                      PreferenceKey::videoDisplayMode,
                                                      PreferenceKey::attemptRetart,
                                                      PreferenceKey::isRecording,
                                                      PreferenceKey::tipsv1,
                                                      PreferenceKey::tipsv1ActivePage,
                                                      PreferenceKey::cameraFrameSize,
                                                      PreferenceKey::screenRecordPromptShown,
                                                      PreferenceKey::firstLogin,
                                                      PreferenceKey::displayMenuOnFirstLaunch,
                                                      PreferenceKey::showntips};
    return names;
}

// Guards only the override set by setLaunchAtLoginExecutable. The path found through /proc is not
// kept and is worked out again on each call.
std::mutex gExecutableMutex;
std::optional<fs::path> gExecutable;

std::optional<fs::path> launchExecutable() {
    {
        std::lock_guard lock(gExecutableMutex);
        // An override wins over everything below, including the build-folder check.
        if (gExecutable) return gExecutable;
    }
    char exe[4096];
    // One byte is held back for the terminating NUL, which readlink does not write.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    exe[n] = 0;
    const fs::path running(exe);
    // A program run from its build folder goes when the folder is cleaned or
    // rebuilt: the entry starts the installed copy instead (scripts/run.sh
    // installs into ~/.local/bin), when there is one.
    std::error_code ec;
    bool inBuildTree = false;
    // Every ancestor up to, but not including, the root is checked. For /work/build/bin/pelmarot
    // the folders /work/build/bin, /work/build and /work are tried, and a CMakeCache.txt in any of
    // them counts.
    for (fs::path dir = running.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
        if (fs::exists(dir / "CMakeCache.txt", ec)) inBuildTree = true;
    if (inBuildTree) {
        if (const char* home = std::getenv("HOME"); home && *home) {
            const fs::path installed = fs::path(home) / ".local" / "bin" / "pelmarot";
            // The installed copy must be a regular file this process may execute; otherwise the
            // running path below is used.
            if (fs::is_regular_file(installed, ec) && ::access(installed.c_str(), X_OK) == 0) return installed;
        }
    }
    return running;
}

// The Exec value of a desktop entry for one program path: quoted as one
// argument, then escaped as a desktop-entry string. None for a path that an
// entry cannot hold.
std::optional<std::string> execValue(const fs::path& program) {
    const std::string path = program.string();
    // A newline cannot be written into one line of the entry, so such a path yields none.
    if (path.empty() || path.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string value;
    // Second pass, the string escaping of the entry file: every backslash doubles and a tab
    // becomes \t. Traced, /opt/my app/a$b becomes "/opt/my app/a\$b" after the first pass and
    // "/opt/my app/a\\$b" after the second.
    for (char c : quoted) {
        if (c == '\\') value.push_back('\\');
        if (c == '\t') {
            value += "\\t";
            continue;
        }
        value.push_back(c);
    }
    return value;
}

}  // namespace

const std::vector<UserPreference::Keys>& UserPreference::allKeys() {
    static const std::vector<Keys> keys = [] {
        std::vector<Keys> k;
        // The ordinals 0 to 19, in the order of keyNames.
        for (int i = 0; i < 20; ++i) k.push_back(static_cast<Keys>(i));
        return k;
    }();
    return keys;
}

// at() throws std::out_of_range for a value outside the 20 names.
const std::string& UserPreference::rawValue(Keys key) { return keyNames().at(static_cast<size_t>(key)); }

std::optional<UserPreference::Keys> UserPreference::keyFromRawValue(const std::string& name) {
    const auto& names = keyNames();
    for (size_t i = 0; i < names.size(); ++i) {
        // The match is exact and case-sensitive; an unknown name gives none.
        if (names[i] == name) return static_cast<Keys>(i);
    }
    return std::nullopt;
}

std::optional<fs::path> UserPreference::exportDefaultLocation() const { return ExportLocation::current(defaults_); }

bool UserPreference::setExportDefaultLocation(const std::optional<fs::path>& folder) {
    return ExportLocation::store(defaults_, folder);
}

std::optional<fs::path> UserPreference::defaultExportFolder() { return ExportLocation::defaultFolder(); }

// With a settings folder such as ~/.config/x, this is ~/.config/autostart/pelmarot.desktop.
fs::path UserPreference::autostartEntryPath() {
    // The autostart folder sits in the XDG config home, beside our own
    // settings folder.
    return folders::configDirectory().parent_path() / "autostart" / "pelmarot.desktop";
}

void UserPreference::setLaunchAtLoginExecutable(std::optional<fs::path> executable) {
    std::lock_guard lock(gExecutableMutex);
    gExecutable = std::move(executable);
}

bool UserPreference::setLaunchAtLoginHelperEnabled(bool enabled) {
    auto program = launchExecutable();
    auto exec = program ? execValue(*program) : std::nullopt;
    if (!exec) {
        spdlog::error("[App] Cannot register launch at login: no usable program path");
        return false;
    }
    std::ostringstream entry;
    // Disabling still writes the entry, with X-GNOME-Autostart-enabled=false and Hidden=true,
    // rather than deleting it; isLaunchAtLoginHelperEnabled reads either key as off.
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Pelmarot\n"
          << "Exec=" << *exec << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=" << (enabled ? "true" : "false") << "\n"
          << "Hidden=" << (enabled ? "false" : "true") << "\n";
    const fs::path file = autostartEntryPath();
    std::error_code ec;
    // A failure to create the folder is not reported here; it is left to show up as a failed write
    // below.
    fs::create_directories(file.parent_path(), ec);
    std::string err;
    if (!writeFileAtomically(file, entry.str(), &err)) {
        spdlog::error("[App] Cannot write the autostart entry: {}", err);
        return false;
    }
    return true;
}

bool UserPreference::isLaunchAtLoginHelperEnabled() {
    std::string text;
    if (!readFile(autostartEntryPath(), text)) return false;
    std::istringstream in(text);
    std::string line;
    bool inMainGroup = false, sawGroup = false;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Each group header switches the state, so keys under any later group are ignored
            // until [Desktop Entry] appears again.
            inMainGroup = line == "[Desktop Entry]";
            sawGroup = sawGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Either switch alone turns the entry off, whichever comes first; other values, such as
        // Hidden=false, leave it on.
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // A file with no [Desktop Entry] group, for example only [Other] with Hidden=false, reads as
    // off.
    return sawGroup;
}

void UserPreference::enableLaunchAtLoginIfUnset() {
    if (Util::optionalBool(defaults_, PreferenceKey::launchAtLogin)) return;
    // The marker is stored only once the entry is there, so a failed first
    // registration is tried again at the next launch.
    if (setLaunchAtLoginHelperEnabled(true)) defaults_.set(PreferenceKey::launchAtLogin, true);
}

bool UserPreference::micOn() const { return Util::boolean(defaults_, PreferenceKey::micOn, PreferenceDefault::micOn); }

bool UserPreference::cameraOn() const {
    return Util::boolean(defaults_, PreferenceKey::cameraOn, PreferenceDefault::cameraOn);
}

bool UserPreference::isRecording() const {
    return Util::boolean(defaults_, PreferenceKey::isRecording, PreferenceDefault::isRecording);
}

long long UserPreference::cameraFrame() const {
    const auto v = Util::integer(defaults_, PreferenceKey::cameraFrame, PreferenceDefault::cameraFrame);
    // Only 0, 1 and 2 are kept; a stored 5 or -1 reads as the default.
    return v >= 0 && v <= 2 ? v : PreferenceDefault::cameraFrame;
}

long long UserPreference::videoDisplayMode() const {
    // A result of 1 stays 1, and any other result, such as 2, reads as 0.
    return Util::integer(defaults_, PreferenceKey::videoDisplayMode, PreferenceDefault::videoDisplayMode) == 1 ? 1 : 0;
}

void UserPreference::setCameraFrame(long long frame) {
    // The setters store the value unchecked; the readers above bring it back into range.
    defaults_.set(PreferenceKey::cameraFrame, static_cast<std::int64_t>(frame));
    center_.post(CameraSettingsChanged);
}

void UserPreference::setVideoDisplayMode(long long mode) {
    defaults_.set(PreferenceKey::videoDisplayMode, static_cast<std::int64_t>(mode));
    center_.post(CameraSettingsChanged);
}

void UserPreference::setRecording(bool recording) {
    defaults_.set(PreferenceKey::isRecording, recording);
    center_.post(DidUpdateRecordingState);
}

void UserPreference::setMicOn(bool on) {
    defaults_.set(PreferenceKey::micOn, on);
    center_.post(MicStateChanged);
}

void UserPreference::setCameraOn(bool on) {
    // Turning the camera on also stores the microphone as on, with only CameraStateChanged posted;
    // turning it off leaves the microphone as it was.
    if (on) defaults_.set(PreferenceKey::micOn, true);
    defaults_.set(PreferenceKey::cameraOn, on);
    center_.post(CameraStateChanged);
}

void UserPreference::resetAll() {
    // Twelve keys are removed. The export folder and its bookmark, launchAtLogin, cameraFrameSize,
    // attemptRetart, screenRecordPromptShown, firstLogin and displayMenuOnFirstLaunch stay, and no
    // notification is posted.
    for (const char* key : {PreferenceKey::camera, PreferenceKey::mic, PreferenceKey::micOn, PreferenceKey::cameraOn,
                            PreferenceKey::sharePromptShown, PreferenceKey::firstLaunch, PreferenceKey::cameraFrame,
                            PreferenceKey::videoDisplayMode, PreferenceKey::isRecording, PreferenceKey::tipsv1,
                            PreferenceKey::tipsv1ActivePage, PreferenceKey::showntips}) {
        defaults_.remove(key);
    }
    // The user's pause goes with the rest.
    defaults_.remove(RecordManager::kPauseEndKey);
}

}  // namespace pm
