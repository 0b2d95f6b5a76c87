/*
 * Gives the library tests a backend fixture that also serves storage routes from a temporary
 * folder, shortens the share retry and save timings, and owns a media library whose export queue
 * runs save jobs built from the fixture's accounts and test clipboard. SetUp installs the storage
 * routes before the base setup runs and builds the library after it, and TearDown drops the
 * library before the base teardown. record writes numbered recording files into a fresh folder
 * under the recordings path and wraps each one in a completed clip.
 */
#pragma once
// The local backend with the storage routes, a signed-in account, a library
// store of its own, a clipboard that records what it is given and recordings
// made by the tests.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "backend_client/backend_fixture.h"
#include "editor/media_fixture.h"
#include "library/media_library.h"
#include "model/video_clip.h"
#include "platform/keychain/crypto.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/destinations/backend/cloud_share.h"
#include "share/fake_pasteboard.h"
#include "share/share_services.h"
#include "support/export_location.h"
#include "tools/local_backend/storage_routes.h"

namespace pm::test {

// Reads the whole file as bytes and returns its SHA-256 as lowercase hex, high nibble first, two
// characters per byte; for example, the byte 0xA3 becomes "a3".
inline std::string sha256File(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    crypto::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto digest = crypto::sha256(data);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

class LibraryFixture : public BackendFixture {
protected:
    void SetUp() override {
        storageFolder = makeTempDir("storage");
        // The storage routes go onto the server before the base SetUp runs, so they are in place
        // before anything that setup starts.
        storage = localbackend::StorageRoutes::install(server, storageFolder, "dropbox-test-token");
        BackendFixture::SetUp();
        // These are shared settings reached through static accessors, so they stay shortened for
        // any later test in the same process.
        PelmarotCloudShare::defaultRetryPolicy().scale = 0.01;
        PelmarotClipSave::firstStepDelaySeconds() = 0.01;
        // A finished save stays noted (for its link) only a moment.
        PelmarotClipSave::linkKeptSeconds() = 0.2;
        pasteboard = std::make_shared<FakePasteboard>();
        library = std::make_unique<PelmarotMediaLibrary>(accountSession(), pm::test::unfinishedSaves(),
                                                         &pm::test::neededRecordings(),
                                                         makeTempDir("library") / "Videos.sqlite");
        // Exports from the library run through saveServices(), so they use this fixture's accounts
        // and recording clipboard.
        library->exportQueue()->setSaveJobs(std::make_shared<ClipSaveJobs>(saveServices()));
        exportFolder = makeTempDir("export");
        ASSERT_TRUE(ExportLocation::store(pm::test::sessionSettings(), exportFolder));
        // The subfolder is named after a new temporary directory, so each test writes its
        // recordings into a folder of its own inside the recordings path.
        dataFolder = recordingsFolderPath() / std::filesystem::path(makeTempDir("rec")).filename();
        std::filesystem::create_directories(dataFolder);
    }
    void TearDown() override {
        // The library is released first, while the base fixture's backend and session still exist.
        library.reset();
        BackendFixture::TearDown();
    }

    // The save jobs' services as the application makes them, with the
    // test's clipboard and this teller of a copied link.
    ClipSaveServices saveServices(
        std::function<void(const std::string& link, const std::string& clipName)> linkCopied = nullptr) {
        // linkCopied may be left null when a test does not care about copied links.
        return pm::test::clipSaveServices(*accounts,
                                          libraryShareServices(pasteboard, globalQueue(), std::move(linkCopied)));
    }

    VideoClipPtr record(const RecordingRecipe& recipe, double startTime) {
        // count numbers both the file and the clip: the first call writes
        // pelmarot-screenrecord-1.mp4 and makes clip 1.
        const auto file = dataFolder / ("pelmarot-screenrecord-" + std::to_string(++count) + ".mp4");
        auto err = writeRecording(file, recipe);
        EXPECT_FALSE(err) << *err;
        auto clip = VideoClip::make(count, file, ScreenRecordingType::screen, startTime);
        // The length in seconds is frames over fps; for example, 60 frames at 30 fps gives 2.0.
        clip->setLength(double(recipe.frames) / recipe.fps);
        clip->setCompleted(true);
        return clip;
    }

    std::filesystem::path storageFolder;
    std::shared_ptr<localbackend::StorageRoutes> storage;
    std::shared_ptr<FakePasteboard> pasteboard;
    std::unique_ptr<PelmarotMediaLibrary> library;
    std::filesystem::path exportFolder, dataFolder;
    // The last number handed out by record; because it starts at 0, the first recording is 1.
    int count = 0;
};

}  // namespace pm::test
