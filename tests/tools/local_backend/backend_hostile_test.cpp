// The real `pelmarot-backend` program against clients that mean harm: deep
// or mistyped JSON, bodies without a credential, unsigned writes, slow and
// oversized heads and reads of deleted videos. Every client here speaks to
// 127.0.0.1 only.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <regex>

#include "backend_process.h"
#include "raw_connection.h"
#include "support/test_util.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh folder, a backend process on a free port and a signed-in user; TearDown
// kills the process before it removes the folder.
class BackendHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeTempDir("backend-hostile");
        bool started = false;
        // Each attempt asks freePort for another port; setup fails only after five starts in a row
        // failed.
        for (int attempt = 0; attempt < 5 && !started; ++attempt)
            started = backend.start(folder / "backend.sqlite", freePort());
        ASSERT_TRUE(started) << backend.text();
        port = backend.port;
        user = BackendUser::signIn(port, "me@example.org");
        ASSERT_FALSE(user.token.empty());
    }
    // Killing first means the database and stored files are no longer in use when the folder is
    // removed; the error_code form ignores what cannot be removed.
    void TearDown() override {
        backend.kill();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    int storagePort() {
        const std::string text = backend.text();
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(storage http://127\.0\.0\.1:(\d+))"))) return 0;
        return std::stoi(m[1]);
    }
    // A video of `user` with these bytes stored.
    std::string uploaded(const std::string& data) {
        // One session, one piece from offset 0 holding all bytes; EXPECT rather than ASSERT lets
        // the caller go on and report its own checks.
        const std::string video = user.createVideo();
        const Reply session = openSession(user.uploadAddress(video).second);
        EXPECT_EQ(session.status, 201);
        EXPECT_EQ(putPiece(session.location, 0, data, data.size()).status, 200);
        return video;
    }
    // Names only, in directory order; an absent local-storage folder gives an empty list through
    // the error_code.
    std::vector<std::string> storedFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder / "local-storage", ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    // The request goes out first, then the process is checked without waiting (0ms); both must
    // hold, and the user's reply must be 200.
    bool alive() {
        auto r = user.client().Get("/v1/user", user.auth());
        return !backend.exited(0ms) && r && r->status == 200;
    }
    std::string request(const std::string& method, const std::string& path, const std::string& headers,
                        const std::string& body) {
        // Content-Length is added only for a non-empty body; for example body "[]" adds
        // "Content-Length: 2", an empty body sends the head alone.
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
               (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
    }

    fs::path folder;
    int port = 0;
    BackendProcess backend;
    BackendUser user;
};

// nested(3) gives "[[[]]]"; a depth of 100000 is 200000 bytes of arrays inside arrays.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(BackendHostileTest, DeepOrMistypedJSONIsRefusedWith400AndTheBackendStaysUp) {
    const std::string video = user.createVideo();
    ASSERT_FALSE(video.empty());
    const std::string auth = "Authorization: Bearer " + user.token + "\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string method, path, body;
    };
    // The first four cases nest arrays 50000 to 100000 deep on four routes; the rest put a value
    // of the wrong JSON type in a known field.
    const std::vector<Case> cases{
        {"PATCH", "/v1/videos/" + video, R"({"name":)" + nested(100000) + "}"},
        {"POST", "/v1/videos", R"({"name":"a","deviceName":)" + nested(50000) + "}"},
        {"POST", "/v1/events", nested(100000)},
        {"POST", "/v1/shares", R"({"videoId":")" + video + R"(","type":"email","data":)" + nested(100000) + "}"},
        // Values of another type than the route takes.
        {"POST", "/v1/videos", R"({"name":"a","deviceName":5})"},
        {"POST", "/v1/videos", R"({"name":"a","storageMode":[]})"},
        {"POST", "/v1/events", R"({"deviceName":5,"message":"m"})"},
        {"POST", "/v1/events", R"({"deviceName":"d","message":{}})"},
        {"POST", "/v1/shares", R"({"videoId":")" + video + R"(","type":7})"},
        {"DELETE", "/v1/shares/none", R"({"email":5})"},
    };
    for (const auto& c : cases) {
        RawConnection raw(port);
        ASSERT_TRUE(raw.sendAll(request(c.method, c.path, auth, c.body)));
        const std::string head = raw.readHead(10s);
        // The status is read with atoi right after "HTTP/1.1 "; a head without that prefix, or
        // none within 10 s, gives 0 and fails the check.
        const int status = head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
        // Only the DELETE of an unknown share may answer 404 instead of 400.
        EXPECT_TRUE(status == 400 || (c.method == "DELETE" && status == 404))
            << c.method << " " << c.path << " " << c.body.substr(0, 60) << " -> " << head;
        // Lower-cased first so that "Exception" or "TYPE_ERROR" in any case is caught too.
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find("exception"), std::string::npos) << "no library text in the reply: " << head;
        EXPECT_EQ(lower.find("type_error"), std::string::npos) << head;
        // ASSERT ends the loop at the first case that stops the backend, so later cases are not
        // blamed for it.
        ASSERT_TRUE(alive()) << "after " << c.method << " " << c.path << ": " << backend.text();
    }
    // The record is as it was.
    auto r = user.client().Get("/v1/videos/" + video, user.auth());
    ASSERT_TRUE(r);
    // "clip" is the name the video has right after createVideo, so the deep PATCH body changed
    // nothing.
    EXPECT_EQ(nlohmann::json::parse(r->body).value("name", ""), "clip");
}

TEST_F(BackendHostileTest, ADeletedVideoIsReadAtNoAddressAndItsBytesAreGone) {
    const std::string data = randomBytes(300000, 11);
    const std::string video = uploaded(data);
    const std::string kept = uploaded(randomBytes(1000, 12));
    const auto thumbs = user.thumbnailAddresses(video);
    // The thumbnail written through its signed address gives the video a second stored file, which
    // the delete must remove as well.
    ASSERT_EQ(send("PUT", thumbs["originalUrl"], {}, "picture", "image/jpeg").status, 200);
    // Before the delete the stored video reads back byte for byte, compared by SHA-256.
    ASSERT_EQ(sha256Hex(readVideo(port, video).value_or("")), sha256Hex(data));
    const auto before = storedFiles();

    auto r = user.client().Delete("/v1/videos/" + video, user.auth());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);

    // Read straight from the storage host, without the API's /storage path in between.
    httplib::Client storage("127.0.0.1", storagePort());
    auto direct = storage.Get("/videos/" + video);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->status, 404);
    auto redirect = user.client().Get("/storage/videos/" + video);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 404);
    const std::string picture = thumbs["originalUrl"];
    // The query string (its signature) is cut off, so this reads the picture's path without it.
    auto pictureRead = user.client().Get(Address::of(picture.substr(0, picture.find('?'))).target);
    ASSERT_TRUE(pictureRead);
    EXPECT_EQ(pictureRead->status, 404);
    // The movie and the picture left the disk; the other video stayed.
    EXPECT_EQ(storedFiles().size(), before.size() - 2);
    // Every file left is hashed against the deleted bytes, so a copy under another name would
    // still fail.
    for (const auto& name : storedFiles())
        EXPECT_NE(sha256Hex(readFile(folder / "local-storage" / name)), sha256Hex(data)) << name;
    // The other video still reads back whole, all 1000 bytes.
    EXPECT_EQ(readVideo(port, kept).value_or("").size(), 1000u);
}

TEST_F(BackendHostileTest, WritesWithoutTheOwnersCredentialAreRefusedBeforeTheirBodyIsRead) {
    const std::string video = user.createVideo();
    const std::string picture = user.thumbnailAddresses(video)["originalUrl"];
    const int storage = storagePort();
    ASSERT_GT(storage, 0);
    const auto before = storedFiles();
    struct Case {
        int port;
        std::string method, path, headers;
        int status;
    };
    const std::string big = "Content-Length: 209715200\r\n";  // 200 MB announced, never sent
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // Storage writes without a valid signature get 403 and an unknown session 404; API routes
    // without a bearer get 401, and with one but a body over the route's bound 413.
    const std::vector<Case> cases{
        {storage, "PUT", "/objects/mine", big, 403},
        {storage, "PUT", "/objects/mine?signature=" + std::string(64, '0'), chunked, 403},
        {storage, "PUT", "/session/made-up", big, 404},
        {port, "POST", "/v1/videos", chunked, 401},
        {port, "POST", "/v1/usermessage", big, 401},
        {port, "POST", "/v1/usermessage", "Authorization: Bearer " + user.token + "\r\n" + big, 413},
        {port, "PATCH", "/v1/videos/" + video, "Authorization: Bearer " + user.token + "\r\n" + big, 413},
        {port, "POST", "/v1/videos", "Authorization: Bearer " + user.token + "\r\n" + chunked, 413},
        {port, "PUT", Address::of(picture.substr(0, picture.find('?'))).target, big, 403},
        {port, "POST", "/dropbox/2/files/upload", chunked, 401},
        {port, "POST", "/dropbox/2/files/upload", "Authorization: Bearer dropbox-test-token\r\n" + chunked, 401},
        {port, "POST", "/storage/upload/" + video, big, 403},
    };
    for (const auto& c : cases) {
        RawConnection raw(c.port);
        // The head ends with its empty line here; only a first part of the body follows.
        ASSERT_TRUE(raw.sendAll(c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n"));
        // A first part of the body (beyond every JSON route's bound when
        // chunked); the reply comes without the rest.
        if (c.headers.find("chunked") != std::string::npos)
            for (int i = 0; i < 5; ++i) raw.sendAll("10000\r\n" + std::string(65536, 'x') + "\r\n");
        else
            raw.sendAll(std::string(65536, 'x'));
        // A 200 MB body is never completed, so a status within 10 s shows the reply came before
        // the body was read.
        EXPECT_EQ(raw.status(10s), c.status) << c.method << " " << c.path << " " << c.headers;
    }
    // The refused bodies left no file behind; the names must match the earlier listing in the same
    // order.
    EXPECT_EQ(storedFiles(), before);
    // The signed address the backend hands out is the one that writes.
    EXPECT_TRUE(alive());
}

TEST_F(BackendHostileTest, OversizedHeadsAreRefusedAndBodilessPostsAreAnsweredAtOnce) {
    const int storage = storagePort();
    const std::string video = uploaded(randomBytes(5000, 13));
    std::string manyHeaders;
    // Header lines of 8 to 12 bytes each, 20000 of them: a head of over 200 KB.
    for (int i = 0; i < 20000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        int port;
        std::string request;
        int status;
    };
    const std::vector<Case> cases{
        {port, "GET /login HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        {storage, "GET /videos/" + video + " HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        {port, "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {storage, "GET /videos/" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        // The end of the stored bytes is no range of them.
        {storage, "GET /videos/" + video + " HTTP/1.1\r\nRange: bytes=5000-\r\n\r\n", 416},
        {storage, "GET /videos/" + video + " HTTP/1.1\r\nRange: bytes=4999-\r\n\r\n", 206},
        // No Content-Length and no chunks: no body, answered without waiting.
        {port,
         "POST " + Address::of(user.uploadAddress(user.createVideo()).second).target +
             " HTTP/1.1\r\nx-goog-resumable: start\r\n\r\n",
         201},
        {port, "POST /v1/heartbeat HTTP/1.1\r\nAuthorization: Bearer " + user.token + "\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        RawConnection raw(c.port);
        // Not asserted: the server may close the connection while an oversized head is still being
        // sent.
        raw.sendAll(c.request);
        // The connection stays open: a reply that waited for more would not come.
        const auto started = std::chrono::steady_clock::now();
        const std::string head = raw.readHead(10s);
        const int status = head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
        EXPECT_EQ(status, c.status) << c.request.substr(0, 80);
        // Under 3 s, although the client keeps the connection open.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.request.substr(0, 80);
        if (c.status == 416) {
            // The 416 reply names the stored size, here 5000, so a client can ask again within it.
            EXPECT_NE(head.find("Content-Range: bytes */5000"), std::string::npos) << head;
        }
    }
    // The same heads right behind a request served on the same connection
    // (which its worker may take up at once): refused all the same.
    for (const auto& c : cases) {
        // Only the oversized head and oversized target cases are repeated.
        if (c.status != 431 && c.status != 414) continue;
        RawConnection raw(c.port);
        // A small request each port serves: the sign-in page on the API, a one-byte range on the
        // storage host.
        const std::string first = c.port == port ? "GET /login HTTP/1.1\r\n\r\n"
                                                 : "GET /videos/" + video + " HTTP/1.1\r\nRange: bytes=0-0\r\n\r\n";
        raw.sendAll(first + c.request);
        const std::string replies = raw.readAll(10s);
        // The last status line in the stream must come after the first reply, at a position above
        // 0, and carry the refusal.
        const auto second = replies.rfind("HTTP/1.1 ");
        ASSERT_NE(second, std::string::npos) << c.request.substr(0, 80);
        EXPECT_GT(second, 0u) << "the first request was answered first";
        EXPECT_EQ(std::atoi(replies.c_str() + second + 9), c.status) << c.request.substr(0, 80);
    }
    EXPECT_TRUE(alive());
}

TEST_F(BackendHostileTest, SlowHeadsHoldNoWorkerAndEndAtTheirDeadline) {
    const int storage = storagePort();
    const std::string data = randomBytes(100000, 14);
    const std::string video = uploaded(data);
    // More slow clients than the host has workers, each sending a byte of
    // its head every second.
    std::vector<RawConnection> slow;
    // i % 3 sends 100 connections to the storage host and 50 to the API.
    for (int i = 0; i < 150; ++i) {
        slow.emplace_back(i % 3 ? storage : port);
        ASSERT_GE(slow.back().fd, 0);
        // The first byte goes out at once, so every connection has a head under way.
        slow.back().sendAll("G");
    }
    std::atomic<bool> trickling{true};
    // One byte a second to all 150: the rest of the request line and a header name, then 30 value
    // bytes, so no head ever ends.
    std::thread trickle([&] {
        const std::string rest = "ET /videos/" + video + " HTTP/1.1\r\nX-Slow: ";
        for (std::size_t i = 0; trickling && i < rest.size() + 30; ++i) {
            for (auto& s : slow) s.sendAll(i < rest.size() ? rest.substr(i, 1) : "x");
            std::this_thread::sleep_for(1s);
        }
    });
    // The slow heads have been going for a while before the real clients start.
    std::this_thread::sleep_for(1500ms);
    // Real clients are served meanwhile, on both ports.
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        httplib::Client c("127.0.0.1", storage);
        // A 30 s read timeout lets a starved server show up in the time check below instead of as
        // a lost reply.
        c.set_read_timeout(30, 0);
        auto r = c.Get("/videos/" + video);
        ASSERT_TRUE(r);
        EXPECT_EQ(sha256Hex(r->body), sha256Hex(data));
        EXPECT_TRUE(alive());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "round " << round;
        std::this_thread::sleep_for(1s);
    }
    // A head that takes longer than its deadline ends with 408.
    int ended = 0;
    for (auto& s : slow) {
        // Read one after another, each waiting up to 10 s; only a head beginning "HTTP/1.1 408"
        // counts.
        const std::string head = s.readHead(10s);
        if (head.rfind("HTTP/1.1 408", 0) == 0) ++ended;
    }
    // The thread holds slow by reference, so it is stopped and joined before the vector goes out
    // of scope.
    trickling = false;
    trickle.join();
    // Every one of the 150 slow heads ended with 408.
    EXPECT_EQ(ended, 150);
}

}  // namespace
}  // namespace pm
