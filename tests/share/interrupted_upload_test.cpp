// A save whose upload the end of the program cut off (a logout, a shutdown)
// goes on at the next start: the same video, the storage's bytes kept, the
// clip at the backend byte for byte; or, when it cannot, the user is asked.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "library/library_fixture.h"
#include "share/application_saves.h"
#include "share/export_queue.h"
#include "share/interrupted_uploads.h"
#include "share/share_destination.h"
#include "support/file_sweeper.h"
#include "support/other_account.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;

class InterruptedUploadTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ASSERT_TRUE(signIn());
        storeFile = makeTempDir("resume-library") / "Videos.sqlite";
        startProgram();
    }

    // The library as the program makes it at each start.
    void startProgram() {
        library = std::make_unique<PelmarotMediaLibrary>(accountSession(), pm::test::unfinishedSaves(),
                                                         &pm::test::neededRecordings(), storeFile);
        auto queue = library->exportQueue();
        queue->setSaveJobs(std::make_shared<ClipSaveJobs>(saveServices()));
        queue->didFail = [this](ExportItem& item, const PelmarotError& error) {
            failures.push_back(error);
            failed = item.exportID();
        };
        queue->didComplete = [this](ExportItem&, const Media&) { ++completions; };
    }
    // The program ends in the middle of whatever it does.
    void endProgram() { library.reset(); }

    // A movie of more than two pieces that the thumbnails can be made of.
    fs::path bigMovie() {
        RecordingRecipe recipe;
        recipe.width = 1280;
        recipe.height = 720;
        recipe.frames = 90;
        recipe.busy = true;
        recipe.x264Params = "qp=0";  // lossless: large
        auto clip = record(recipe, 1000);
        EXPECT_GT(fs::file_size(clip->localPath()), 2 * FileStream::kChunkSize);
        return clip->localPath();
    }

    CreateVideoResult registerVideo(const std::string& name) {
        httplib::Client client("127.0.0.1", server.port());
        httplib::Headers headers;
        for (const auto& h : authorizationHeaders(accountSession())) headers.emplace(h.name, h.value);
        auto r = client.Post("/v1/videos", headers,
                             nlohmann::json{{"name", name}, {"deviceName", "d"}, {"storageMode", "pelmarot"}}.dump(),
                             "application/json");
        EXPECT_TRUE(r && r->status == 200);
        return *CreateVideoResult::decode(http::Bytes(r->body.begin(), r->body.end()));
    }

    bool waitForEnd() {
        return runMainLoopUntil(
            [&] {
                auto queue = library->exportQueue();
                if (queue->pendingCount() > 0) return false;
                for (const auto& i : queue->activeExport())
                    if (!i->error()) return false;
                return true;
            },
            std::chrono::seconds(60));
    }

    std::vector<SharedVideo> records() {
        library->localStorage()->waitForWrites();
        return library->localStorage()->fetchAll();
    }

    // The pieces the storage was sent (not the questions of how far it got).
    std::vector<std::string> pieces() {
        std::vector<std::string> list;
        for (const auto& e : storage->storageJournal())
            if (e.method == "PUT" && e.path.rfind("/session/", 0) == 0 && e.contentRange.find('*') == std::string::npos)
                list.push_back(e.contentRange);
        return list;
    }

    // Saves `movie` and ends the program once the storage holds its first
    // piece: what is kept for the next start (the session's address too).
    InterruptedUpload cutOffAfterTheFirstPiece(const fs::path& movie, const std::string& clipName) {
        storage->setPieceDelay(std::chrono::milliseconds(400));
        library->exportQueue()->enqueue({}, std::nullopt, movie, kBackendDestination, clipName, true);
        const bool cut = runMainLoopUntil(
            [&] {
                const auto noted = pm::test::unfinishedSaves().find(movie);
                if (!noted || !noted->videoId || !noted->sessionURL) return false;
                for (const auto& s : storage->sessions())
                    if (s.videoId == *noted->videoId && s.committed >= FileStream::kChunkSize) return true;
                return false;
            },
            std::chrono::seconds(60));
        endProgram();
        // A piece in flight may still reach the storage.
        runMainLoopFor(std::chrono::milliseconds(1500));
        storage->setPieceDelay(std::chrono::milliseconds(0));
        EXPECT_TRUE(cut) << "the upload did not begin";
        const auto noted = pm::test::unfinishedSaves().find(movie);
        EXPECT_TRUE(noted && noted->sessionURL);
        return noted.value_or(InterruptedUpload{});
    }

    void clearOutcomes() {
        server.clearJournal();
        failures.clear();
        failed.reset();
        completions = 0;
    }

    fs::path storeFile;
    std::vector<PelmarotError> failures;
    std::optional<ExportIdentifier> failed;
    int completions = 0;
};

TEST_F(InterruptedUploadTest, AnUploadCutOffByTheEndOfTheProgramGoesOnAtTheNextStart) {
    const fs::path movie = bigMovie();
    const auto size = fs::file_size(movie);
    storage->setPieceDelay(std::chrono::milliseconds(400));
    library->exportQueue()->enqueue({}, std::nullopt, movie, kBackendDestination, "Cut off.mp4", true);
    // The program ends once the storage holds the first piece.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto s = storage->sessions();
            return !s.empty() && s.front().committed >= FileStream::kChunkSize;
        },
        std::chrono::seconds(60)));
    endProgram();
    // A piece in flight may still reach the storage.
    runMainLoopFor(std::chrono::milliseconds(1500));
    const std::size_t piecesBefore = pieces().size();
    const std::uint64_t kept = storage->sessions().front().committed;
    ASSERT_LT(kept, size) << "the upload ended before the program did";

    // What survives the end is enciphered: the session's address (a secret)
    // is nowhere in the clear settings.
    const auto unfinished = pm::test::unfinishedSaves().all();
    ASSERT_EQ(unfinished.size(), 1u);
    ASSERT_TRUE(unfinished[0].sessionURL);
    const std::string secret = unfinished[0].sessionURL->substr(unfinished[0].sessionURL->rfind('/') + 1);
    std::ifstream settings(test::sharedSettings().file());
    const std::string settingsText((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
    EXPECT_NE(settingsText.find(SecurePreferences::storageName(InterruptedUploads::kKey)), std::string::npos)
        << "the unfinished upload is not in the secure store";
    EXPECT_EQ(settingsText.find(secret), std::string::npos) << "the session's address is in the clear";

    storage->setPieceDelay(std::chrono::milliseconds(0));
    startProgram();
    library->exportQueue()->resumeInterruptedUploads();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(completions, 1) << (failures.empty() ? "" : failures.front().description());

    // One video, its movie the file byte for byte, shared and recorded.
    EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 1u);
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status(), "uploaded");
    // The name the clip was given, without the movie's extension, also after the upload.
    EXPECT_EQ(all[0].name(), std::optional<std::string>("Cut off"));
    ASSERT_TRUE(all[0].videoId());
    auto stored = storage->uploadedVideo(*all[0].videoId());
    ASSERT_TRUE(stored);
    EXPECT_EQ(sha256File(*stored), sha256File(movie));
    ASSERT_EQ(pasteboard->texts.size(), 1u);
    // The bytes the storage kept were not sent again.
    const auto after = pieces();
    ASSERT_GT(after.size(), piecesBefore);
    EXPECT_EQ(after[piecesBefore].rfind("bytes " + std::to_string(kept) + "-", 0), 0u) << after[piecesBefore];
    // Done: once its link has been on the clipboard a while, nothing comes
    // back at the start after.
    EXPECT_TRUE(runMainLoopUntil([] { return pm::test::unfinishedSaves().all().empty(); }));
}

// Saves left at earlier steps, and ones that cannot go on.
TEST_F(InterruptedUploadTest, EachStepOfAnUnfinishedSaveGoesOnOrTheUserIsAsked) {
    struct Case {
        const char* name;
        bool registered;          // the backend has the video
        bool openSession;         // an upload session was opened (and is left as given below)
        const char* sessionPath;  // replaces the session's address when given (one the storage does not know)
        std::int64_t sizeChange;  // the file changed since the save began
        bool goesOn;
    };
    const Case cases[] = {
        {"the file was complete, nothing registered yet", false, false, nullptr, 0, true},
        {"the video was registered, no session yet", true, false, nullptr, 0, true},
        {"the storage no longer knows the session", true, true, "/storage/session/forgotten", 0, true},
        {"the file changed since", true, false, nullptr, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearJournal();
        failures.clear();
        failed.reset();
        completions = 0;
        const fs::path movie = record(RecordingRecipe{}, 1000)->localPath();
        InterruptedUpload u;
        u.file = movie;
        u.clipName = std::string("Unfinished ") + c.name;
        u.size = fs::file_size(movie) + c.sizeChange;
        std::optional<CreateVideoResult> video;
        if (c.registered) {
            video = registerVideo(u.clipName);
            u.videoId = video->videoId;
        }
        if (c.openSession) u.sessionURL = server.baseURL() + c.sessionPath;
        ASSERT_TRUE(pm::test::unfinishedSaves().remember(u));

        startProgram();
        library->exportQueue()->resumeInterruptedUploads();
        ASSERT_TRUE(waitForEnd());
        if (c.goesOn) {
            ASSERT_EQ(completions, 1) << (failures.empty() ? "" : failures.front().description());
            // Registered once: before the end (by the test) or now.
            EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 1u);
            const auto all = records();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].status(), "uploaded");
            ASSERT_TRUE(all[0].videoId());
            if (video) {
                EXPECT_EQ(*all[0].videoId(), video->videoId);
            }
            auto stored = storage->uploadedVideo(*all[0].videoId());
            ASSERT_TRUE(stored);
            EXPECT_EQ(sha256File(*stored), sha256File(movie));
            EXPECT_TRUE(runMainLoopUntil([] { return pm::test::unfinishedSaves().all().empty(); }));
        } else {
            // Told at once, with Retry or Cancel; Cancel forgets the save.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(completions, 0);
            ASSERT_TRUE(failed);
            const auto all = records();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].status(), "uploaderror");
            EXPECT_EQ(pm::test::unfinishedSaves().all().size(), 1u);
            library->exportQueue()->cancel(*failed);
            EXPECT_TRUE(pm::test::unfinishedSaves().all().empty());
        }
        endProgram();
        fs::remove(storeFile);
    }
}

// The storage keeps its port from run to run, but when another account's
// program held that port while the backend was down, the storage listens
// elsewhere now; the old port may then stay taken, or nobody may listen
// there any more. The kept session's address leads nowhere: the save goes
// on with a new session for the same video, from the first byte, and not a
// byte goes to the other account.
TEST_F(InterruptedUploadTest, AKeptSessionAddressThatLeadsNowhereGivesWayToANewSession) {
    struct Case {
        const char* name;
        bool otherAccount;  // another account's program listens at the old port; else nothing does
    };
    const Case cases[] = {
        {"nothing listens at the session's port", false},
        {"another account listens at the session's port", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherAccount)
            if (const auto why = otherAccountUnavailable()) GTEST_SKIP() << *why;
        clearOutcomes();
        if (!library) startProgram();
        const fs::path movie = bigMovie();
        InterruptedUpload kept = cutOffAfterTheFirstPiece(movie, std::string("Moved ") + c.name);
        ASSERT_TRUE(kept.videoId && kept.sessionURL);
        const std::string storageURL = storage->storageURL();
        ASSERT_EQ(kept.sessionURL->rfind(storageURL + "/", 0), 0u) << "the session is not at the storage's port";
        std::optional<OtherAccountListener> squatter;
        int port = 0;
        if (c.otherAccount) {
            squatter.emplace(0, "HTTP/1.1 308 Resume Incomplete\r\nRange: bytes=0-0\r\nContent-Length: 0\r\n\r\n");
            port = squatter->port();
        } else {
            port = freePort();
        }
        ASSERT_GT(port, 0);
        kept.sessionURL = "http://127.0.0.1:" + std::to_string(port) + kept.sessionURL->substr(storageURL.size());
        ASSERT_TRUE(pm::test::unfinishedSaves().remember(kept));
        const std::size_t piecesBefore = pieces().size();
        server.clearJournal();

        startProgram();
        library->exportQueue()->resumeInterruptedUploads();
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(completions, 1) << (failures.empty() ? "" : failures.front().description());
        // The same video, not registered again, its movie the file byte for
        // byte, sent from the first byte under a new session.
        EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 0u);
        const auto all = records();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].status(), "uploaded");
        EXPECT_EQ(all[0].videoId(), kept.videoId);
        auto stored = storage->uploadedVideo(*kept.videoId);
        ASSERT_TRUE(stored);
        EXPECT_EQ(sha256File(*stored), sha256File(movie));
        const auto after = pieces();
        ASSERT_GT(after.size(), piecesBefore);
        EXPECT_EQ(after[piecesBefore].rfind("bytes 0-", 0), 0u) << after[piecesBefore];
        if (squatter) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(squatter->bytesReceived(), 0u) << "bytes went to the other account";
        }
        EXPECT_TRUE(runMainLoopUntil([] { return pm::test::unfinishedSaves().all().empty(); }));
        endProgram();
        fs::remove(storeFile);
    }
}

// The movie of a kept save changed (or went) after its upload was cut off:
// the bytes the storage holds are not the file's. The user is told which it
// is; Retry sends the file as it is now, from its first byte, as a video of
// its own (the one registered for the old file is deleted: the backend keeps
// one video of the clip); Cancel ends the save, whatever happened to the
// file, deletes the video it registered and nothing of the user's.
TEST_F(InterruptedUploadTest, AKeptSaveWhoseFileChangedGoesUpAsItIsNowOnRetryAndCancelEndsIt) {
    enum class Change { replaced, sameSize, removed };
    enum class Answer { retry, cancel };
    struct Case {
        const char* name;
        Change change;
        Answer answer;
        const char* told;  // what the failure says
    };
    const Case cases[] = {
        {"replaced, then Retry", Change::replaced, Answer::retry, "changed after its upload was cut off"},
        {"replaced, then Cancel", Change::replaced, Answer::cancel, "changed after its upload was cut off"},
        {"rewritten at the same size, then Retry", Change::sameSize, Answer::retry,
         "changed after its upload was cut off"},
        {"removed, then Retry and Cancel", Change::removed, Answer::retry, "is no longer where it was saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearOutcomes();
        if (!library) startProgram();
        const std::int64_t videosBefore = server.count("videos");  // those of the cases before
        const fs::path movie = bigMovie();
        const std::string name = std::string("Changed ") + c.name;
        const InterruptedUpload kept = cutOffAfterTheFirstPiece(movie, name);
        ASSERT_TRUE(kept.videoId && kept.sessionURL);
        // Another movie in its place, or none.
        const fs::path other = record(RecordingRecipe{}, 2000)->localPath();
        if (c.change == Change::replaced) {
            fs::copy_file(other, movie, fs::copy_options::overwrite_existing);
            ASSERT_NE(fs::file_size(movie), kept.size);
        } else if (c.change == Change::sameSize) {
            // Its last 4 KiB rewritten, its size the same.
            std::fstream f(movie, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(kept.size - 4096));
            f.write(std::string(4096, '\x5a').data(), 4096);
            f.close();
            ASSERT_EQ(fs::file_size(movie), kept.size);
        } else {
            fs::remove(movie);
        }
        const bool changed = c.change != Change::removed;
        const std::string movieNow = changed ? sha256File(movie) : std::string();
        const std::size_t piecesBefore = pieces().size();
        server.clearJournal();

        startProgram();
        library->exportQueue()->resumeInterruptedUploads();
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(failures.size(), 1u);
        ASSERT_TRUE(failed);
        EXPECT_NE(failures[0].description().find(c.told), std::string::npos) << failures[0].description();
        EXPECT_NE(failures[0].description().find(name), std::string::npos) << failures[0].description();
        EXPECT_EQ(failures[0].description().find("Server Error"), std::string::npos) << failures[0].description();
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0].status(), "uploaderror");
        EXPECT_EQ(pm::test::unfinishedSaves().all().size(), 1u);

        if (c.answer == Answer::retry) {
            failures.clear();
            library->exportQueue()->retry(*failed);
            ASSERT_TRUE(waitForEnd());
        }
        if (c.answer == Answer::retry && changed) {
            ASSERT_EQ(completions, 1) << (failures.empty() ? "" : failures.front().description());
            // One video at the backend, its movie the file as it is now, sent
            // from the first byte.
            EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 1u);
            EXPECT_EQ(server.count("videos"), videosBefore + 1);
            const auto all = records();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].status(), "uploaded");
            ASSERT_TRUE(all[0].videoId());
            EXPECT_NE(all[0].videoId(), kept.videoId);
            EXPECT_FALSE(storage->uploadedVideo(*kept.videoId));
            auto stored = storage->uploadedVideo(*all[0].videoId());
            ASSERT_TRUE(stored);
            EXPECT_EQ(sha256File(*stored), movieNow);
            const auto after = pieces();
            ASSERT_GT(after.size(), piecesBefore);
            EXPECT_EQ(after[piecesBefore].rfind("bytes 0-", 0), 0u) << after[piecesBefore];
            EXPECT_TRUE(runMainLoopUntil([] { return pm::test::unfinishedSaves().all().empty(); }));
        } else {
            if (c.answer == Answer::retry) {
                // Nothing to send: said again, and Cancel still ends it.
                ASSERT_EQ(failures.size(), 1u);
                EXPECT_NE(failures[0].description().find(c.told), std::string::npos) << failures[0].description();
            }
            EXPECT_EQ(completions, 0);
            library->exportQueue()->cancel(*failed);
            EXPECT_TRUE(library->exportQueue()->activeExport().empty());
            EXPECT_TRUE(records().empty()) << "the row is still in the list";
            EXPECT_TRUE(pm::test::unfinishedSaves().all().empty()) << "the save comes back at the next start";
            if (changed) {
                EXPECT_EQ(sha256File(movie), movieNow) << "the user's file was touched";
            }
            EXPECT_TRUE(fs::exists(other));
            // The video it registered, never whole, is gone from the backend.
            EXPECT_TRUE(runMainLoopUntil([&] { return server.count("videos") == videosBefore; }))
                << "the video is left behind";
            // The next start has nothing to go on with.
            endProgram();
            startProgram();
            library->exportQueue()->resumeInterruptedUploads();
            runMainLoopFor(std::chrono::milliseconds(300));
            EXPECT_TRUE(library->exportQueue()->activeExport().empty());
            EXPECT_EQ(library->exportQueue()->pendingCount(), 0);
        }
        endProgram();
        fs::remove(storeFile);
    }
}

// The storage holds the whole movie of a kept save whose video was not yet
// marked uploaded (the program ended, or the share could not be made), and
// the file changed since: the storage takes no other movie for that video.
// Retry uploads the file as it is now and ends with one video at the backend,
// holding the file's bytes; Cancel deletes the video, which only ever held
// the old bytes.
TEST_F(InterruptedUploadTest, AKeptSaveWhoseOldMovieTheStorageHoldsGoesUpAsItIsNowOrIsDeletedOnCancel) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "Retry" : "Cancel");
        clearOutcomes();
        if (!library) startProgram();
        const fs::path movie = record(RecordingRecipe{}, 1000)->localPath();
        const std::string oldBytes = sha256File(movie);
        // The movie goes up whole; the share is refused, so the video stays
        // "created" at the backend.
        server.setFault("POST", "/v1/shares", {400, R"({"errorCode":2000})"});
        library->exportQueue()->enqueue({}, std::nullopt, movie, kBackendDestination,
                                        retry ? "Whole then retried" : "Whole then cancelled", true);
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(failures.size(), 1u);
        const auto kept = pm::test::unfinishedSaves().find(movie);
        ASSERT_TRUE(kept && kept->videoId);
        const auto held = storage->uploadedVideo(*kept->videoId);
        ASSERT_TRUE(held) << "the storage does not hold the movie";
        EXPECT_EQ(sha256File(*held), oldBytes);
        endProgram();
        server.clearFaults();

        // Another movie in its place.
        RecordingRecipe shorter;
        shorter.frames = 40;
        const fs::path other = record(shorter, 2000)->localPath();
        fs::copy_file(other, movie, fs::copy_options::overwrite_existing);
        const std::string movieNow = sha256File(movie);
        ASSERT_NE(movieNow, oldBytes);
        clearOutcomes();
        startProgram();
        library->exportQueue()->resumeInterruptedUploads();
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(failures.size(), 1u);
        ASSERT_TRUE(failed);
        EXPECT_NE(failures[0].description().find("changed after its upload was cut off"), std::string::npos)
            << failures[0].description();

        failures.clear();
        if (retry) {
            library->exportQueue()->retry(*failed);
            ASSERT_TRUE(waitForEnd());
            ASSERT_EQ(completions, 1) << (failures.empty() ? "" : failures.front().description());
            EXPECT_EQ(server.count("videos"), 1) << "videos at the backend";
            const auto all = records();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].status(), "uploaded");
            ASSERT_TRUE(all[0].videoId());
            const auto stored = storage->uploadedVideo(*all[0].videoId());
            ASSERT_TRUE(stored);
            EXPECT_EQ(sha256File(*stored), movieNow);
            EXPECT_EQ(server.count("shares"), 1);
            EXPECT_TRUE(runMainLoopUntil([] { return pm::test::unfinishedSaves().all().empty(); }));
        } else {
            library->exportQueue()->cancel(*failed);
            EXPECT_TRUE(runMainLoopUntil([&] { return server.count("videos") == 0; }))
                << "the video holding the old bytes is left behind";
            EXPECT_FALSE(storage->uploadedVideo(*kept->videoId));
            EXPECT_EQ(sha256File(movie), movieNow) << "the user's file was touched";
            EXPECT_TRUE(pm::test::unfinishedSaves().all().empty());
        }
        endProgram();
        fs::remove(storeFile);
        {
            std::lock_guard lock(server.dbMutex());
            server.database().execute("DELETE FROM videos");
        }
    }
}

// The recordings a save is made from stay out of the periodic sweep while
// the save is noted and its clip not made yet: from the moment it is noted,
// and at a start that reads the saves the last run left unfinished.
TEST_F(InterruptedUploadTest, TheRecordingsOfASaveNotYetMadeAreNeeded) {
    const auto recording = record(RecordingRecipe{}, 1000);
    InterruptedUpload u;
    u.file = fs::path(recording->localPath()).parent_path() / "unmade clip.mp4";
    u.clipName = "unmade clip";
    u.recordings = {recording};
    ASSERT_TRUE(pm::test::unfinishedSaves().remember(u));
    EXPECT_TRUE(pm::test::neededRecordings().contains(recording->localPath()));

    // The next start knows them once it has read the list.
    pm::test::neededRecordings().set(InterruptedUploads::kSavesHolder, {});
    (void)pm::test::unfinishedSaves().all();
    EXPECT_TRUE(pm::test::neededRecordings().contains(recording->localPath()));

    // Made: the clip no longer needs them.
    u.recordings.clear();
    u.size = 10;
    ASSERT_TRUE(pm::test::unfinishedSaves().remember(u));
    EXPECT_FALSE(pm::test::neededRecordings().contains(recording->localPath()));
    pm::test::unfinishedSaves().forget(u.file);
}

// A save the last run left unfinished goes on to the destination it was made
// for, whichever that is: it is started for it, and any video the backend
// registers for it names that destination's storage.
TEST_F(InterruptedUploadTest, AnUnfinishedSaveGoesOnToItsOwnDestination) {
    const auto recording = record(RecordingRecipe{}, 1000);
    for (const auto& destination : shareDestinations()) {
        SCOPED_TRACE(std::string(destination.id));
        clearOutcomes();
        const fs::path movie = makeTempDir("kept-destination") / "Kept.mp4";
        fs::copy_file(recording->localPath(), movie);
        InterruptedUpload u;
        u.file = movie;
        u.clipName = "Kept";
        u.size = fs::file_size(movie);
        u.modified = modificationTime(movie);
        u.destination = std::string(destination.id);
        ASSERT_TRUE(pm::test::unfinishedSaves().remember(u));

        startProgram();
        std::vector<std::string> started;
        library->exportQueue()->didStart = [&started](ExportItem& item) { started.push_back(item.shareLocation()); };
        library->exportQueue()->resumeInterruptedUploads();
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(started, std::vector<std::string>{std::string(destination.id)});
        for (const auto& registered : server.journal("POST", "/v1/videos"))
            EXPECT_EQ(nlohmann::json::parse(registered.body).value("storageMode", ""), destination.id);
        const auto items = library->exportQueue()->activeExport();
        for (const auto& item : items) library->exportQueue()->cancel(item->exportID());
        pm::test::unfinishedSaves().forgetAll();
        endProgram();
    }
}

TEST_F(InterruptedUploadTest, SigningOutForgetsTheUnfinishedUploads) {
    InterruptedUpload u;
    u.file = "/nowhere/clip.mp4";
    u.clipName = "clip";
    u.size = 10;
    u.videoId = "v";
    u.sessionURL = "https://storage.invalid/session/secret";
    ASSERT_TRUE(pm::test::unfinishedSaves().remember(u));
    ASSERT_EQ(pm::test::unfinishedSaves().all(), std::vector<InterruptedUpload>{u});
    accountSession().logout();
    EXPECT_TRUE(pm::test::unfinishedSaves().all().empty());
}

}  // namespace
}  // namespace pm
