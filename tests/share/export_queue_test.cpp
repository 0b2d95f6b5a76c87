#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "backend_client/backend_presence.h"
#include "editor/studio/studio_model.h"
#include "library/library_fixture.h"
#include "platform/files.h"
#include "recording/full_disk.h"
#include "share/application_saves.h"
#include "share/destinations/dropbox/dropbox_destination.h"
#include "share/export_queue.h"
#include "share/share_destination.h"
#include "support/file_sweeper.h"
#include "support/support_fakes.h"
#include "support/util.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;

class ExportQueueTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ASSERT_TRUE(signIn());
        auto queue = library->exportQueue();
        queue->didFail = [this](ExportItem& item, const PelmarotError& error) {
            failures.push_back(error);
            lastFailed = item.exportID();
        };
        queue->didComplete = [this](ExportItem&, const Media&) { ++completions; };
        // The user is told once the link is on the clipboard (it is by then).
        queue->setSaveJobs(
            std::make_shared<ClipSaveJobs>(saveServices([this](const std::string& link, const std::string& name) {
                announced.push_back(name + " " + link + (pasteboard->texts.empty() ? " (clipboard empty)" : ""));
            })));
    }

    // Two recordings, the stretch from 1 s into the first to 2 s into the
    // second, cropped to the middle of the picture.
    void enqueueClip(const std::string& name) { enqueueClipTo(exportFolder / name, name); }
    void enqueueClipTo(const fs::path& destination, const std::string& name) {
        auto a = record(RecordingRecipe{}, 1000);
        RecordingRecipe second;
        second.recordingId = 2;
        auto b = record(second, 1003);
        ExportRange range;
        range.startIndex = 0;
        range.endIndex = 1;
        range.startTime = 1001;
        range.endTime = 1005;
        range.duration = 4;
        range.cropRect = CropRect{0.25, 0.25, 0.5, 0.5};
        library->exportQueue()->enqueue({a, b}, range, destination, kBackendDestination, name, false);
    }

    // "clip.mp4" saved once, failing where its picture is uploaded: the
    // backend's disk is full for that one request.
    void saveFailingAtThePicture() {
        localbackend::Fault full;
        full.status = 507;
        full.body = R"({"error":"insufficient space"})";
        full.times = 1;
        server.setFault("PUT", R"(/storage/thumbnails/.*)", full);
        enqueueClip("clip.mp4");
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(failures.size(), 1u);
    }

    // The video the failed save of "clip.mp4" registered at the backend
    // (empty, and the test fails, when none is noted).
    std::string videoOfTheFailedSave() {
        const auto noted = unfinishedSaves().find(exportFolder / "clip.mp4");
        EXPECT_TRUE(noted && noted->videoId);
        return noted && noted->videoId ? *noted->videoId : std::string();
    }

    bool waitForEnd() {
        auto queue = library->exportQueue();
        return runMainLoopUntil(
            [&] {
                if (queue->pendingCount() > 0) return false;
                for (const auto& i : queue->activeExport())
                    if (!i->error()) return false;
                return true;
            },
            std::chrono::seconds(60));
    }

    std::optional<SharedVideo> onlyRecord() {
        library->localStorage()->waitForWrites();
        auto all = library->localStorage()->fetchAll();
        if (all.size() != 1) return std::nullopt;
        return all.front();
    }

    void expectUploadedEndToEnd(const fs::path& clip) {
        auto record = onlyRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status(), "uploaded");
        EXPECT_EQ(record->localPath(), clip.string());
        ASSERT_TRUE(record->videoId());
        const std::string id = *record->videoId();
        // The backend saw every step.
        EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 1u);
        EXPECT_GE(server.journal("GET", "/v1/videos/" + id + "/upload/thumbnail_url").size(), 1u);
        EXPECT_GE(server.journal("GET", "/v1/videos/" + id + "/upload/video_url").size(), 1u);
        auto patches = server.journal("PATCH", "/v1/videos/" + id);
        ASSERT_EQ(patches.size(), 2u);
        EXPECT_NE(patches[0].body.find("thumbnailId"), std::string::npos);
        auto final = nlohmann::json::parse(patches[1].body);
        EXPECT_EQ(final["status"], "uploaded");
        EXPECT_TRUE(final.contains("duration"));
        EXPECT_EQ(final.size(), 2u) << patches[1].body;
        EXPECT_EQ(server.journal("GET", "/v1/videos/" + id).size(), 1u);
        // Two JPEG pictures.
        int jpegs = 0;
        for (const auto& e : server.journal())
            if (e.method == "PUT" && e.path.rfind("/storage/thumbnails/", 0) == 0 && e.body.size() > 3 &&
                static_cast<unsigned char>(e.body[0]) == 0xFF && static_cast<unsigned char>(e.body[1]) == 0xD8)
                ++jpegs;
        EXPECT_GE(jpegs, 2);
        // The stored movie is the clip, byte for byte.
        auto stored = storage->uploadedVideo(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(sha256File(*stored), sha256File(clip));
        // The share link is on the clipboard and its page plays the video.
        ASSERT_EQ(server.journal("POST", "/v1/shares").size(), 1u);
        ASSERT_TRUE(record->shareId());
        ASSERT_EQ(pasteboard->texts.size(), 1u);
        EXPECT_EQ(pasteboard->texts[0], server.baseURL() + "/share/" + *record->shareId());
        httplib::Client client("127.0.0.1", server.port());
        auto page = client.Get("/share/" + *record->shareId());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find(storage->storageURL() + "/videos/" + id), std::string::npos);
        // The record names its two pictures, which read back as the JPEGs put.
        for (const auto& address : {record->thumbnail(), record->smallThumbnail()}) {
            ASSERT_TRUE(address);
            const std::string prefix = server.baseURL() + "/storage/thumbnails/" + id + "/";
            ASSERT_EQ(address->rfind(prefix, 0), 0u) << *address;
            auto picture = client.Get(address->substr(server.baseURL().size()));
            ASSERT_TRUE(picture);
            EXPECT_EQ(picture->status, 200);
            ASSERT_GT(picture->body.size(), 3u);
            EXPECT_EQ(static_cast<unsigned char>(picture->body[0]), 0xFF);
            EXPECT_EQ(static_cast<unsigned char>(picture->body[1]), 0xD8);
        }
    }

    std::vector<PelmarotError> failures;
    std::optional<ExportIdentifier> lastFailed;
    int completions = 0;
    std::vector<std::string> announced;  // "name link" of each link the user was told about
};

TEST_F(ExportQueueTest, SavedClipIsRenderedUploadedSharedAndRecorded) {
    enqueueClip("My clip.mp4");
    EXPECT_FALSE(library->exportQueue()->canTerminate()) << "a pending save holds quitting";
    ASSERT_TRUE(runMainLoopUntil([&] { return library->exportQueue()->pendingCount() == 0; }));
    {
        auto pending = onlyRecord();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->name(), "My clip") << "the record is named without the extension";
        EXPECT_EQ(pending->createdAt()->size(), std::string("2026-12-12T18:00:00.000+0000").size());
    }
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(failures.empty()) << failures[0].description();
    EXPECT_TRUE(library->exportQueue()->activeExport().empty());
    EXPECT_EQ(completions, 1);
    const fs::path clip = exportFolder / "My clip.mp4";
    ASSERT_TRUE(fs::exists(clip));
    auto exported = Util::exportedFiles();
    EXPECT_NE(std::find(exported.begin(), exported.end(), clip), exported.end())
        << "the clip is in the export folder's manifest";
    expectUploadedEndToEnd(clip);
    // The video keeps the name the user gave it, at the backend and in the
    // record after the upload (it became "My clip.mp4").
    const auto record = onlyRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name(), "My clip");
    const auto created = server.journal("POST", "/v1/videos");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(created[0].body)["name"], "My clip");
    EXPECT_EQ(announced, std::vector<std::string>{"My clip " + pasteboard->texts.at(0)});
}

// The save registers, uploads and shares the clip for the account it was
// handed: every request of it carries that account's device token, never
// the one of the account session signed in meanwhile.
TEST_F(ExportQueueTest, TheSaveGoesToTheAccountItWasHanded) {
    const auto bea = server.ensureAccount("bea@example.org", "Bea", "Bauer");
    std::optional<http::Response> activated;
    {
        http::Request request;
        request.method = "POST";
        request.url = backendURL(test::sharedSettings(), {"devices", "bea-device"});
        request.headers = {{"Authorization", "Bearer " + server.issueSignInToken(bea)}, {"Accept", "application/json"}};
        setJSONBody(request, DeviceInfo{}.toJSON());
        httpSession().send(std::move(request), [&](const http::Response& r) { activated = r; });
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return activated.has_value(); }));
    const auto beaToken = ActivationResult::decode(activated->body);
    ASSERT_TRUE(beaToken);
    ASSERT_NE(accountSession().deviceToken(), beaToken->token);
    auto handed = std::make_shared<test::HandedAccount>(beaToken->token, backendErrors(), httpSession(),
                                                        accountSession().settings());
    auto services = saveServices();
    services.account = handed.get();
    library->exportQueue()->setSaveJobs(std::make_shared<ClipSaveJobs>(services));
    server.clearJournal();

    enqueueClip("For Bea.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(failures.empty()) << failures[0].description();
    expectUploadedEndToEnd(exportFolder / "For Bea.mp4");
    int backendRequests = 0;
    for (const auto& e : server.journal()) {
        if (e.path.rfind("/v1/", 0) != 0) continue;
        ++backendRequests;
        EXPECT_EQ(e.header("Authorization"), "Bearer " + beaToken->token) << e.method << " " << e.path;
    }
    EXPECT_GE(backendRequests, 7);
    // The video is Bea's at the backend, and not the signed-in account's.
    const auto record = onlyRecord();
    ASSERT_TRUE(record && record->videoId());
    const auto statusFor = [&](const std::optional<std::string>& token) {
        http::Request request;
        request.url = backendURL(test::sharedSettings(), {"videos", *record->videoId()});
        request.headers = {{"Authorization", "Bearer " + token.value_or("")}, {"Accept", "application/json"}};
        std::optional<http::Response> reply;
        httpSession().send(std::move(request), [&](const http::Response& r) { reply = r; });
        EXPECT_TRUE(runMainLoopUntil([&] { return reply.has_value(); }));
        return reply && reply->status ? *reply->status : 0;
    };
    EXPECT_EQ(statusFor(beaToken->token), 200);
    EXPECT_NE(statusFor(accountSession().deviceToken()), 200);
}

// The save's requests, the pictures' upload among them, go through the HTTP
// session of the account it was handed. Here that session asks a busy
// backend again: the save outlives one busy answer at each step, which it
// would not through a session that does not ask again.
TEST_F(ExportQueueTest, TheSaveGoesThroughTheSessionOfItsAccount) {
    http::RetryPolicy retries;
    retries.scale = 0.01;
    retries.methods.insert("PATCH");
    http::Session patient({retries});
    auto handed = std::make_shared<test::HandedAccount>(*accountSession().deviceToken(), backendErrors(), patient,
                                                        accountSession().settings());
    auto services = saveServices();
    services.account = handed.get();
    library->exportQueue()->setSaveJobs(std::make_shared<ClipSaveJobs>(services));
    server.clearJournal();
    localbackend::Fault busyOnce;
    busyOnce.status = 503;
    busyOnce.times = 1;
    const std::pair<const char*, const char*> busy[] = {{"POST", "/v1/videos"},
                                                        {"PATCH", "/v1/videos/[^/]+"},
                                                        {"POST", "/v1/shares"},
                                                        {"PUT", "/storage/thumbnails/.*"}};
    for (const auto& [method, path] : busy) server.setFault(method, path, busyOnce);

    enqueueClip("Patient.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(failures.empty()) << failures[0].description();
    const auto record = onlyRecord();
    ASSERT_TRUE(record && record->videoId());
    EXPECT_EQ(record->status(), "uploaded");
    const auto stored = storage->uploadedVideo(*record->videoId());
    ASSERT_TRUE(stored);
    EXPECT_EQ(sha256File(*stored), sha256File(exportFolder / "Patient.mp4"));
    ASSERT_EQ(pasteboard->texts.size(), 1u);
    EXPECT_EQ(pasteboard->texts[0], server.baseURL() + "/share/" + record->shareId().value_or("?"));
    EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 2u);
    EXPECT_EQ(server.journal("POST", "/v1/shares").size(), 2u);
    EXPECT_EQ(server.journal("PATCH", "/v1/videos/" + *record->videoId()).size(), 3u);
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(ExportQueueTest, ADestinationOutsideTheExportFolderIsRefusedAndLeftAlone) {
    const fs::path elsewhere = makeTempDir("elsewhere") / "keep.mp4";
    ASSERT_TRUE(writeFileAtomically(elsewhere, "the user's own file"));
    enqueueClipTo(elsewhere, "keep.mp4");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(failures.size(), 1u) << "the save fails visibly";
    std::string kept;
    ASSERT_TRUE(readFile(elsewhere, kept));
    EXPECT_EQ(kept, "the user's own file");
}

TEST_F(ExportQueueTest, WithoutARangeTheRecordingIsKeptInTheExportFolderAndShared) {
    auto recording = record(RecordingRecipe{}, 1000);
    std::string recorded;
    ASSERT_TRUE(readFile(recording->localPath(), recorded));
    // Recordings are the application's own (0600); the clip is a document of
    // the user's and follows the umask.
    fs::permissions(recording->localPath(), fs::perms::owner_read | fs::perms::owner_write);
    const mode_t umaskBefore = ::umask(022);
    // A file of that name is the user's: the clip goes beside it.
    const std::string own = "the user's own file";
    std::ofstream(exportFolder / "whole.mp4") << own;
    library->exportQueue()->enqueue({recording}, std::nullopt, exportFolder / "whole.mp4", kBackendDestination,
                                    "whole.mp4", false);
    ASSERT_TRUE(runMainLoopUntil([&] { return library->exportQueue()->pendingCount() == 0; }));
    ASSERT_EQ(library->exportQueue()->activeExport().size(), 1u);
    const fs::path kept = library->exportQueue()->activeExport()[0]->saveLocation();
    EXPECT_EQ(kept, exportFolder / "whole 2.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(failures.empty()) << failures[0].description();
    expectUploadedEndToEnd(kept);
    std::string text;
    ASSERT_TRUE(readFile(exportFolder / "whole.mp4", text));
    EXPECT_EQ(text, own);
    // The recordings are swept after some hours; the saved clip stays, as recorded.
    fs::remove(recording->localPath());
    std::string clip;
    ASSERT_TRUE(readFile(kept, clip));
    EXPECT_TRUE(clip == recorded) << "the kept clip is not the recording";
    // It is the application's file: a sign-out may offer to remove it.
    const auto written = Util::exportedFiles();
    EXPECT_NE(std::find(written.begin(), written.end(), kept), written.end());
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    ::umask(umaskBefore);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the clip does not follow the umask";
}

// The export folder is full: the untrimmed save says so as a rendered one
// does, keeps no clip (nor a part of one) and uploads nothing; Retry, once
// there is room, saves and shares it.
TEST_F(ExportQueueTest, AnUntrimmedSaveIntoAFullExportFolderSaysTheDiskIsFull) {
    SmallDisk disk(makeTempDir("full") / "export", 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk to fill (mounting needs root): " << disk.whyNot();
    ASSERT_TRUE(ExportLocation::store(sessionSettings(), disk.folder()));
    RecordingRecipe recipe;
    recipe.frames = 150;
    auto recording = record(recipe, 1000);
    ASSERT_GT(fs::file_size(recording->localPath()), 8192u);
    disk.fill();
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(disk.folder())) before.insert(e.path());

    library->exportQueue()->enqueue({recording}, std::nullopt, disk.folder() / "whole.mp4", kBackendDestination,
                                    "whole.mp4", false);
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(failures.size(), 1u) << "the save did not fail";
    EXPECT_EQ(failures[0].description(), localizedString("ExportDiskFullDescription"));
    std::set<fs::path> after;
    for (const auto& e : fs::directory_iterator(disk.folder())) after.insert(e.path());
    EXPECT_EQ(after, before) << "a clip or a part of one was left in the full folder";
    EXPECT_TRUE(server.journal("POST", "/v1/videos").empty()) << "a video was registered";
    EXPECT_TRUE(storage->sessions().empty()) << "something was uploaded";
    EXPECT_EQ(onlyRecord()->status(), "uploaderror");

    disk.free();
    library->exportQueue()->retry(*lastFailed);
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(failures.size(), 1u) << failures.back().description();
    EXPECT_TRUE(library->exportQueue()->activeExport().empty());
    expectUploadedEndToEnd(disk.folder() / "whole.mp4");
    EXPECT_EQ(sha256File(disk.folder() / "whole.mp4"), sha256File(recording->localPath()));
}

// Quitting while a save runs says what becomes of it: noted, the next start
// finishes it; where nothing can be noted (a locked keyring), quitting stops it.
TEST_F(ExportQueueTest, TheQuitMessageSaysWhatTheNextStartDoes) {
    localbackend::Fault slow;
    slow.holdReply = true;
    slow.delayMs = 3000;
    slow.times = 1;
    server.setFault("POST", R"(/v1/videos)", slow);
    enqueueClip("clip.mp4");
    EXPECT_FALSE(library->exportQueue()->canTerminate());
    EXPECT_EQ(library->exportQueue()->terminateMessage(), localizedString("ExportKeptForNextStartOnQuit"));
    // The clip is rendered first: under a sanitizer on a busy machine that
    // alone took 22 s.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return !server.journal("POST", "/v1/videos").empty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(library->exportQueue()->terminateMessage(), localizedString("ExportKeptForNextStartOnQuit"));
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(failures.empty()) << failures[0].description();

    keyStore.locked = true;
    enqueueClip("second.mp4");
    EXPECT_FALSE(library->exportQueue()->canTerminate());
    EXPECT_EQ(library->exportQueue()->terminateMessage(), localizedString("ExportInProgressMessageOnQuit"));
    ASSERT_TRUE(waitForEnd());
}

struct FaultCase {
    const char* name;
    std::function<void(localbackend::LocalBackend&, localbackend::StorageRoutes&)> arm;
};

class ExportQueueFaults : public ExportQueueTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ExportQueueFaults, StorageTroubleStillEndsUploaded) {
    GetParam().arm(server, *storage);
    enqueueClip("clip.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(failures.empty()) << failures[0].description();
    expectUploadedEndToEnd(exportFolder / "clip.mp4");
}

INSTANTIATE_TEST_SUITE_P(Faults, ExportQueueFaults,
                         ::testing::Values(FaultCase{"Storage503ThreeTimes",
                                                     [](auto&, auto& storage) {
                                                         localbackend::StorageFaults f;
                                                         f.unavailable = 3;
                                                         storage.setFaults(f);
                                                     }},
                                           FaultCase{"ConnectionDroppedMidChunk",
                                                     [](auto&, auto& storage) {
                                                         localbackend::StorageFaults f;
                                                         f.dropMidChunk = 1;
                                                         storage.setFaults(f);
                                                     }},
                                           FaultCase{"Status308OnTheLastPiece",
                                                     [](auto&, auto& storage) {
                                                         localbackend::StorageFaults f;
                                                         f.lie308OnLastPiece = 1;
                                                         storage.setFaults(f);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportQueueTest, InvalidSessionEndsInUploadErrorAndRetrySucceeds) {
    localbackend::Fault f;
    f.status = 401;
    f.body = R"({"errorCode":1003})";
    f.times = 1;
    server.setFault("POST", R"(/v1/videos)", f);
    enqueueClip("clip.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code(), ServerErrorCode::DeviceIdTokenInvalid);
    auto record = onlyRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), "uploaderror");
    EXPECT_FALSE(library->exportQueue()->canTerminate()) << "a failed item waits for Retry or Cancel";
    EXPECT_EQ(signOuts.size(), 1u);
    // The user signs in again and retries.
    server.clearJournal();
    backendErrors().resetForTesting();
    listener->logins.clear();
    ASSERT_TRUE(signIn());
    library->exportQueue()->retry(*lastFailed);
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(library->exportQueue()->activeExport().empty());
    expectUploadedEndToEnd(exportFolder / "clip.mp4");
}

TEST_F(ExportQueueTest, StorageThatLosesBytesEndsInUploadErrorThenRetrySucceeds) {
    localbackend::StorageFaults f;
    f.insufficientSpace = 100;
    storage->setFaults(f);
    enqueueClip("clip.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(onlyRecord()->status(), "uploaderror");
    // The storage said its disk is full (507): the user is told so, not a number.
    EXPECT_EQ(failures[0].description(),
              "The backend's disk is full, so it could not keep what was sent. When it has room again, try once more.");
    storage->setFaults({});
    server.clearJournal();
    library->exportQueue()->retry(*lastFailed);
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(library->exportQueue()->activeExport().empty());
    expectUploadedEndToEnd(exportFolder / "clip.mp4");
}

// The backend's reason reaches the user at every step: its disk full at the
// first bytes sent (the picture), and what it keeps of one account reached,
// which is not a full disk.
TEST_F(ExportQueueTest, TheBackendsReasonIsTheUsersToReadAtEachStep) {
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        int status;
        const char* body;
        const char* words;
    };
    const Case cases[] = {
        {"disk full at the picture", "PUT", R"(/storage/thumbnails/.*)", 507, R"({"error":"insufficient space"})",
         "The backend's disk is full, so it could not keep what was sent. When it has room again, try once more."},
        {"disk full at the pictures' addresses", "GET", R"(/v1/videos/[^/]+/upload/thumbnail_url)", 507,
         R"({"error":"the body cannot be kept"})",
         "The backend's disk is full, so it could not keep what was sent. When it has room again, try once more."},
        {"videos of the account", "POST", R"(/v1/videos)", 403,
         R"({"errorCode":1020,"error":"this account holds as many videos as the backend keeps"})",
         "Your account holds as many videos as Pelmarot keeps (10,000), so the clip could not be saved. Delete "
         "videos you no longer need, then try again."},
        {"pictures of the video", "PUT", R"(/storage/thumbnails/.*)", 403,
         R"({"errorCode":1022,"error":"this video has as many pictures as the storage keeps"})",
         "This video has as many pictures as Pelmarot keeps, so its picture could not be saved. Delete the video "
         "and save the clip again."},
        {"shares of the video", "POST", R"(/v1/shares)", 403,
         R"({"errorCode":1021,"error":"this video has as many shares as the backend keeps"})",
         "This video has as many share links as Pelmarot keeps (100), so no new link could be made. Delete the "
         "video and save the clip again to share it anew."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        localbackend::Fault f;
        f.status = c.status;
        f.body = c.body;
        f.times = 1;
        server.setFault(c.method, c.path, f);
        failures.clear();
        enqueueClip("clip" + std::to_string(++n) + ".mp4");
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].description(), c.words);
        library->exportQueue()->cancel(*lastFailed);
    }
}

// A Retry starts a failed save anew: the video its failed attempt registered
// and never finished goes, so the backend ends with one video, the clip's.
TEST_F(ExportQueueTest, ARetriedSaveLeavesNoVideoOfItsFailedAttemptBehind) {
    ASSERT_NO_FATAL_FAILURE(saveFailingAtThePicture());
    ASSERT_EQ(server.count("videos"), 1);
    server.clearJournal();
    library->exportQueue()->retry(*lastFailed);
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(library->exportQueue()->activeExport().empty());
    expectUploadedEndToEnd(exportFolder / "clip.mp4");
    EXPECT_TRUE(runMainLoopUntil([&] { return server.count("videos") == 1; }))
        << server.count("videos") << " videos at the backend";
    EXPECT_TRUE(unfinishedSaves().unansweredDeletions().empty());
}

// Cancel while the backend does not answer: the deletion of the video the
// save registered is kept, and asked again (here at the next start) until
// the backend answers it.
TEST_F(ExportQueueTest, ACancelledSavesVideoGoesOnceTheBackendAnswersAgain) {
    ASSERT_NO_FATAL_FAILURE(saveFailingAtThePicture());
    const std::string videoId = videoOfTheFailedSave();
    ASSERT_FALSE(videoId.empty());

    localbackend::Fault down;
    down.dropConnection = true;
    server.setFault("GET", "/v1/videos/" + videoId, down);
    server.setFault("DELETE", "/v1/videos/" + videoId, down);
    test::LogCapture log;
    library->exportQueue()->cancel(*lastFailed);
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return log.contains("[PelmarotClipSave] The video of a cancelled save is kept for now"); },
        std::chrono::seconds(60)));
    EXPECT_EQ(server.count("videos"), 1);
    EXPECT_EQ(unfinishedSaves().unansweredDeletions(), (std::vector<UnansweredDeletion>{{videoId, true}}));
    EXPECT_TRUE(unfinishedSaves().all().empty()) << "the save comes back at the next start";

    server.clearFaults();
    library->exportQueue()->resumeInterruptedUploads();
    EXPECT_TRUE(runMainLoopUntil([&] { return server.count("videos") == 0; })) << "the video is left behind";
    EXPECT_TRUE(runMainLoopUntil([&] { return unfinishedSaves().unansweredDeletions().empty(); }));
    EXPECT_EQ(library->exportQueue()->pendingCount(), 0);
}

// The backend is down when the user cancels, and comes back during the same
// run: the deletion it did not answer is asked again as soon as it answers
// again (a request of the program's gets its reply, or the keeper says it
// started it), without a new save, Retry or start. While it stays down the
// deletion stays kept, whoever says it is back.
TEST_F(ExportQueueTest, ACancelledSavesVideoGoesAsSoonAsTheBackendAnswersAgainInTheSameRun) {
    // The saves' jobs hear the backend's return, as main wires them.
    BackendPresence presence(requestAccount().settings());
    const auto jobs = std::make_shared<ClipSaveJobs>(saveServices());
    library->exportQueue()->setSaveJobs(jobs);
    presence.setListener(jobs.get());
    struct Listening {
        http::Session& session;
        ~Listening() { session.setReplyListener(nullptr); }
    } listening{httpSession()};
    httpSession().setReplyListener(&presence);

    ASSERT_NO_FATAL_FAILURE(saveFailingAtThePicture());
    const std::string videoId = videoOfTheFailedSave();
    ASSERT_FALSE(videoId.empty());

    localbackend::Fault down;
    down.dropConnection = true;
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) server.setFault(method, ".*", down);
    test::LogCapture log;
    const std::string kept = "[PelmarotClipSave] The video of a cancelled save is kept for now";
    library->exportQueue()->cancel(*lastFailed);
    ASSERT_TRUE(runMainLoopUntil([&] { return log.count(kept) == 1; }, std::chrono::seconds(60)));
    // Said to be back while it is not: asked, unanswered, still kept.
    presence.backendAnswersAgain();
    ASSERT_TRUE(runMainLoopUntil([&] { return log.count(kept) == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(server.count("videos"), 1);
    EXPECT_EQ(unfinishedSaves().unansweredDeletions(), (std::vector<UnansweredDeletion>{{videoId, true}}));

    // Back: the next request of the program's (My videos' refresh) gets its
    // reply, and the video goes with nothing more from the user.
    server.clearFaults();
    library->sync(true);
    EXPECT_TRUE(runMainLoopUntil([&] { return server.count("videos") == 0; })) << "the video is left behind";
    EXPECT_TRUE(runMainLoopUntil([&] { return unfinishedSaves().unansweredDeletions().empty(); }));
    EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 1u) << "a save registered a video again";
    EXPECT_TRUE(log.contains("[PelmarotClipSave] The video of an unfinished save is deleted at the backend"));
}

// The backend on this computer stops answering at the movie's upload (its
// storage), and is still silent when the user cancels: the log says the
// backend on this computer did not answer, nothing of the Internet, and a
// missing answer is no refused session (no sign-out).
TEST_F(ExportQueueTest, NoAnswerFromTheStorageOfTheBackendOnThisComputerIsNotLoggedAsNoInternet) {
    localbackend::Fault silentStorage;
    silentStorage.status = 200;
    silentStorage.body = R"({"url":"http://127.0.0.1:)" + std::to_string(freePort()) + R"(/session/gone"})";
    server.setFault("GET", R"(/v1/videos/[^/]+/upload/video_url)", silentStorage);
    test::LogCapture log;
    enqueueClip("clip.mp4");
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(
        log.contains("[afValidate] Title: Failed to upload the video, Description: the backend on this "
                     "computer did not answer"))
        << log.text();
    EXPECT_TRUE(signOuts.empty());

    const auto noted = unfinishedSaves().find(exportFolder / "clip.mp4");
    ASSERT_TRUE(noted && noted->videoId);
    localbackend::Fault down;
    down.dropConnection = true;
    server.setFault("GET", "/v1/videos/" + *noted->videoId, down);
    library->exportQueue()->cancel(*lastFailed);
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return log.contains("[PelmarotClipSave] The video of a cancelled save is kept for now"); },
        std::chrono::seconds(60)));
    EXPECT_TRUE(
        log.contains("The video of a cancelled save is kept for now: the backend on this computer did not "
                     "answer"))
        << log.text();
    EXPECT_FALSE(log.contains("There is no Internet connection.")) << log.text();
    EXPECT_TRUE(signOuts.empty());
}

TEST_F(ExportQueueTest, CancelRemovesOnlyItsOwnRecordAndTwoQuickSavesStayApart) {
    localbackend::Fault f;
    f.status = 500;
    f.body = R"({"errorCode":1000})";
    f.times = 1;
    server.setFault("POST", R"(/v1/videos)", f);
    std::ofstream(exportFolder / "clip.mp4") << "the user's own file";
    enqueueClip("clip.mp4");
    enqueueClip("clip.mp4");
    EXPECT_EQ(library->exportQueue()->pendingCount(), 2);
    ASSERT_TRUE(runMainLoopUntil([&] { return library->exportQueue()->pendingCount() == 0; }));
    ASSERT_EQ(library->exportQueue()->activeExport().size(), 2u);
    const auto first = library->exportQueue()->activeExport()[0]->saveLocation();
    const auto second = library->exportQueue()->activeExport()[1]->saveLocation();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), exportFolder);
    EXPECT_NE(first, exportFolder / "clip.mp4") << "an existing file is not replaced";
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(failures.size(), 1u);
    library->exportQueue()->cancel(*lastFailed);
    // The other save goes on to the end and keeps its record.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return library->exportQueue()->activeExport().empty(); }, std::chrono::seconds(60)));
    library->localStorage()->waitForWrites();
    auto all = library->localStorage()->fetchAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status(), "uploaded");
    std::ifstream own(exportFolder / "clip.mp4");
    std::string text((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the user's own file");
}

// A save whose render waits for the test: then it reads every recording,
// writes the clip of their bytes and ends as a save that was shared.
class HeldRender final : public SavableClipType {
public:
    HeldRender(std::vector<VideoClipPtr> clips, fs::path clip) : clips_(std::move(clips)), clip_(std::move(clip)) {}
    void save() override {}
    std::shared_ptr<SavableProgress> savableProgress() override {
        if (!progress_) progress_ = std::make_shared<SavableProgress>(1, true);
        return progress_;
    }
    void render() {
        std::string bytes;
        for (const auto& c : clips_) {
            std::string part;
            if (!readFile(c->localPath(), part)) {
                return fileSaveErrorCallback(
                    PelmarotError::exportError("the recording " + c->localPath().filename().string() + " is gone"));
            }
            bytes += part;
        }
        ASSERT_TRUE(writeFileAtomically(clip_, bytes));
        // As the save does once its clip is made: nothing is left for a next start.
        pm::test::unfinishedSaves().forget(clip_);
        uploadFinishCallback("link", LocalMedia::withStatus(MediaStatus::uploaded));
    }

private:
    std::vector<VideoClipPtr> clips_;
    fs::path clip_;
    std::shared_ptr<SavableProgress> progress_;
};

class HeldRenders final : public SaveJobMaker {
public:
    explicit HeldRenders(Queue& workers) : workers_(workers) {}
    std::shared_ptr<SavableClipType> exportAndSave(std::vector<VideoClipPtr> clips, ExportRange, fs::path saveLocation,
                                                   std::string, std::string) override {
        made.push_back(std::make_shared<HeldRender>(std::move(clips), std::move(saveLocation)));
        return made.back();
    }
    std::shared_ptr<SavableClipType> save(fs::path saveLocation, std::string, std::string,
                                          std::optional<InterruptedUpload>) override {
        made.push_back(std::make_shared<HeldRender>(std::vector<VideoClipPtr>{}, std::move(saveLocation)));
        return made.back();
    }
    Queue& workers() override { return workers_; }
    std::vector<std::shared_ptr<HeldRender>> made;

private:
    Queue& workers_;
};

// The studio lets go of its recordings when it closes on Save; the save,
// whatever its destination, keeps them from the recordings sweep until its
// render has read them, and not after.
TEST_F(ExportQueueTest, ASaveToEachDestinationKeepsItsRecordingsFromTheSweepUntilRendered) {
    auto jobs = std::make_shared<HeldRenders>(globalQueue());
    library->exportQueue()->setSaveJobs(jobs);
    // Every sweep runs six hours after the recordings ended.
    struct SixHoursOn final : Clock {
        double now() const override { return systemClock().now() + FileSweeper::kRetention + 3600; }
    } later;
    UserDefaults settings(makeTempDir("settings") / "defaults.json");
    FileSweeper sweeper(settings, later, systemTimers(), mainQueue(), globalQueue(), dataFolder);
    sweeper.setRecordingNeeded([](const fs::path& movie) { return pm::test::neededRecordings().contains(movie); });
    sweeper.setExportFolder([this] { return std::optional<fs::path>(exportFolder); });
    int id = 0;
    for (const std::string destination : {kBackendDestination, kDropboxDestination}) {
        SCOPED_TRACE(destination);
        RecordingRecipe first, second;
        first.recordingId = ++id;
        second.recordingId = ++id;
        const std::vector<VideoClipPtr> clips = {record(first, 1000), record(second, 1003)};
        std::uintmax_t recorded = 0;
        for (const auto& c : clips) {
            ASSERT_TRUE(writeFileAtomically(c->metadataFile(), c->sidecarText()));
            recorded += fs::file_size(c->localPath());
        }
        sweeper.setRecordingLister([&](bool) {
            std::vector<SweptRecording> out;
            for (const auto& c : clips) out.push_back(sweptRecording(*c));
            return out;
        });
        ExportRange range;
        range.startIndex = 0;
        range.endIndex = 1;
        range.startTime = 1001;
        range.endTime = 1005;
        range.duration = 4;
        const fs::path clip = exportFolder / (destination + ".mp4");
        const auto before = jobs->made.size();
        library->exportQueue()->enqueue(clips, range, clip, destination, destination + ".mp4", false);
        sweeper.tick();  // while its record is made
        ASSERT_TRUE(runMainLoopUntil([&] { return jobs->made.size() == before + 1; }));
        sweeper.tick();  // while it renders
        for (const auto& c : clips) EXPECT_TRUE(fs::exists(c->localPath())) << c->localPath();

        jobs->made.back()->render();
        ASSERT_TRUE(runMainLoopUntil([&] { return library->exportQueue()->activeExport().empty(); }));
        EXPECT_TRUE(failures.empty()) << failures.front().description();
        failures.clear();
        EXPECT_EQ(fs::file_size(clip), recorded) << "the clip was not made of both recordings";
        // Rendered: the next sweep removes them (and leaves the clip).
        sweeper.tick();
        for (const auto& c : clips) {
            EXPECT_FALSE(fs::exists(c->localPath())) << c->localPath();
            EXPECT_FALSE(fs::exists(c->metadataFile())) << c->metadataFile();
        }
        EXPECT_TRUE(fs::exists(clip));
    }
}

TEST(SafeClipLocation, NamesStayInsideTheFolder) {
    const fs::path folder = makeTempDir("export");
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"clip.mp4", "clip.mp4"}, {"clip", "clip.mp4"}, {"../../etc/passwd", "-..-etc-passwd.mp4"},
        {"a/b", "a-b.mp4"},       {"..", nullptr},
    };
    for (const auto& c : cases) {
        auto p = safeClipLocation(folder, c.name);
        EXPECT_EQ(p.parent_path(), folder) << c.name;
        if (c.expected) {
            EXPECT_EQ(p.filename(), c.expected) << c.name;
        }
    }
    fs::remove_all(folder);
}

// A name already taken is passed over, whatever holds it: a file, a name a
// save under way reserved, or a link, also one whose target is gone (the
// clip would be written through it, to wherever it points).
TEST(SafeClipLocation, PassesOverTakenNames) {
    const fs::path folder = makeTempDir("export");
    const fs::path elsewhere = makeTempDir("elsewhere");
    std::ofstream(folder / "file.mp4") << "x";
    fs::create_symlink(elsewhere / "gone.mp4", folder / "dangling.mp4");
    std::ofstream(elsewhere / "there.mp4") << "x";
    fs::create_symlink(elsewhere / "there.mp4", folder / "link.mp4");
    struct Case {
        const char* name;
        std::set<fs::path> reserved;
        const char* expected;
    } cases[] = {
        {"free.mp4", {}, "free.mp4"},
        {"file.mp4", {}, "file 2.mp4"},
        {"reserved.mp4", {folder / "reserved.mp4"}, "reserved 2.mp4"},
        {"dangling.mp4", {}, "dangling 2.mp4"},
        {"link.mp4", {}, "link 2.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeClipLocation(folder, c.name, c.reserved), folder / c.expected) << c.name;
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
}

// The studio names the clip; the queue keeps that name: one cleaning rule.
TEST(SafeClipLocation, KeepsTheNameTheStudioGave) {
    const fs::path folder = makeTempDir("export");
    const std::string typed[] = {"holiday", "a\\b", "../x", " .dots", std::string(230, 'n'), "x.mp4"};
    for (const auto& t : typed) {
        const std::string name = clipFileName(t, 0);
        EXPECT_EQ(safeClipLocation(folder, name).filename().string(), name) << t;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace pm
