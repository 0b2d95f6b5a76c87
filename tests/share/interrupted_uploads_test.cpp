// The note of an unfinished save keeps the clip's file by its bytes: a name
// that is not UTF-8 (a folder named in Latin-1) is noted and found again,
// and the notes of earlier versions are read as they were written.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "backend_client/event_logger.h"
#include "backend_client/fake_keystore.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/secure_preferences.h"
#include "backend_client/shared_account.h"
#include "model/video_clip.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "share/clip_save.h"
#include "share/export_queue.h"
#include "share/interrupted_uploads.h"
#include "share/share_accounts.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm {
namespace {

class InterruptedUploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_unique<UserDefaults>(test::makeTempDir("uploads") / "d.json");
        store = std::make_unique<SecurePreferences>(*defaults, keys);
    }
    test::InMemoryKeyStore keys;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SecurePreferences> store;
};

TEST_F(InterruptedUploadsTest, AClipWhoseNameIsNotUTF8IsNotedAndFoundAgain) {
    struct Case {
        std::string file, clipName;
    };
    const Case cases[] = {
        {"/home/u/Videos/Pelmarot/Caf\xC3\xA9.mp4", "Caf\xC3\xA9"},            // UTF-8
        {"/home/u/Videos/Pelmarot/Caf\xE9.mp4", "Caf\xE9"},                    // Latin-1
        {"/home/u/V\xEF\x64\xE9os/Pelmarot/Clip.mp4", "Clip"},                 // a folder in Latin-1
        {"/home/u/Videos/Pelmarot/\xFF\xFE\xC0\xAF.mp4", "\xFF\xFE\xC0\xAF"},  // no text at all
    };
    InterruptedUploads uploads(store.get());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        InterruptedUpload u;
        u.file = cases[i].file;
        u.clipName = cases[i].clipName;
        u.size = 1234;
        u.videoId = "video-" + std::to_string(i);
        ASSERT_TRUE(uploads.remember(u)) << cases[i].file;
    }
    const auto all = uploads.all();
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        EXPECT_EQ(all[i].file.string(), cases[i].file);
        EXPECT_EQ(all[i].clipName, cases[i].clipName);
        EXPECT_EQ(all[i].size, 1234u);
        ASSERT_TRUE(uploads.find(cases[i].file));
        EXPECT_EQ(uploads.find(cases[i].file)->videoId, "video-" + std::to_string(i));
    }
    // Noted again (a later step of the same save) it stays one entry.
    InterruptedUpload later = all[1];
    later.shareId = "share-1";
    ASSERT_TRUE(uploads.remember(later));
    ASSERT_EQ(uploads.all().size(), std::size(cases));
    EXPECT_EQ(uploads.find(cases[1].file)->shareId, "share-1");
    uploads.forget(cases[1].file);
    EXPECT_FALSE(uploads.find(cases[1].file));
    EXPECT_EQ(uploads.all().size(), std::size(cases) - 1);
}

// A note an earlier version wrote (the name as text) is read as before.
TEST_F(InterruptedUploadsTest, ANoteOfAnEarlierVersionIsReadAsBefore) {
    const nlohmann::json earlier = nlohmann::json::array(
        {{{"file", "/home/u/Videos/Pelmarot/Caf\xC3\xA9.mp4"}, {"clipName", "Caf\xC3\xA9"}, {"size", 77}}});
    store->set(std::optional<std::string>(earlier.dump()), InterruptedUploads::kKey);
    InterruptedUploads uploads(store.get());
    const auto all = uploads.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].file.string(), "/home/u/Videos/Pelmarot/Caf\xC3\xA9.mp4");
    EXPECT_EQ(all[0].clipName, "Caf\xC3\xA9");
    EXPECT_EQ(all[0].size, 77u);
    // Earlier versions kept only the backend's saves.
    EXPECT_EQ(all[0].destination, kBackendDestination);
}

// A save notes each step (registered, session opened, share made). Each
// read or write of the list is a trip to the keyring, seconds on a busy
// desktop: a step reads the list once and writes it only when it changed.
TEST_F(InterruptedUploadsTest, AStepOfASaveReadsTheListOnceAndWritesOnlyAChange) {
    struct Case {
        const char* name;
        bool noted;           // the save was noted before this step
        const char* videoId;  // what the step notes
        int keyringTrips;     // reads and writes of the store's password
        std::size_t entries;
    };
    const Case cases[] = {
        {"a first note", false, "v1", 1, 1},
        {"a step that changes the note", true, "v2", 2, 1},
        {"a step that changes nothing", true, "v1", 1, 1},
    };
    const std::filesystem::path file = "/home/u/Videos/Pelmarot/Clip.mp4";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->set(std::optional<std::string>(), InterruptedUploads::kKey);
        InterruptedUploads uploads(store.get());
        if (c.noted) {
            InterruptedUpload u;
            u.file = file;
            u.clipName = "Clip";
            u.size = 10;
            u.videoId = "v1";
            ASSERT_TRUE(uploads.remember(u));
        }
        keys.lookups = 0;
        ASSERT_TRUE(uploads.update(file, [&](InterruptedUpload& u) {
            u.file = file;
            u.clipName = "Clip";
            u.size = 10;
            u.videoId = c.videoId;
        }));
        EXPECT_EQ(keys.lookups, c.keyringTrips);
        const auto all = uploads.all();
        ASSERT_EQ(all.size(), c.entries);
        EXPECT_EQ(all[0].file, file);
        EXPECT_EQ(all[0].videoId.value_or(""), c.videoId);
    }
}

// The saves' roles are handed in by the application; one made without a role
// it needs stops the program where it is made, naming the role, instead of
// reaching for a store or a list of its own.
TEST_F(InterruptedUploadsTest, SavesMadeWithoutTheirRolesStopTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NeededRecordings needed;
    const InterruptedUploads uploads(store.get(), &needed);
    DeviceInfo device;
    PelmarotAppErrorState errors{BackendHooks{}};
    http::Session http;
    test::HandedAccount nobody("token", errors, http, test::scratchSettings());
    PelmarotEventLogger logger(device, nobody, *store);
    UserDefaults settings(test::makeTempDir("settings") / "defaults.json");
    ShareAccounts destinations(keys, settings);
    const auto services = [&] {
        ClipSaveServices s;
        s.defaults = &settings;
        s.account = &nobody;
        s.eventLogger = &logger;
        s.device = &device;
        s.interruptedUploads = uploads;
        s.shareAccounts = &destinations;
        s.workers = &globalQueue();
        return s;
    };
    struct Case {
        const char* role;
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        {"the unfinished saves' store", [] { InterruptedUploads(nullptr); },
         "unfinished saves were made without the secure store"},
        {"the export queue's needed recordings", [&] { ExportQueue::make(nullptr, uploads, nullptr); },
         "export queue was made without the application's needed recordings"},
        {"the resumed save's list",
         [] { ExportItem({}, std::nullopt, "/tmp/clip.mp4", kBackendDestination, "clip", {}, true, true); },
         "save of an earlier run was made without the list it goes on from"},
        {"the save jobs' account",
         [&] {
             auto s = services();
             s.account = nullptr;
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::account"},
        {"the save jobs' event logger",
         [&] {
             auto s = services();
             s.eventLogger = nullptr;
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::eventLogger"},
        {"the save jobs' device",
         [&] {
             auto s = services();
             s.device = nullptr;
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::device"},
        {"the save jobs' unfinished saves",
         [&] {
             auto s = services();
             s.interruptedUploads.reset();
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::interruptedUploads"},
        {"the save jobs' destinations' accounts",
         [&] {
             auto s = services();
             s.shareAccounts = nullptr;
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::shareAccounts"},
        {"the save jobs' settings",
         [&] {
             auto s = services();
             s.defaults = nullptr;
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::defaults"},
        {"the save jobs' workers",
         [&] {
             auto s = services();
             s.workers = nullptr;
             ClipSaveJobs jobs(s);
         },
         "ClipSaveServices::workers"},
        {"an upload to the backend without the settings",
         [&] {
             destinations.makeUpload(kBackendDestination,
                                     UploadTarget{"/tmp/clip.mp4", {}, nullptr, services().account});
         },
         "UploadTarget::settings"},
        {"an upload to the backend without its account",
         [&] {
             destinations.makeUpload(kBackendDestination,
                                     UploadTarget{"/tmp/clip.mp4", {}, nullptr, nullptr, &settings});
         },
         "UploadTarget::account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        EXPECT_DEATH(c.make(), c.message);
    }
    // With every role they are made.
    ClipSaveJobs jobs(services());
    EXPECT_FALSE(ExportQueue::make(nullptr, uploads, &needed)->isBusy());
}

}  // namespace
}  // namespace pm
