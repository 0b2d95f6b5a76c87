// The permission gatekeeper: the count of granted permissions, the final
// granted status, the requests, and the permission texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_settings.h"
#include "app/permissions/gatekeeper.h"
#include "recording/devices/fake_device_backend.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"

#include <unistd.h>

namespace pm {
namespace {

struct Rig {
    bool camera = true, mic = true, screen = true, cameraPresent = true;
    MicAbsence absence = MicAbsence::none;
    std::vector<UserPrivacyType> opened;
    std::vector<std::function<void()>> queued;
    std::shared_ptr<Gatekeeper> gate;
    explicit Rig(UserDefaults& defaults) {
        Gatekeeper::Environment env;
        env.defaults = &defaults;
        env.cameraAccessible = [this] { return camera; };
        env.cameraPresent = [this] { return cameraPresent; };
        env.micAccessible = [this] { return mic; };
        env.micAbsence = [this] { return absence; };
        env.screenCaptureAllowed = [this] { return screen; };
        env.openPrivacySettings = [this](UserPrivacyType t) { opened.push_back(t); };
        env.dispatchMain = [this](std::function<void()> f) { queued.push_back(std::move(f)); };
        gate = Gatekeeper::make(env);
    }
};

TEST(Gatekeeper, StatusCountsAndBecomesFinalOnceAllowed) {
    test::AppSettings settings;
    settings.defaults.remove(PreferenceKey::withoutSoundChosen);
    struct Case {
        bool camera, mic, screen;
        bool allow;
        int count;
        MicAbsence absence = MicAbsence::none;
        bool cameraPresent = true;
    };
    // A camera that cannot be opened counts as not granted, yet the screen is
    // still recorded. A missing microphone holds recording back until the
    // user answers (below). No camera at all is not counted as enabled.
    for (const auto& c : std::vector<Case>{{true, true, true, true, 3},
                                           {false, true, true, true, 2},
                                           {true, false, true, false, 2},
                                           {true, true, false, false, 2},
                                           {true, false, false, false, 1},
                                           {false, false, false, false, 0},
                                           {true, false, true, false, 2, MicAbsence::noSoundServer},
                                           {true, true, true, true, 2, MicAbsence::none, false}}) {
        Rig rig(settings.defaults);
        rig.camera = c.camera;
        rig.mic = c.mic;
        rig.screen = c.screen;
        rig.absence = c.absence;
        rig.cameraPresent = c.cameraPresent;
        auto s = rig.gate->currentStatus();
        EXPECT_EQ(s.allowRecording, c.allow);
        EXPECT_EQ(s.numberofPermissionGiven, c.count);
        EXPECT_EQ(s.total, 3);
    }
    Rig rig(settings.defaults);
    rig.mic = false;
    EXPECT_FALSE(rig.gate->currentStatus().allowRecording);
    rig.mic = true;  // not final yet: asked again
    EXPECT_TRUE(rig.gate->currentStatus().allowRecording);
    rig.camera = rig.mic = false;  // withdrawn later: not noticed
    EXPECT_TRUE(rig.gate->currentStatus().allowRecording);
}

TEST(Gatekeeper, RequestsAnswerOrOpenSettings) {
    test::AppSettings settings;
    Rig rig(settings.defaults);
    int changes = 0;
    rig.gate->didPermissionChange = [&] { ++changes; };
    rig.camera = false;
    rig.gate->requestCamera();
    EXPECT_EQ(rig.opened, (std::vector<UserPrivacyType>{UserPrivacyType::camera}));
    EXPECT_FALSE(rig.gate->cameraPermissionGiven);
    EXPECT_TRUE(rig.queued.empty());

    rig.gate->requestMic();
    EXPECT_EQ(rig.gate->micPermissionGiven, std::optional<bool>(true));
    EXPECT_EQ(changes, 0);  // the answer is handed over on a later turn
    ASSERT_EQ(rig.queued.size(), 1u);
    rig.queued[0]();
    EXPECT_EQ(changes, 1);
    // The answer replaces the probe.
    rig.mic = false;
    EXPECT_EQ(rig.gate->currentStatus().numberofPermissionGiven, 2);
}

// Without a microphone to grant, asking opens no settings page (none could
// make one): it is the user's answer to go on without sound, and recording
// is allowed. A microphone that refuses opens the settings and stays refused.
TEST(Gatekeeper, AMicrophoneRequestWithoutAMicrophoneGoesOnWithoutSound) {
    test::AppSettings settings;
    for (MicAbsence absence : {MicAbsence::noSoundServer, MicAbsence::noMicrophone}) {
        settings.defaults.remove(PreferenceKey::withoutSoundChosen);
        Rig rig(settings.defaults);
        rig.mic = false;
        rig.absence = absence;
        EXPECT_FALSE(rig.gate->currentStatus().allowRecording);
        rig.gate->requestMic();
        EXPECT_TRUE(rig.opened.empty());
        EXPECT_EQ(rig.gate->micPermissionGiven, std::optional<bool>(true));
        EXPECT_EQ(rig.queued.size(), 1u) << "the window is not told";
        EXPECT_TRUE(rig.gate->currentStatus().allowRecording);
        EXPECT_EQ(rig.gate->micAbsence(), absence);
    }
    Rig refused(settings.defaults);
    refused.mic = false;
    refused.gate->requestMic();
    EXPECT_EQ(refused.opened, (std::vector<UserPrivacyType>{UserPrivacyType::mic}));
    EXPECT_FALSE(refused.gate->micPermissionGiven);
    EXPECT_FALSE(refused.gate->currentStatus().allowRecording);
    settings.defaults.remove(PreferenceKey::withoutSoundChosen);
}

// "Continue without sound" is kept: the next starts (each a new
// gatekeeper) allow recording without asking again as long as there is
// still no microphone; one that is there again but refuses is asked for.
TEST(Gatekeeper, GoingOnWithoutSoundIsKeptWhileThereIsStillNoMicrophone) {
    test::AppSettings settings;
    settings.defaults.remove(PreferenceKey::withoutSoundChosen);
    {
        Rig first(settings.defaults);
        first.mic = false;
        first.absence = MicAbsence::noSoundServer;
        first.gate->requestMic();
        ASSERT_TRUE(first.gate->currentStatus().allowRecording);
    }
    struct Case {
        MicAbsence absence;
        bool micOpens;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{MicAbsence::noSoundServer, false, true},
                                           {MicAbsence::noMicrophone, false, true},
                                           {MicAbsence::none, true, true},
                                           {MicAbsence::none, false, false}}) {
        SCOPED_TRACE(static_cast<int>(c.absence));
        Rig next(settings.defaults);
        next.mic = c.micOpens;
        next.absence = c.absence;
        EXPECT_EQ(next.gate->currentStatus().allowRecording, c.allowed);
        EXPECT_EQ(next.gate->isMicGranted(), c.allowed);
        EXPECT_TRUE(next.opened.empty());
    }
    settings.defaults.remove(PreferenceKey::withoutSoundChosen);
    Rig asked(settings.defaults);
    asked.mic = false;
    asked.absence = MicAbsence::noSoundServer;
    EXPECT_FALSE(asked.gate->currentStatus().allowRecording) << "never chosen, yet not asked";
}

TEST(Gatekeeper, ScreenRequestOpensSettingsFromTheSecondRefusal) {
    test::AppSettings settings;
    settings.defaults.remove(PreferenceKey::screenRecordPromptShown);
    Rig rig(settings.defaults);
    rig.screen = false;
    rig.gate->requestScreen();
    EXPECT_TRUE(rig.opened.empty());
    EXPECT_EQ(rig.gate->screenRecordPermissionGiven, std::optional<bool>(false));
    rig.gate->requestScreen();
    EXPECT_EQ(rig.opened, (std::vector<UserPrivacyType>{UserPrivacyType::screen}));
    EXPECT_TRUE(Util::boolean(settings.defaults, PreferenceKey::screenRecordPromptShown, false));
}

TEST(Gatekeeper, CameraProbeOverDeviceNodes) {
    auto dir = test::makeTempDir("dev");
    EXPECT_TRUE(permission_probe::cameraAccessible(dir.string()));  // no camera: nothing refused
    auto node = dir / "video0";
    std::ofstream(node) << "";
    std::filesystem::permissions(node, std::filesystem::perms::none);
    if (::geteuid() != 0) {
        EXPECT_FALSE(permission_probe::cameraAccessible(dir.string()));
    }
    std::filesystem::permissions(node, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(permission_probe::cameraAccessible(dir.string()));
}

// The real probes ask the device layer they are handed: what the permission
// window says about the microphone and the camera follows that layer's
// sound server, sources and cameras.
TEST(Gatekeeper, ProbesAskTheDeviceLayerTheyAreHanded) {
    struct Case {
        const char* what;
        bool soundServer;
        std::vector<devices::DeviceInfo> mics, cameras;
        bool micsRefuse;
        MicAbsence absence;
        bool micAccessible, hasCamera;
    } cases[] = {
        {"no sound server", false, {}, {}, false, MicAbsence::noSoundServer, false, false},
        {"a sound server without sources", true, {}, {}, false, MicAbsence::noMicrophone, true, false},
        {"a microphone that opens and a camera",
         true,
         {test::FakeDeviceBackend::device("mic-1", "usb ")},
         {test::FakeDeviceBackend::device("cam-1", "usb ")},
         false,
         MicAbsence::none,
         true,
         true},
        {"a microphone that refuses",
         true,
         {test::FakeDeviceBackend::device("mic-1", "usb ")},
         {},
         true,
         MicAbsence::none,
         false,
         false},
    };
    for (const auto& c : cases) {
        test::FakeDeviceBackend layer;
        layer.soundServer = c.soundServer;
        layer.audio = c.mics;
        layer.video = c.cameras;
        layer.refuseLevelStreams = c.micsRefuse;
        test::AppSettings settings;
        const auto gate = Gatekeeper::make(Gatekeeper::defaultEnvironment(layer, settings.defaults));
        EXPECT_EQ(gate->micAbsence(), c.absence) << c.what;
        EXPECT_EQ(permission_probe::micAccessible(layer), c.micAccessible) << c.what;
        EXPECT_EQ(gate->hasCamera(), c.hasCamera) << c.what;
    }
}

TEST(UserPrivacyItems, LoadsAllOrNothing) {
    UserPrivacyItemsLoader loader;
    loader.load();
    ASSERT_EQ(loader.userPrivacyItems.size(), 3u);  // the bundled texts
    EXPECT_EQ(loader.userPrivacyItems[0].type, UserPrivacyType::screen);
    EXPECT_STREQ(imageName(loader.userPrivacyItems[2].type), "MicPermission");

    UserPrivacyItemsLoader bad;
    bad.load(std::string(R"([{"title": "t", "description": "d", "type": "camera", "note": ""},
                             {"title": "t", "description": "d", "type": "speaker", "note": ""}])"));
    EXPECT_TRUE(bad.userPrivacyItems.empty());
    bad.load(std::optional<std::string>());  // missing file
    EXPECT_TRUE(bad.userPrivacyItems.empty());
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// The microphone's "Enable" opens the desktop's sound settings when a known
// settings program is installed, and says it is not otherwise.
TEST(GatekeeperSettingsPage, OpensTheSoundSettingsProgramWhereThereIsOne) {
    const auto bin = test::makeTempDir("settings-bin");
    const auto marker = bin / "opened.txt";
    const auto script = bin / "pavucontrol";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", bin.c_str(), 1);
    const bool opened = permission_probe::openSettingsPage(UserPrivacyType::mic);
    const bool cameraOpened = permission_probe::openSettingsPage(UserPrivacyType::camera);  // no privacy page here
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(cameraOpened);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return std::filesystem::exists(marker); }));
    test::runMainLoopUntil([&] { return std::filesystem::file_size(marker) > 0; });
    std::ifstream in(marker);
    std::string args;
    std::getline(in, args);
    EXPECT_EQ(args, "--tab=4");  // pavucontrol's input devices
}

}  // namespace
}  // namespace pm
