/*
 * Drives the cloud and Dropbox uploaders against the library fixture's local backend and storage,
 * using files of pseudo-random bytes. Each upload starts with share() or resume(), and the test
 * spins the main loop until the finish or error callback fills an Outcome. The storage's and
 * server's journals then show which requests went out, with their content ranges, routes and
 * headers, and SHA-256 sums compare the stored file with the source. Faults set beforehand make
 * single requests fail, commit partly or end early. FileStream, which cuts a file into pieces, is
 * checked on its own.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <regex>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "backend_client/requests.h"
#include "backend_client/shared_account.h"
#include "library/library_fixture.h"
#include "platform/defaults.h"
#include "share/destinations/backend/cloud_share.h"
#include "share/destinations/dropbox/dropbox_account.h"
#include "share/destinations/dropbox/dropbox_share.h"
#include "support/other_account.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Writes `size` bytes from a 64-bit Mersenne Twister seeded with the size itself, so two files of
// one size hold the same bytes. Each write is 8 bytes, the last cut to what remains: 4194305 bytes
// end with a 1-byte write.
fs::path randomFile(std::uint64_t size) {
    const fs::path file = makeTempDir("upload") / "movie.mp4";
    std::mt19937_64 rng(size);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t i = 0; i < size; i += 8) {
        const auto v = rng();
        out.write(reinterpret_cast<const char*>(&v),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(8, size - i)));
    }
    return file;
}

// What one upload ended with. ended() turns true once either callback has fired, and that is what
// the main-loop waits poll.
struct Outcome {
    bool finished = false;
    std::optional<std::string> link;
    std::optional<PelmarotError> error;
    bool ended() const { return finished || error; }
};

class CloudUploadTest : public LibraryFixture {
protected:
    // Every test here signs in first, since registering a video and uploading both need the
    // account's session.
    void SetUp() override {
        LibraryFixture::SetUp();
        ASSERT_TRUE(signIn());
    }
    // Creates a video record on the backend with the account's authorization headers and returns
    // the decoded reply, whose videoId later names the stored video.
    CreateVideoResult registerVideo() {
        httplib::Client client("127.0.0.1", server.port());
        httplib::Headers headers;
        for (const auto& h : authorizationHeaders(accountSession())) headers.emplace(h.name, h.value);
        auto r = client.Post("/v1/videos", headers, R"({"name":"n","deviceName":"d","storageMode":"pelmarot"})",
                             "application/json");
        EXPECT_TRUE(r && r->status == 200);
        return *CreateVideoResult::decode(http::Bytes(r->body.begin(), r->body.end()));
    }
    Outcome upload(const fs::path& file, CreateVideoResult bucket) { return upload(file, bucket, settings); }
    // The uploader reads its settings from `with`. Both callbacks write into the local Outcome by
    // reference, so the wait of up to 30 seconds has to end before it is returned.
    Outcome upload(const fs::path& file, CreateVideoResult bucket, const UserDefaults& with) {
        Outcome o;
        auto uploader = PelmarotCloudShare::make(file, bucket, requestAccount(), with);
        uploader->finishCallback = [&](const std::optional<std::string>& link) {
            o.finished = true;
            o.link = link;
        };
        uploader->errorCallback = [&](const PelmarotError& e) { o.error = e; };
        uploader->share();
        EXPECT_TRUE(runMainLoopUntil([&] { return o.ended(); }, std::chrono::seconds(30)));
        return o;
    }
    // What an upload of `file` with `with` logs while the storage is away once.
    std::string retryLog(const fs::path& file, const UserDefaults& with) {
        // One unavailable answer makes the storage refuse a piece, so the uploader must retry and
        // logs the delay it waits.
        localbackend::StorageFaults f;
        f.unavailable = 1;
        storage->setFaults(f);
        auto log = std::make_shared<std::ostringstream>();
        // The default logger is swapped for one writing into a string at debug level, and the
        // previous one is put back after the upload so later code logs as before.
        auto capture =
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log));
        capture->set_level(spdlog::level::debug);
        const auto previous = spdlog::default_logger();
        spdlog::set_default_logger(capture);
        auto bucket = registerVideo();
        auto o = upload(file, bucket, with);
        spdlog::set_default_logger(previous);
        EXPECT_TRUE(o.finished) << (o.error ? o.error->description() : "");
        // Despite the outage, every byte must end up stored.
        EXPECT_EQ(sha256File(*storage->uploadedVideo(bucket.videoId)), sha256File(file));
        return log->str();
    }
    // Content-Range headers of the PUTs to upload sessions, in the order the storage received
    // them.
    std::vector<std::string> contentRanges() {
        std::vector<std::string> list;
        for (const auto& e : storage->storageJournal())
            if (e.method == "PUT" && e.path.rfind("/session/", 0) == 0) list.push_back(e.contentRange);
        return list;
    }
    // The uploads' own settings, in a file of this test.
    UserDefaults settings{makeTempDir("settings") / "defaults.json"};
};

// 5242880 bytes go in 2097152-byte pieces: two full ones and a last one of 1048576 bytes, ending
// at byte 5242879.
TEST_F(CloudUploadTest, PiecesCarryTheirRangesAndTheStorageGetsEveryByte) {
    const auto file = randomFile(5242880);
    auto bucket = registerVideo();
    auto o = upload(file, bucket);
    ASSERT_TRUE(o.finished) << (o.error ? o.error->description() : "");
    // This destination finishes without a link.
    EXPECT_FALSE(o.link);
    EXPECT_EQ(contentRanges(), (std::vector<std::string>{"bytes 0-2097151/5242880", "bytes 2097152-4194303/5242880",
                                                         "bytes 4194304-5242879/5242880"}));
    // The upload opens with one POST to the video's storage address, marked as a resumable start.
    auto start = server.journal("POST", "/storage/upload/" + bucket.videoId);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("x-goog-resumable"), "start");
    EXPECT_EQ(start[0].header("Content-Type"), "video/mp4");
    EXPECT_FALSE(start[0].header("Authorization")) << "the signed address gets no backend headers";
    EXPECT_EQ(sha256File(*storage->uploadedVideo(bucket.videoId)), sha256File(file));
}

// With partialCommit the storage keeps only part of the first piece. The expected second range
// starts at 1048576 and runs a full 2097152 bytes to 3145727, so the uploader resends from the
// storage's count.
TEST_F(CloudUploadTest, APartialCommitIsResentFromWhereTheStorageStopped) {
    const auto file = randomFile(5000000);
    localbackend::StorageFaults f;
    f.partialCommit = 1;
    storage->setFaults(f);
    auto bucket = registerVideo();
    auto o = upload(file, bucket);
    ASSERT_TRUE(o.finished);
    const auto ranges = contentRanges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes 1048576-3145727/5000000") << "the second piece starts where the storage's bytes end";
    EXPECT_EQ(sha256File(*storage->uploadedVideo(bucket.videoId)), sha256File(file));
}

// finishEarly makes the storage declare the upload done before every byte has arrived. The
// uploader must report an error and never call finish.
TEST_F(CloudUploadTest, AStorageThatEndsTheUploadEarlyIsAFailureNotASuccess) {
    const auto file = randomFile(5000000);
    localbackend::StorageFaults f;
    f.finishEarly = 1;
    storage->setFaults(f);
    auto o = upload(file, registerVideo());
    EXPECT_FALSE(o.finished);
    ASSERT_TRUE(o.error);
}

// An empty file has no piece to send and a missing file has nothing to read, so both must end in
// an error. The empty one is expected as noInternetConnection.
TEST_F(CloudUploadTest, NoPieceToSendIsAnError) {
    const fs::path empty = makeTempDir("upload") / "empty.mp4";
    std::ofstream(empty).close();
    auto o = upload(empty, registerVideo());
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), PelmarotError::Kind::noInternetConnection);
    auto missing = upload(makeTempDir("upload") / "missing.mp4", registerVideo());
    ASSERT_TRUE(missing.error);
}

// An upload that goes on after a restart goes to the storage's remembered
// port. Another account may hold that port meanwhile (the storage then
// listens elsewhere): it gets not a byte of the movie, and the upload goes to
// a new session of the backend's storage, from the first byte.
TEST_F(CloudUploadTest, AResumedUploadSendsNoByteToAnotherAccountOnTheStoragePort) {
    // Skipped where a listener running under another account cannot be set up.
    if (const auto why = otherAccountUnavailable()) GTEST_SKIP() << *why;
    // Port 0 lets the system pick a free port. The listener replies with a canned 308 saying one
    // byte was received.
    OtherAccountListener squatter(0, "HTTP/1.1 308 Resume Incomplete\r\nRange: bytes=0-0\r\nContent-Length: 0\r\n\r\n");
    ASSERT_GT(squatter.port(), 0);
    const auto file = randomFile(3 * 1024 * 1024);
    const auto bucket = registerVideo();
    Outcome o;
    auto uploader = PelmarotCloudShare::make(file, bucket, requestAccount(), settings);
    uploader->finishCallback = [&](const std::optional<std::string>&) { o.finished = true; };
    uploader->errorCallback = [&](const PelmarotError& e) { o.error = e; };
    std::vector<std::string> opened;
    // Records each upload session the uploader opens; exactly one must open, and it must be on the
    // real storage.
    uploader->sessionOpened = [&](const std::string& url) { opened.push_back(url); };
    // Resumes at a session address on the listener's port with a 64-character id, the way a
    // restart would.
    uploader->resume("http://127.0.0.1:" + std::to_string(squatter.port()) + "/session/" + std::string(64, 'a'));
    ASSERT_TRUE(runMainLoopUntil([&] { return o.ended(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(o.finished) << (o.error ? o.error->description() : "");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(storage->storageURL() + "/session/", 0), 0u) << "the new session is not the storage's";
    // The 3145728 bytes start over from byte 0, in two pieces of 2097152 and 1048576 bytes.
    EXPECT_EQ(contentRanges(), (std::vector<std::string>{"bytes 0-2097151/3145728", "bytes 2097152-3145727/3145728"}));
    EXPECT_EQ(sha256File(*storage->uploadedVideo(bucket.videoId)), sha256File(file));
    // Gives any bytes already sent to the listener time to arrive before its count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.bytesReceived(), 0u) << "bytes of the movie went to the other account";
}

// "UploadRetryDelaySeconds" sets how long the first retry of a piece the
// storage could not take waits; a value that is not a number of seconds up to
// a minute is left out with a warning, and the built-in back-off holds.
TEST_F(CloudUploadTest, TheRetryDelaySettingSetsTheFirstBackOff) {
    // Each case sets or clears the retry-delay key and runs one upload through one storage outage.
    // It then looks for the delay in the retry line and for a warning naming the key.
    struct Case {
        const char* name;
        std::optional<DefaultsValue> setting;
        const char* retryLine;
        bool warned;
    };
    // Unset and rejected values leave the built-in first delay, logged as 0.01 s. Values 0.25 and
    // 1 are taken as given, while a string, -1 and 600 are rejected with a warning.
    const Case cases[] = {
        {"unset", std::nullopt, " in 0.01 s", false},
        {"a fraction", DefaultsValue(0.25), " in 0.25 s", false},
        {"whole seconds", DefaultsValue(std::int64_t{1}), " in 1 s", false},
        {"not a number", DefaultsValue(std::string("fast")), " in 0.01 s", true},
        {"below zero", DefaultsValue(-1.0), " in 0.01 s", true},
        {"past a minute", DefaultsValue(std::int64_t{600}), " in 0.01 s", true},
    };
    // The fixture's settings object is reused across iterations, which is why each case either
    // sets or removes the key.
    const auto file = randomFile(100000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting)
            settings.set(PelmarotCloudShare::kRetryDelayKey, *c.setting);
        else
            settings.remove(PelmarotCloudShare::kRetryDelayKey);
        const auto log = retryLog(file, settings);
        EXPECT_NE(log.find("[HTTP] retrying PUT "), std::string::npos) << log;
        // The newline anchors the expected delay at the end of the log line.
        EXPECT_NE(log.find(std::string(c.retryLine) + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("UploadRetryDelaySeconds") != std::string::npos, c.warned) << log;
    }
}

// Two uploads handed two settings files each wait the first back-off their
// own settings give.
TEST_F(CloudUploadTest, TwoUploadsKeepToTheSettingsTheyAreHanded) {
    // Each upload reads its own file: 0.25 s from the fixture's and 1 s from `other`. The two logs
    // must show their own delays, not one shared value.
    UserDefaults other(makeTempDir("settings") / "defaults.json");
    settings.set(PelmarotCloudShare::kRetryDelayKey, 0.25);
    other.set(PelmarotCloudShare::kRetryDelayKey, std::int64_t{1});
    const auto file = randomFile(100000);
    const auto first = retryLog(file, settings);
    const auto second = retryLog(file, other);
    EXPECT_NE(first.find("[HTTP] retrying PUT "), std::string::npos) << first;
    EXPECT_NE(first.find(" in 0.25 s\n"), std::string::npos) << first;
    EXPECT_NE(second.find(" in 1 s\n"), std::string::npos) << second;
}

// 4194304 bytes read in 2097152-byte pieces. The first piece reports half done, the second reaches
// the end, and a third call gives no data but still says complete. Made with true, the stream
// gives the whole file in one piece.
TEST(FileStream, PiecesAreConsecutiveAndEndExactly) {
    const auto file = randomFile(4194304);
    FileStream stream(file, false);
    auto a = stream.nextChunk();
    auto b = stream.nextChunk();
    auto c = stream.nextChunk();
    EXPECT_FALSE(a.didcomplete);
    EXPECT_TRUE(b.didcomplete);
    EXPECT_EQ(b.range.location, 2097152);
    EXPECT_FLOAT_EQ(a.completionAmount, 0.5f);
    EXPECT_FALSE(c.data);
    EXPECT_TRUE(c.didcomplete);
    FileStream whole(file, true);
    auto w = whole.nextChunk();
    EXPECT_TRUE(w.didcomplete);
    EXPECT_EQ(w.data->size(), 4194304u);
}

// The uploader sends each piece straight from the file: the records it
// goes by are nextChunk()'s, without the bytes.
TEST(FileStream, SkippingAPieceGivesItsRecordWithoutItsBytes) {
    // 4194305 bytes make three pieces, the last a single byte, so the loop covers two full pieces
    // and a short end.
    const auto file = randomFile(4194305);
    FileStream read(file, false), skipped(file, false);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto a = read.nextChunk();
        const auto b = skipped.skipChunk();
        ASSERT_TRUE(a.data && b);
        // skipChunk gives the same record as nextChunk without the data, and moves the position by
        // as much.
        EXPECT_FALSE(b->data);
        EXPECT_EQ(b->range.location, a.range.location);
        EXPECT_EQ(b->range.length, a.range.length);
        EXPECT_EQ(b->didcomplete, a.didcomplete);
        EXPECT_FLOAT_EQ(b->completionAmount, a.completionAmount);
        EXPECT_EQ(b->total, a.total);
        EXPECT_EQ(skipped.bytesRead(), read.bytesRead());
    }
    // Past the end, skipChunk gives nothing while nextChunk still reports completion.
    EXPECT_FALSE(skipped.skipChunk());
    EXPECT_TRUE(skipped.nextChunk().didcomplete);
    // After seeking to the second piece's start, the next skipped record begins there.
    ASSERT_TRUE(skipped.seek(2097152));
    EXPECT_EQ(skipped.skipChunk()->range.location, 2097152);
}

// A movie that loses its end after the upload began (its size was taken at
// the start) ends in an error, and the storage keeps no short movie.
TEST_F(CloudUploadTest, AMovieCutShortDuringTheUploadFailsAndLeavesNoVideo) {
    const auto file = randomFile(5242880);
    auto bucket = registerVideo();
    // Shrinks retry waits a thousandfold so the failing upload ends quickly. The policy is shared
    // by every uploader, so it is reset to a default RetryPolicy right after the wait.
    PelmarotCloudShare::defaultRetryPolicy().scale = 0.001;
    Outcome o;
    auto uploader = PelmarotCloudShare::make(file, bucket, requestAccount(), settings);
    uploader->finishCallback = [&](const std::optional<std::string>&) { o.finished = true; };
    uploader->errorCallback = [&](const PelmarotError& e) { o.error = e; };
    // The uploader was made while the file held 5242880 bytes, and the file is cut to 3000000
    // before share().
    std::filesystem::resize_file(file, 3000000);
    uploader->share();
    EXPECT_TRUE(runMainLoopUntil([&] { return o.ended(); }, std::chrono::seconds(30)));
    PelmarotCloudShare::defaultRetryPolicy() = http::RetryPolicy{};
    EXPECT_FALSE(o.finished);
    EXPECT_TRUE(o.error);
    EXPECT_FALSE(storage->uploadedVideo(bucket.videoId));
    // The third piece, which lies past the cut, must never have been sent.
    for (const auto& range : contentRanges()) EXPECT_NE(range, "bytes 4194304-5242879/5242880");
}

// --- Dropbox ------------------------------------------------------------

class DropboxUploadTest : public LibraryFixture {
protected:
    // Points the Dropbox API and content addresses in the standard settings at the local storage.
    // It then sets the client up with the test app key and links an account by storing a token.
    void SetUp() override {
        LibraryFixture::SetUp();
        UserDefaults::standard().set(DropboxSettings::kAPIURL, storage->dropboxURL());
        UserDefaults::standard().set(DropboxSettings::kContentURL, storage->dropboxURL());
        client.setup(dropboxAppKey());
        link("dropbox-test-token");
    }
    // The stored value is the JSON the client reads: the access token, an empty refresh token and
    // a zero expiry.
    void link(const std::string& token) {
        keyStore.setPassword("com.pelmarot.dropbox", dropboxAppKey(),
                             nlohmann::json{{"access_token", token}, {"refresh_token", ""}, {"expires_at", 0}}.dump());
    }
    // `keep` hands the uploader back so a test can read its progress after the end, and `account`
    // replaces the fixture's client.
    Outcome upload(const fs::path& file, std::shared_ptr<DropboxShare>* keep = nullptr,
                   const DropboxClient* account = nullptr) {
        Outcome o;
        auto uploader = DropboxShare::make(file, account ? *account : client);
        uploader->finishCallback = [&](const std::optional<std::string>& link) {
            o.finished = true;
            o.link = link;
        };
        uploader->errorCallback = [&](const PelmarotError& e) { o.error = e; };
        uploader->share();
        if (keep) *keep = uploader;
        EXPECT_TRUE(runMainLoopUntil([&] { return o.ended(); }, std::chrono::seconds(30)));
        return o;
    }
    // Paths of requests to the Dropbox routes with the 11-character "/dropbox/2/" prefix cut off,
    // e.g. "files/upload".
    std::vector<std::string> routes() {
        std::vector<std::string> list;
        for (const auto& e : server.journal())
            if (e.path.rfind("/dropbox/", 0) == 0) list.push_back(e.path.substr(11));
        return list;
    }  // The application's Dropbox client, as the destination hands it its uploads.
    DropboxClient client{keyStore};
};

// 2097152 bytes fit in one files/upload request, and the shared link is rewritten to end in
// ?raw=1.
TEST_F(DropboxUploadTest, SmallFileGoesInOneRequestAndItsLinkIsRaw) {
    const auto file = randomFile(2097152);
    auto o = upload(file);
    ASSERT_TRUE(o.finished) << (o.error ? o.error->description() : "");
    EXPECT_EQ(routes(), (std::vector<std::string>{"files/upload", "sharing/create_shared_link_with_settings"}));
    ASSERT_TRUE(o.link);
    EXPECT_TRUE(std::regex_match(*o.link, std::regex(server.baseURL() + "/dropbox/s/[0-9a-f]+/movie\\.mp4\\?raw=1")))
        << *o.link;
    EXPECT_EQ(sha256File(*storage->dropboxFile("movie.mp4")), sha256File(file));
}

// randomFile always names its file movie.mp4, so the first upload takes that name and the second
// clashes. The journal is cleared between them so routes() sees only the second.
TEST_F(DropboxUploadTest, SixMebibytesGoThroughASessionAndAClashIsRenamed) {
    const auto first = randomFile(1000);
    ASSERT_TRUE(upload(first).finished);
    server.clearJournal();
    const auto file = randomFile(6291456);
    std::shared_ptr<DropboxShare> uploader;
    auto o = upload(file, &uploader);
    ASSERT_TRUE(o.finished) << (o.error ? o.error->description() : "");
    EXPECT_EQ(routes(),
              (std::vector<std::string>{"files/upload_session/start", "files/upload_session/append_v2",
                                        "files/upload_session/finish", "sharing/create_shared_link_with_settings"}));
    // 6291456 bytes go as three 2097152-byte pieces over start, append and finish. The finish
    // cursor's offset of 4194304 counts the two pieces sent before it.
    auto finish = server.journal("POST", "/dropbox/2/files/upload_session/finish");
    auto arg = nlohmann::json::parse(*finish[0].header("Dropbox-API-Arg"));
    EXPECT_EQ(arg["cursor"]["offset"], 4194304);
    EXPECT_EQ(arg["commit"]["mode"], "add");
    EXPECT_EQ(arg["commit"]["autorename"], true);
    // The file is stored renamed as "movie (1).mp4", and the expected link path spells that name
    // as movie__1_.mp4.
    EXPECT_TRUE(
        std::regex_match(*o.link, std::regex(server.baseURL() + "/dropbox/s/[0-9a-f]+/movie__1_\\.mp4\\?raw=1")))
        << "the link names the renamed file: " << *o.link;
    EXPECT_EQ(sha256File(*storage->dropboxFile("movie (1).mp4")), sha256File(file));
    EXPECT_FLOAT_EQ(uploader->progress()->progressValue(), 1.0f);
}

// Progress is sampled on every main-loop pass and kept only when it changes, so seen lists each
// distinct value in order.
TEST_F(DropboxUploadTest, SessionProgressTrailsByOnePiece) {
    const auto file = randomFile(6291456);
    auto uploader = DropboxShare::make(file, client);
    std::vector<float> seen;
    bool done = false;
    uploader->finishCallback = [&](const std::optional<std::string>&) { done = true; };
    uploader->errorCallback = [&](const PelmarotError&) { done = true; };
    uploader->share();
    ASSERT_TRUE(runMainLoopUntil([&] {
        const float p = uploader->progress()->progressValue();
        if (seen.empty() || seen.back() != p) seen.push_back(p);
        return done;
    }));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_FLOAT_EQ(seen.front(), 0.f);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_FLOAT_EQ(seen.back(), 1.f);
    // With three pieces, only whole thirds may appear: 0, 1/3, 2/3 and 1.
    for (float p : seen)
        EXPECT_TRUE(p == 0.f || std::abs(p - 1.f / 3) < 1e-6 || std::abs(p - 2.f / 3) < 1e-6 || p == 1.f) << p;
}

// Each case fails one route with a set status and body, then checks the code the error maps to.
// The 3000000-byte files go through the upload session, the 1000-byte ones through files/upload.
TEST_F(DropboxUploadTest, ErrorsMapToTheApplicationsCodes) {
    struct Case {
        const char* name;
        const char* route;
        int status;
        const char* body;
        std::uint64_t size;
        std::function<void(const PelmarotError&)> check;
    } cases[] = {
        {"expired token on start", "/dropbox/2/files/upload_session/start", 401,
         R"({"error":{".tag":"expired_access_token"}})", 3000000,
         [](const PelmarotError& e) { EXPECT_EQ(e.code(), ServerErrorCode::DropboxexpiredAccessToken); }},
        {"full Dropbox on finish", "/dropbox/2/files/upload_session/finish", 409,
         R"({"error_summary":"path/insufficient_space/","error":{".tag":"path","path":{".tag":"insufficient_space"}}})",
         3000000, [](const PelmarotError& e) { EXPECT_EQ(e.code(), ServerErrorCode::DropboxInsufficientSpace); }},
        {"full Dropbox on the whole-file upload", "/dropbox/2/files/upload", 409,
         R"({"error_summary":"path/insufficient_space/","error":{".tag":"path","path":{".tag":"insufficient_space"}}})",
         1000,
         [](const PelmarotError& e) {
             // An insufficient-space reply to the whole-file upload is expected as an unknown
             // error with value -2, not as the space code the session finish gives.
             EXPECT_EQ(e.kind(), PelmarotError::Kind::unknown);
             EXPECT_EQ(e.intValue(), -2);
         }},
        {"server error", "/dropbox/2/files/upload", 500, "", 1000,
         [](const PelmarotError& e) { EXPECT_EQ(e.code(), ServerErrorCode::UnknownServerError); }},
        {"a link reply without a link", "/dropbox/2/sharing/create_shared_link_with_settings", 200, "{}", 1000,
         [](const PelmarotError& e) { EXPECT_EQ(e.code(), ServerErrorCode::UnknownClientError); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared first so each case fails only its own route.
        server.clearFaults();
        localbackend::Fault f;
        f.status = c.status;
        f.body = c.body;
        server.setFault("POST", c.route, f);
        auto o = upload(randomFile(c.size));
        EXPECT_FALSE(o.finished);
        ASSERT_TRUE(o.error);
        c.check(*o.error);
    }
}

// With the stored token deleted, the upload must end in an error within the wait rather than stay
// pending.
TEST_F(DropboxUploadTest, AnUnlinkedAccountFailsInsteadOfWaiting) {
    keyStore.deletePassword("com.pelmarot.dropbox", dropboxAppKey());
    auto o = upload(randomFile(1000));
    ASSERT_TRUE(o.error);
}

// The upload goes to the account of the client it is handed: one of another
// app, whose account is not linked here, fails and sends nothing, while the
// linked one stores the file.
TEST_F(DropboxUploadTest, TheUploadUsesTheAccountOfTheClientItIsHanded) {
    // A second client over the same key store but with another app key finds no token for that
    // key. Its upload ends with the invalid-token code and sends no Dropbox request at all.
    const auto file = randomFile(1000);
    DropboxClient otherApp(keyStore);
    otherApp.setup("another-app-key");
    const auto refused = upload(file, nullptr, &otherApp);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), PelmarotError::known(ServerErrorCode::DropboxinvalidAccessToken).code());
    EXPECT_TRUE(routes().empty()) << "something was sent without the account";
    const auto stored = upload(file);
    ASSERT_TRUE(stored.link) << (stored.error ? stored.error->description() : "no link");
    EXPECT_EQ(sha256File(*storage->dropboxFile(file.filename().string())), sha256File(file));
}

// rawFileLink drops everything from the first ? onward and appends ?raw=1, while a link without a
// query comes back unchanged.
TEST(DropboxLinks, RawFileLinkTable) {
    EXPECT_EQ(DropboxShare::rawFileLink("https://x/s/a.mp4?dl=0"), "https://x/s/a.mp4?raw=1");
    EXPECT_EQ(DropboxShare::rawFileLink("https://x/s/a?b?c"), "https://x/s/a?raw=1");
    EXPECT_EQ(DropboxShare::rawFileLink("https://x/s/a"), "https://x/s/a");
}

}  // namespace
}  // namespace pm
