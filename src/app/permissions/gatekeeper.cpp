/*
 * Decides whether recording may start from three permissions, each probed through the
 * Environment's functions, which the default environment fills with device-node, sound-backend and
 * settings-program probes. The request methods store this process's answers in optional fields
 * that the granted checks prefer over the probes, and tell the listener through the main queue.
 * The answer to go on without sound and whether the screen prompt was shown are kept in the user's
 * settings across starts. The permission window's texts are read from a bundled JSON list.
 */
#include "app/permissions/gatekeeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <spdlog/spdlog.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/status/app_resources.h"
#include "platform/devices/capture_devices.h"
#include "platform/dispatch.h"
#include "platform/spawn.h"
#include "support/preference_keys.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

const std::string& rawValue(UserPrivacyType type) {
    static const std::string names[] = {"screen", "camera", "mic"};
    // Indexed by the enum's declared order: screen 0, camera 1, mic 2.
    return names[static_cast<int>(type)];
}

std::optional<UserPrivacyType> userPrivacyTypeFromRawValue(const std::string& raw) {
    for (auto t : {UserPrivacyType::screen, UserPrivacyType::camera, UserPrivacyType::mic})
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

const char* imageName(UserPrivacyType type) {
    switch (type) {
        case UserPrivacyType::screen: return "ScreenPermission";
        case UserPrivacyType::camera: return "CameraPermission";
        case UserPrivacyType::mic: return "MicPermission";
    }
    // Reached only for a value outside the three enumerators.
    return "ScreenPermission";
}

// ---- UserPrivacyItemsLoader ----

void UserPrivacyItemsLoader::load() {
    auto bytes = readAppResource(QStringLiteral("userprivacy.json"));
    load(bytes ? std::optional<std::string>(bytes->toStdString()) : std::nullopt);
}

void UserPrivacyItemsLoader::load(const std::optional<std::string>& bytes) {
    if (!bytes) return;
    try {
        // Items are built in a local list and assigned only after every entry parses, so a missing
        // key, a wrong type or an unknown permission type leaves the previous list whole; the JSON
        // library's errors derive from std::exception and are caught below.
        auto json = nlohmann::json::parse(*bytes);
        if (!json.is_array()) throw std::runtime_error("the permission texts are not a list");
        std::vector<UserPrivacyItem> items;
        for (const auto& e : json) {
            UserPrivacyItem item;
            item.title = e.at("title").get<std::string>();
            item.description = e.at("description").get<std::string>();
            auto type = userPrivacyTypeFromRawValue(e.at("type").get<std::string>());
            if (!type) throw std::runtime_error("unknown permission type " + e.at("type").get<std::string>());
            item.type = *type;
            item.note = e.at("note").get<std::string>();
            items.push_back(std::move(item));
        }
        // X11 asks no screen grant, but the row still explains what is recorded.
        userPrivacyItems = std::move(items);
    } catch (const std::exception& e) {
        spdlog::info("[UserPrivacyItemsLoader] Search exception {}", e.what());
    }
}

// ---- Gatekeeper ----

std::shared_ptr<Gatekeeper> Gatekeeper::make(Environment env) {
    // The constructor is protected, so make uses new directly instead of make_shared.
    return std::shared_ptr<Gatekeeper>(new Gatekeeper(std::move(env)));
}

Gatekeeper::Gatekeeper(Environment env) : env_(std::move(env)) {
    // isMicGranted, requestMic and requestScreen dereference the settings without a check.
    if (!env_.defaults) fatalError("The gatekeeper was made without the user's settings: Gatekeeper's defaults");
}

Gatekeeper::Environment Gatekeeper::defaultEnvironment(devices::DeviceBackend& backend, UserDefaults& defaults) {
    Environment env;
    env.defaults = &defaults;
    env.cameraAccessible = [] { return permission_probe::cameraAccessible(); };
    env.micAccessible = [&backend] { return permission_probe::micAccessible(backend); };
    env.micAbsence = [&backend] { return permission_probe::micAbsence(backend); };
    env.cameraPresent = [&backend] { return permission_probe::cameraPresent(backend); };
    // On this environment the screen always counts as granted.
    env.screenCaptureAllowed = [] { return true; };
    env.openPrivacySettings = [](UserPrivacyType type) { permission_probe::openSettingsPage(type); };
    env.dispatchMain = [](std::function<void()> f) { mainQueue().async(std::move(f)); };
    return env;
}

GatekeeperStatus Gatekeeper::currentStatus() {
    // A result is kept only once it allows recording; otherwise each call probes again, so a grant
    // made meanwhile in the desktop settings shows up. Example: screen and camera granted,
    // microphone not: count 2, recording not allowed, nothing kept.
    if (status && status->allowRecording) return *status;
    int count = 0;
    // A camera that is not there is not counted as enabled.
    const bool camera = hasCamera() && isCameraGranted();
    const bool mic = isMicGranted();
    const bool screen = isScreenRecordingAllowed();
    if (camera) ++count;
    if (mic) ++count;
    if (screen) ++count;
    GatekeeperStatus result;
    // The camera is counted for the permission window, but a camera that
    // cannot be opened (refused, busy, or no capture device at all) never
    // keeps the screen from being recorded: that needs the screen and the
    // microphone only.
    result.allowRecording = screen && mic;
    result.numberofPermissionGiven = count;
    result.total = 3;
    status = result;
    return result;
}

bool Gatekeeper::isCameraGranted() {
    // An earlier request's answer wins; a missing probe counts as not accessible.
    return cameraPermissionGiven ? *cameraPermissionGiven : (env_.cameraAccessible && env_.cameraAccessible());
}

bool Gatekeeper::isMicGranted() {
    if (micPermissionGiven) return *micPermissionGiven;
    if (env_.micAccessible && env_.micAccessible()) return true;
    // The user chose to go on without sound at an earlier start: while there
    // is still no microphone, that answer stands (a microphone that is there
    // and refuses is asked for again).
    return Util::boolean(*env_.defaults, PreferenceKey::withoutSoundChosen, PreferenceDefault::withoutSoundChosen) &&
           micAbsence() != MicAbsence::none;
}

MicAbsence Gatekeeper::micAbsence() { return env_.micAbsence ? env_.micAbsence() : MicAbsence::none; }

// A missing probe takes the camera as present.
bool Gatekeeper::hasCamera() { return !env_.cameraPresent || env_.cameraPresent(); }

bool Gatekeeper::isScreenRecordingAllowed() { return env_.screenCaptureAllowed ? env_.screenCaptureAllowed() : true; }

void Gatekeeper::requestCamera() {
    bool accessible = env_.cameraAccessible && env_.cameraAccessible();
    // A refusal only opens the settings; cameraPermissionGiven stays unset so the probe keeps
    // deciding, and no listener is told.
    if (!accessible) {
        if (env_.openPrivacySettings) env_.openPrivacySettings(UserPrivacyType::camera);
        return;
    }
    cameraPermissionGiven = true;
    notifyPermissionChange();
}

void Gatekeeper::requestMic() {
    bool accessible = env_.micAccessible && env_.micAccessible();
    // Without a microphone (no sound server, or none listed) there is
    // nothing to grant and no settings page could make one: asking is the
    // user's answer to go on without sound.
    if (!accessible && micAbsence() == MicAbsence::none) {
        if (env_.openPrivacySettings) env_.openPrivacySettings(UserPrivacyType::mic);
        return;
    }
    // Kept for the next starts.
    if (!accessible) Util::set(*env_.defaults, DefaultsValue(true), PreferenceKey::withoutSoundChosen);
    micPermissionGiven = true;
    notifyPermissionChange();
}

void Gatekeeper::requestScreen() {
    // Always true on the default environment, so nothing is asked or saved.
    if (isScreenRecordingAllowed()) {
        screenRecordPermissionGiven = true;
        return;
    }
    screenRecordPermissionGiven = false;
    // The saved flag is read before it is set: the first request ever only records that the prompt
    // was shown, and the settings page opens from the second request on, in this or a later start.
    if (Util::boolean(*env_.defaults, PreferenceKey::screenRecordPromptShown,
                      PreferenceDefault::screenRecordPromptShown) &&
        env_.openPrivacySettings)
        env_.openPrivacySettings(UserPrivacyType::screen);
    Util::set(*env_.defaults, DefaultsValue(true), PreferenceKey::screenRecordPromptShown);
}

void Gatekeeper::notifyPermissionChange() {
    // alive_ is destroyed with the gatekeeper, so the queued closure sees the expired weak pointer
    // and never touches this after destruction.
    std::weak_ptr<bool> alive = alive_;
    auto run = [this, alive] {
        if (alive.expired()) return;
        if (didPermissionChange) didPermissionChange();
    };
    // Without a dispatcher the listener runs at once, inside the request call.
    if (env_.dispatchMain)
        env_.dispatchMain(run);
    else
        run();
}

// ---- Probes ----

namespace permission_probe {

bool cameraAccessible(const std::string& deviceFolder) {
    std::error_code ec;
    bool any = false;
    // The error_code overload does not throw: a missing or unreadable folder yields no entries,
    // and the result is then true.
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder, ec)) {
        auto name = entry.path().filename().string();
        // A prefix test: video0 counts, other device nodes are skipped.
        if (name.rfind("video", 0) != 0) continue;
        any = true;
        // Opened non-blocking and closed at once: only whether the open succeeds is tested.
        int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    // Nodes that exist but all refuse give false; no nodes at all give true.
    return !any;
}

bool micAccessible(devices::DeviceBackend& backend) {
    auto sources = backend.devices(devices::MediaType::Audio);
    // No microphone listed: nothing to refuse, as long as a sound server
    // answers at all (the list is empty without one too).
    if (sources.empty()) return backend.soundServerAnswers();
    for (const auto& source : sources) {
        // The first source whose level stream opens settles it; the level callback ignores the
        // readings.
        auto stream = backend.openLevelStream(source.uniqueID, [](float) {});
        if (stream) return true;
    }
    return false;
}

MicAbsence micAbsence(devices::DeviceBackend& backend) {
    // The server is checked first, so a missing server is never reported as a missing microphone.
    if (!backend.soundServerAnswers()) return MicAbsence::noSoundServer;
    if (backend.devices(devices::MediaType::Audio).empty()) return MicAbsence::noMicrophone;
    return MicAbsence::none;
}

bool cameraPresent(devices::DeviceBackend& backend) { return !backend.devices(devices::MediaType::Video).empty(); }

bool openSettingsPage(UserPrivacyType type) {
    // Program and arguments, most specific first.
    std::vector<QStringList> candidates;
    if (type == UserPrivacyType::mic) {
        candidates = {{"pavucontrol", "--tab=4"},
                      {"pavucontrol-qt"},
                      {"gnome-control-center", "sound"},
                      {"systemsettings", "kcm_pulseaudio"}};
    } else {
        // The screen shares the camera's list of privacy settings programs.
        candidates = {{"gnome-control-center", "privacy"}, {"systemsettings", "kcm_camera"}};
    }
    for (const auto& c : candidates) {
        // Candidates are tried in order; one not found on the search path, or one that fails to
        // start, moves on to the next.
        const QString program = QStandardPaths::findExecutable(c.first());
        if (program.isEmpty()) continue;
        std::vector<std::string> arguments;
        for (const QString& a : c.mid(1)) arguments.push_back(a.toStdString());
        // Spawned, not forked (see desktop::openURL).
        if (std::holds_alternative<pid_t>(process::spawnDetached(
                {QFile::encodeName(program).toStdString(), std::move(arguments), std::nullopt}))) {
            spdlog::info("[Gatekeeper] opened the settings for {} ({})", rawValue(type), c.first().toStdString());
            return true;
        }
    }
    // Also reached when every installed candidate failed to start.
    spdlog::info("[Gatekeeper] no settings program for {} is installed", rawValue(type));
    return false;
}

}  // namespace permission_probe

}  // namespace pm
