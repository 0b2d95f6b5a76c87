// The storage of the real `pelmarot-backend` program, as its users and
// strangers on the same computer reach it: who may upload, what survives a
// restart, which bytes a piece may write, and who owns the port.
#include <gtest/gtest.h>

#include "backend_process.h"
#include "support/test_util.h"
#include "tools/local_backend/local_backend.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;

class BackendStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeTempDir("backend-process");
        ASSERT_TRUE(startBackend()) << backend.text();
    }
    void TearDown() override {
        backend.kill();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    bool startBackend() {
        for (int attempt = 0; attempt < 5; ++attempt)
            if (backend.start(folder / "backend.sqlite", port ? port : freePort())) return true;
        return false;
    }
    // Uploads `data` whole through a fresh session of `owner`.
    void upload(const BackendUser& owner, const std::string& videoId, const std::string& data) {
        const auto [status, url] = owner.uploadAddress(videoId);
        ASSERT_EQ(status, 200);
        const auto session = openSession(url);
        ASSERT_EQ(session.status, 201);
        const std::size_t piece = 2 * 1024 * 1024;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            const auto r = putPiece(session.location, at, data.substr(at, piece), data.size());
            ASSERT_EQ(r.status, at + piece >= data.size() ? 200 : 308) << at;
        }
    }

    fs::path folder;
    int port = 0;
    BackendProcess backend;
};

TEST_F(BackendStorageTest, StrangersAndOtherUsersCannotOpenWriteIntoOrReplaceAVideo) {
    port = backend.port;
    const auto owner = BackendUser::signIn(port, "owner@example.org");
    const auto other = BackendUser::signIn(port, "other@example.org");
    ASSERT_FALSE(owner.token.empty());
    ASSERT_FALSE(other.token.empty());
    const std::string video = owner.createVideo();
    const std::string othersVideo = other.createVideo();
    ASSERT_FALSE(video.empty());

    // Only the owner is handed the signed upload address.
    const auto [ownerStatus, signedURL] = owner.uploadAddress(video);
    ASSERT_EQ(ownerStatus, 200);
    EXPECT_EQ(other.uploadAddress(video).first, 404);
    const BackendUser stranger{port, "made-up"};
    EXPECT_EQ(stranger.uploadAddress(video).first, 401);

    // Without the owner's signature nobody opens a session for the video:
    // no signature, a made-up one, or the signature of another video.
    const std::string plain = "http://127.0.0.1:" + std::to_string(port) + "/storage/upload/" + video;
    const std::string othersSignature = other.uploadAddress(othersVideo).second;
    const std::string borrowed = plain + othersSignature.substr(othersSignature.find('?'));
    for (const std::string& url : {plain, plain + "?signature=" + std::string(64, '0'), borrowed})
        EXPECT_EQ(openSession(url).status, 403) << url;

    // The owner's session address carries a secret: neither counting nor the
    // other user's own session reaches it.
    const Reply ownersSession = openSession(signedURL);
    ASSERT_EQ(ownersSession.status, 201);
    const Reply othersSession = openSession(other.uploadAddress(othersVideo).second);
    ASSERT_EQ(othersSession.status, 201);
    const std::string secret = ownersSession.location.substr(ownersSession.location.rfind('/') + 1);
    EXPECT_GE(secret.size(), 32u) << ownersSession.location;
    const std::string host = ownersSession.location.substr(0, ownersSession.location.rfind('/') + 1);
    const std::string data = randomBytes(3 * 1024 * 1024 + 17, 1);
    for (const std::string& guess : {std::string("s1"), std::string("s2"), std::string("1"), std::string("0")})
        EXPECT_EQ(putPiece(host + guess, 0, "stranger's bytes", data.size()).status, 404) << guess;

    upload(owner, video, data);  // a second session of the owner's, finished
    ASSERT_EQ(readVideo(port, video).value_or("").size(), data.size());

    // The finished video is not replaced: no new session, not even the
    // owner's; the earlier open session completes without replacing it.
    EXPECT_EQ(openSession(owner.uploadAddress(video).second).status, 409);
    const std::string other3 = randomBytes(1000, 9);
    EXPECT_EQ(putPiece(ownersSession.location, 0, other3, other3.size()).status, 409);
    EXPECT_EQ(putPiece(ownersSession.location, 0, other3, other3.size()).status, 404) << "the refused session is gone";
    EXPECT_EQ(putPiece(othersSession.location, 0, other3, other3.size()).status, 200) << "the other user's own upload";
    EXPECT_EQ(sha256Hex(readVideo(port, video).value_or("")), sha256Hex(data));
    EXPECT_EQ(sha256Hex(readVideo(port, othersVideo).value_or("")), sha256Hex(other3));

    // Pictures: only at the owner's signed address, and never replaced.
    const auto thumbs = owner.thumbnailAddresses(video);
    ASSERT_TRUE(thumbs.contains("originalUrl"));
    const std::string picture = randomBytes(5000, 3);
    const std::string original = thumbs["originalUrl"];
    const std::string unsignedPicture = original.substr(0, original.find('?'));
    const std::string othersPicture = other.thumbnailAddresses(othersVideo)["originalUrl"];
    EXPECT_EQ(send("PUT", unsignedPicture, {}, picture, "image/jpeg").status, 403);
    EXPECT_EQ(
        send("PUT", unsignedPicture + othersPicture.substr(othersPicture.find('?')), {}, picture, "image/jpeg").status,
        403);
    EXPECT_EQ(send("PUT", original, {}, picture, "image/jpeg").status, 200);
    EXPECT_EQ(send("PUT", original, {}, picture, "image/jpeg").status, 200) << "the same picture again is a repeat";
    EXPECT_EQ(send("PUT", original, {}, randomBytes(5000, 4), "image/jpeg").status, 409);
}

TEST_F(BackendStorageTest, AnUploadInterruptedByARestartResumesAndEarlierVideosSurvive) {
    port = backend.port;
    const auto owner = BackendUser::signIn(port, "me@example.org");
    const std::string earlier = owner.createVideo();
    const std::string earlierData = randomBytes(2500000, 5);
    upload(owner, earlier, earlierData);

    // Two of three pieces are in when the backend is killed.
    const std::string video = owner.createVideo();
    const std::string data = randomBytes(5 * 1024 * 1024 + 333, 6);
    const std::size_t piece = 2 * 1024 * 1024;
    const Reply session = openSession(owner.uploadAddress(video).second);
    ASSERT_EQ(session.status, 201);
    ASSERT_EQ(putPiece(session.location, 0, data.substr(0, piece), data.size()).status, 308);
    ASSERT_EQ(putPiece(session.location, piece, data.substr(piece, piece), data.size()).status, 308);
    backend.kill(SIGKILL);
    ASSERT_TRUE(startBackend()) << backend.text();

    // The same session address answers with what it holds, and the upload
    // ends from there.
    const Reply held = askCommitted(session.location, data.size());
    EXPECT_EQ(held.status, 308);
    EXPECT_EQ(held.range, "bytes=0-" + std::to_string(2 * piece - 1));
    EXPECT_EQ(putPiece(session.location, 2 * piece, data.substr(2 * piece), data.size()).status, 200);
    EXPECT_EQ(sha256Hex(readVideo(port, video).value_or("")), sha256Hex(data));

    // The earlier video is still there, and a new upload after the restart
    // does not take its file.
    const std::string later = owner.createVideo();
    const std::string laterData = randomBytes(1000000, 7);
    upload(owner, later, laterData);
    EXPECT_EQ(sha256Hex(readVideo(port, earlier).value_or("")), sha256Hex(earlierData));
    EXPECT_EQ(sha256Hex(readVideo(port, later).value_or("")), sha256Hex(laterData));
    // The owner's signed address and the share page keep working too.
    EXPECT_EQ(owner.uploadAddress(video).first, 200);
}

TEST_F(BackendStorageTest, PiecesThatDoNotFitLeaveTheCommittedBytesIntact) {
    port = backend.port;
    const auto owner = BackendUser::signIn(port, "me@example.org");
    const std::string video = owner.createVideo();
    const std::string data = randomBytes(3000, 8);
    const Reply session = openSession(owner.uploadAddress(video).second);
    ASSERT_EQ(session.status, 201);
    ASSERT_EQ(putPiece(session.location, 0, data.substr(0, 1000), data.size()).status, 308);

    const std::string junk = randomBytes(2000, 99);
    struct Case {
        const char* name;
        std::string contentRange;
        std::string body;
        int status;
        std::uint64_t committedAfter;
    } cases[] = {
        {"backwards: only old bytes", "bytes 0-499/3000", junk.substr(0, 500), 308, 1000},
        {"a gap after the committed bytes", "bytes 1500-1999/3000", junk.substr(0, 500), 308, 1000},
        {"a body longer than its range", "bytes 1000-1499/3000", junk.substr(0, 800), 400, 1000},
        {"a body shorter than its range", "bytes 1000-1499/3000", junk.substr(0, 300), 400, 1000},
        {"past the declared total", "bytes 2500-3499/3000", junk.substr(0, 1000), 400, 1000},
        {"another total", "bytes 1000-1999/4000", junk.substr(0, 1000), 400, 1000},
        {"not a range", "bytes 1000-/3000", junk.substr(0, 10), 400, 1000},
        // Overlapping: the first 500 bytes are old and must not be written;
        // the rest are new.
        {"overlapping the committed bytes", "bytes 500-1499/3000", junk.substr(0, 500) + data.substr(1000, 500), 308,
         1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = send("PUT", session.location, {{"Content-Range", c.contentRange}}, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        const Reply held = askCommitted(session.location, data.size());
        EXPECT_EQ(held.range, "bytes=0-" + std::to_string(c.committedAfter - 1));
    }
    EXPECT_EQ(putPiece(session.location, 1500, data.substr(1500), data.size()).status, 200);
    const auto stored = readVideo(port, video);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), data.size()) << "nothing written past the declared total";
    EXPECT_EQ(sha256Hex(*stored), sha256Hex(data)) << "a refused piece wrote over committed bytes";

    // The stored movie is read in ranges, as a player seeks.
    const auto part = readVideo(port, video, {{"Range", "bytes=1000-1999"}});
    EXPECT_EQ(part.value_or(""), data.substr(1000, 1000));
}

TEST_F(BackendStorageTest, ASlowUploadHoldsUpNoOtherClient) {
    port = backend.port;
    const auto owner = BackendUser::signIn(port, "me@example.org");
    const std::string video = owner.createVideo();
    const std::string data = randomBytes(300000, 10);
    upload(owner, video, data);
    const std::string slowVideo = owner.createVideo();
    const Reply session = openSession(owner.uploadAddress(slowVideo).second);
    ASSERT_EQ(session.status, 201);

    // A client announces a piece and sends a few bytes of it, then stalls.
    const Address at = Address::of(session.location);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(at.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "PUT " + at.target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Range: bytes 0-99999/100000\r\n"
                             "Content-Length: 100000\r\n\r\n" +
                             std::string(100, 'x');
    ASSERT_EQ(::send(sock, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Meanwhile another client reads a video and asks about its own upload.
    // The stalled client holds its connection for the server's read time-out
    // (seconds); the others' answers come long before that (the bound is
    // generous for a busy machine).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sha256Hex(readVideo(port, video).value_or("")), sha256Hex(data));
    EXPECT_EQ(askCommitted(session.location, 100000).status, 308);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    ::close(sock);
}

// A client that sends the head of a piece and the first `sent` bytes of
// its body, then stalls (the socket; -1 when it cannot connect).
int stallPiece(const std::string& sessionURL, std::uint64_t first, const std::string& bytes, std::uint64_t total,
               std::size_t sent) {
    const Address at = Address::of(sessionURL);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(at.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(sock);
        return -1;
    }
    const std::string head = "PUT " + at.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Range: bytes " +
                             std::to_string(first) + "-" + std::to_string(first + bytes.size() - 1) + "/" +
                             std::to_string(total) + "\r\nContent-Length: " + std::to_string(bytes.size()) +
                             "\r\n\r\n" + bytes.substr(0, sent);
    for (std::size_t done = 0; done < head.size();) {
        const auto n = ::send(sock, head.data() + done, head.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return sock;
}

// The backend killed while a piece's bytes are arriving: after the restart
// the session holds only the pieces committed before, the bytes of the cut
// piece count for nothing, and the upload ends with the file's own bytes.
TEST_F(BackendStorageTest, AKillInTheMiddleOfAPieceLeavesOnlyTheCommittedBytes) {
    port = backend.port;
    const auto owner = BackendUser::signIn(port, "me@example.org");
    const std::string video = owner.createVideo();
    const std::string data = randomBytes(5 * 1024 * 1024 + 77, 12);
    const std::size_t piece = 2 * 1024 * 1024;
    const Reply session = openSession(owner.uploadAddress(video).second);
    ASSERT_EQ(session.status, 201);
    ASSERT_EQ(putPiece(session.location, 0, data.substr(0, piece), data.size()).status, 308);
    // The second piece's first megabyte arrives as other bytes than the
    // file's (what a piece cut short leaves is never trusted), then the
    // backend dies.
    const std::string wrong = randomBytes(piece, 13);
    const int sock = stallPiece(session.location, piece, wrong, data.size(), piece / 2);
    ASSERT_GE(sock, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    backend.kill(SIGKILL);
    ::close(sock);
    ASSERT_TRUE(startBackend()) << backend.text();

    const Reply held = askCommitted(session.location, data.size());
    EXPECT_EQ(held.status, 308);
    EXPECT_EQ(held.range, "bytes=0-" + std::to_string(piece - 1));
    EXPECT_FALSE(readVideo(port, video).has_value()) << "an unfinished upload is no video";
    EXPECT_EQ(putPiece(session.location, piece, data.substr(piece, piece), data.size()).status, 308);
    EXPECT_EQ(putPiece(session.location, 2 * piece, data.substr(2 * piece), data.size()).status, 200);
    const auto stored = readVideo(port, video);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), data.size());
    EXPECT_EQ(sha256Hex(*stored), sha256Hex(data));
}

// A client's piece stalls; its retry on a new connection arrives while the
// stalled one still holds the session. The retry's bytes are kept once the
// stalled piece ends, and the stalled piece's bytes count for nothing.
TEST_F(BackendStorageTest, ARetryWhileAStalledPieceHoldsTheSessionIsKept) {
    port = backend.port;
    const auto owner = BackendUser::signIn(port, "me@example.org");
    const std::string video = owner.createVideo();
    const std::string data = randomBytes(3 * 1024 * 1024 + 5, 14);
    const std::size_t piece = 2 * 1024 * 1024;
    const Reply session = openSession(owner.uploadAddress(video).second);
    ASSERT_EQ(session.status, 201);
    const int sock = stallPiece(session.location, 0, randomBytes(piece, 15), data.size(), 1000);
    ASSERT_GE(sock, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Reply retry;
    std::thread retrying([&] { retry = putPiece(session.location, 0, data.substr(0, piece), data.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(sock);  // the stalled piece ends short
    retrying.join();
    EXPECT_EQ(retry.status, 308);
    EXPECT_EQ(retry.range, "bytes=0-" + std::to_string(piece - 1));
    EXPECT_EQ(putPiece(session.location, piece, data.substr(piece), data.size()).status, 200);
    EXPECT_EQ(sha256Hex(readVideo(port, video).value_or("")), sha256Hex(data));
}

TEST_F(BackendStorageTest, ASecondBackendOnABusyPortExitsWithAClearError) {
    const auto owner = BackendUser::signIn(backend.port, "first@example.org");
    ASSERT_FALSE(owner.token.empty());
    BackendProcess second;
    ASSERT_TRUE(second.start(folder / "second.sqlite", backend.port, false));
    ASSERT_TRUE(second.exited(std::chrono::seconds(20))) << "the second backend keeps running on a busy port";
    EXPECT_NE(second.exitStatus, 0);
    EXPECT_NE(second.text().find("127.0.0.1:" + std::to_string(backend.port) + ": the port is already in use"),
              std::string::npos)
        << second.text();
    // Every request still reaches the first backend: its user is known.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(owner.uploadAddress(owner.createVideo()).first, 200);
}

// The journal of requests is a test feature: off in the program's options,
// and bounded when on.
TEST(BackendJournal, IsOffUnlessAskedAndBoundedWhenOn) {
    localbackend::LocalBackend::Options quiet;
    localbackend::LocalBackend::Options kept = localbackend::LocalBackend::testOptions();
    kept.journalMaxTotalBytes = 3 * 1024 * 1024;
    kept.journalMaxEntries = 100;
    EXPECT_FALSE(quiet.journal);
    for (const auto& options : {quiet, kept}) {
        localbackend::LocalBackend server(options);
        server.addRoute(
            "PUT", "/picture",
            [](const localbackend::LocalBackend::Call&, httplib::Response& res) { res.status = 200; },
            localbackend::LocalBackend::RouteOptions{2 * 1024 * 1024, {}, {}});
        ASSERT_TRUE(server.start());
        httplib::Client c("127.0.0.1", server.port());
        for (int i = 0; i < 10; ++i) {
            auto r = c.Put("/picture", std::string(1024 * 1024, static_cast<char>('a' + i)), "image/jpeg");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
        }
        const auto journal = server.journal();
        if (!options.journal) {
            EXPECT_TRUE(journal.empty());
        } else {
            std::size_t bytes = 0;
            for (const auto& e : journal) bytes += e.body.size();
            EXPECT_LE(bytes, kept.journalMaxTotalBytes);
            ASSERT_FALSE(journal.empty());
            EXPECT_EQ(journal.back().body, std::string(1024 * 1024, 'j')) << "the newest entry is kept";
        }
        server.stop();
    }
}

}  // namespace
}  // namespace pm
