// The real `pelmarot-backend` program against one signed-in account or a slow
// client that would freeze, bloat or fool it: invitation floods, big pictures
// with many readers, slow and cut-off bodies, a full disk, floods of upload
// sessions and records, and the smaller ways in (backlog, ranges, the Dropbox
// stand-in's names, mistyped changes, bare line feeds, long Range headers).
// Every client here speaks to 127.0.0.1 only.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <regex>

#include "backend_process.h"
#include "platform/store/sqlite_database.h"
#include "raw_connection.h"
#include "support/test_util.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A value of the program's /proc status in KiB ("VmRSS:", "VmHWM:").
long memoryKB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

std::string head(const std::string& method, const std::string& target, const std::string& headers,
                 std::size_t contentLength) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

class BackendLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A refused body ends its connection while the client still sends.
        std::signal(SIGPIPE, SIG_IGN);
        folder = makeTempDir("backend-limits");
        ASSERT_TRUE(start(folder)) << backend.text();
        user = BackendUser::signIn(port, "me@example.org");
        ASSERT_FALSE(user.token.empty());
    }
    void TearDown() override {
        backend.kill();
        if (mounted) ::umount2(mounted->c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // The program with its database (and stored files) in `where`.
    bool start(const fs::path& where) {
        for (int attempt = 0; attempt < 5; ++attempt)
            if (backend.start(where / "backend.sqlite", port ? port : freePort())) {
                port = backend.port;
                return true;
            }
        return false;
    }
    int storagePort() {
        const std::string text = backend.text();
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(storage http://127\.0\.0\.1:(\d+))"))) return 0;
        return std::stoi(m[1]);
    }
    fs::path storage() const { return backend.database.parent_path() / "local-storage"; }
    std::vector<std::string> storedFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(storage(), ec)) names.push_back(e.path().filename().string());
        return names;
    }
    // One number the database holds, read beside the running program.
    std::int64_t count(const std::string& sql) {
        store::Database db;
        if (!db.open(backend.database, true)) return -1;
        store::Statement q(db, sql);
        return q.step() ? q.integer(0) : -1;
    }
    std::string uploaded(const std::string& data) {
        const std::string video = user.createVideo();
        const Reply session = openSession(user.uploadAddress(video).second);
        EXPECT_EQ(session.status, 201);
        EXPECT_EQ(putPiece(session.location, 0, data, data.size()).status, 200);
        return video;
    }
    // How long the signed-in user waits for its own account.
    std::chrono::milliseconds victimWait() {
        const auto started = Clock::now();
        auto c = user.client();
        c.set_read_timeout(20, 0);
        auto r = c.Get("/v1/user", user.auth());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return r && r->status == 200 ? took : 99999ms;
    }
    json patch(const std::string& video, const std::string& body, int* status = nullptr) {
        auto r = user.client().Patch("/v1/videos/" + video, user.auth(), body, "application/json");
        if (status) *status = r ? r->status : 0;
        auto g = user.client().Get("/v1/videos/" + video, user.auth());
        return g ? json::parse(g->body, nullptr, false) : json();
    }
    bool mountSmallDisk(const fs::path& at, const std::string& size) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
        mounted = at;
        return true;
    }

    fs::path folder;
    std::optional<fs::path> mounted;
    int port = 0;
    BackendProcess backend;
    BackendUser user;
};

TEST_F(BackendLimitsTest, InvitationFloodsAreRefusedAtOnceAndOthersAreStillAnswered) {
    const std::string video = user.createVideo();
    ASSERT_FALSE(video.empty());
    auto invite = [&](int first, int count) {
        json data = json::array();
        for (int i = 0; i < count; ++i) data.push_back("a" + std::to_string(first + i) + "@x.io");
        auto r = user.client().Post(
            "/v1/shares", user.auth(),
            json{{"videoId", video}, {"name", "Shared"}, {"type", "email"}, {"data", data}}.dump(), "application/json");
        return r ? r->status : 0;
    };
    // The video's share, with its first invited address.
    ASSERT_EQ(invite(0, 1), 200);
    // Ten floods of 20,000 short addresses at once: each refused at once,
    // and the account's owner answered meanwhile.
    std::vector<std::future<std::pair<int, std::chrono::milliseconds>>> floods;
    for (int i = 0; i < 10; ++i)
        floods.push_back(std::async(std::launch::async, [&, i] {
            const auto started = Clock::now();
            const int status = invite(i * 20000, 20000);
            return std::make_pair(status,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
        }));
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) slowest = std::max(slowest, victimWait());
    for (auto& f : floods) {
        const auto [status, took] = f.get();
        EXPECT_EQ(status, 413);
        // Refused without taking the addresses in: well under the time
        // 20,000 of them would take. (Ten at once under a sanitizer on a
        // busy machine took up to 5.4 s.)
        EXPECT_LT(took, 20s);
    }
    EXPECT_LT(slowest, 2s);

    // Invitations within the bounds are kept, each address once, up to the
    // bound of a video.
    for (int round = 0; round < 10; ++round) ASSERT_EQ(invite(round * 100, 100), 200) << round;
    EXPECT_EQ(invite(0, 100), 200) << "addresses invited already add nothing";
    EXPECT_EQ(invite(5000, 1), 413) << "a video is shared with at most 1,000 addresses";
    auto shared = user.client().Get("/v1/videos/" + video, user.auth());
    const std::string shareId = json::parse(shared->body).value("shareId", "");
    auto info = user.client().Get("/v1/shares/" + shareId + "/info", user.auth());
    ASSERT_TRUE(info);
    const auto emails = json::parse(info->body)["sharedEmails"];
    EXPECT_EQ(emails.size(), 1000u);
    // The invited see the video in their shared list.
    const auto invited = BackendUser::signIn(port, "a999@x.io");
    auto list = invited.client().Get("/v1/shared_videos", invited.auth());
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body).size(), 1u) << list->body;
}

TEST_F(BackendLimitsTest, PicturesAreCappedAndStreamedToManyReadersAndMessagesAreNotHeld) {
    const std::string video = user.createVideo();
    // A thumbnail is a picture: a few MiB at most.
    {
        RawConnection huge(port);
        huge.sendAll(head("PUT", Address::of(user.thumbnailAddresses(video)["originalUrl"]).target,
                          "Content-Type: image/jpeg\r\n", 16 * 1024 * 1024) +
                     randomBytes(65536, 21));
        EXPECT_EQ(huge.status(10s), 413);
    }

    // A video keeps a bounded number of pictures: one more is refused as a
    // limit of the video, not as a full disk.
    {
        const std::string another = user.createVideo();
        const std::string small = randomBytes(1024, 23);
        for (int i = 0; i < 4; ++i) {
            const auto places = user.thumbnailAddresses(another);
            ASSERT_EQ(send("PUT", places["originalUrl"], {}, small, "image/jpeg").status, 200);
            ASSERT_EQ(send("PUT", places["resizedUrl"], {}, small, "image/jpeg").status, 200);
        }
        const auto refused = send("PUT", user.thumbnailAddresses(another)["originalUrl"], {}, small, "image/jpeg");
        EXPECT_EQ(refused.status, 403) << refused.body;
        EXPECT_EQ(json::parse(refused.body, nullptr, false).value("errorCode", 0), 1022) << refused.body;
    }

    const std::string picture = randomBytes(3500 * 1024, 22);
    const auto addresses = user.thumbnailAddresses(video);
    ASSERT_EQ(send("PUT", addresses["originalUrl"], {}, picture, "image/jpeg").status, 200);
    const std::string url = addresses["originalUrl"];
    const std::string target = Address::of(url.substr(0, url.find('?'))).target;
    const long before = memoryKB(backend.pid, "VmHWM:");
    // Forty readers that wait before they read.
    std::vector<RawConnection> readers;
    for (int i = 0; i < 40; ++i) {
        readers.emplace_back(port);
        ASSERT_TRUE(readers.back().sendAll("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    std::this_thread::sleep_for(2s);
    for (auto& r : readers) {
        const std::string reply = r.readAll(10s);
        const auto body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(sha256Hex(reply.substr(body + 4, picture.size())), sha256Hex(picture));
    }
    EXPECT_LT(memoryKB(backend.pid, "VmHWM:") - before, 64 * 1024) << "KiB grown while serving the picture";

    // A contact message with a 30 MiB log: its size is what is kept.
    const std::string boundary = "bOuNdArY";
    const std::string log(30 * 1024 * 1024, 'l');
    const std::string form =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nIt broke\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"input\"; filename=\"p.log\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        log + "\r\n--" + boundary + "--\r\n";
    const long beforeMessage = memoryKB(backend.pid, "VmHWM:");
    auto r = user.client().Post("/v1/usermessage", user.auth(), form, "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(memoryKB(backend.pid, "VmHWM:") - beforeMessage, 24 * 1024) << "KiB grown while taking the message";
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE description = 'It broke' AND attachment_name = 'p.log'"
                    " AND attachment_size = " +
                    std::to_string(log.size())),
              1);
}

TEST_F(BackendLimitsTest, SlowBodiesLeaveWorkersForOthersAndEndByTheirRate) {
    const int storage = storagePort();
    const std::string data = randomBytes(100000, 23);
    const std::string video = uploaded(data);
    const Reply session = openSession(user.uploadAddress(user.createVideo()).second);
    ASSERT_EQ(session.status, 201);
    const std::string sessionPath = Address::of(session.location).target;
    // A hundred bodies on the API (no credential needed) and forty on the
    // storage host, each sending a byte a second.
    std::vector<std::pair<RawConnection, bool>> slow;
    for (int i = 0; i < 140; ++i) {
        const bool api = i < 100;
        slow.emplace_back(RawConnection(api ? port : storage), false);
        ASSERT_GE(slow.back().first.fd, 0);
        slow.back().first.sendAll(
            api ? head("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", 10000)
                : head("PUT", sessionPath, "Content-Range: bytes 0-99999/100000\r\n", 100000));
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        for (int i = 0; trickling && i < 30; ++i) {
            for (auto& [c, ended] : slow)
                if (!ended && !c.sendAll("e")) ended = true;
            std::this_thread::sleep_for(1s);
        }
    });
    std::this_thread::sleep_for(1500ms);
    std::chrono::milliseconds slowest{0};
    for (int round = 0; round < 8; ++round) {
        slowest = std::max(slowest, victimWait());
        const auto started = Clock::now();
        httplib::Client c("127.0.0.1", storage);
        c.set_read_timeout(20, 0);
        auto r = c.Get("/videos/" + video);
        ASSERT_TRUE(r);
        EXPECT_EQ(sha256Hex(r->body), sha256Hex(data));
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
        std::this_thread::sleep_for(1s);
    }
    EXPECT_LT(slowest, 2s);
    // Bodies that come slower than the backend takes them end (well before
    // they would be whole), and what they sent is not kept.
    std::this_thread::sleep_for(4s);
    int ended = 0;
    for (auto& [c, gone] : slow) {
        pollfd p{c.fd, POLLIN, 0};
        if (gone || (::poll(&p, 1, 0) > 0 && c.readAll(100ms).find("HTTP/1.1 2") == std::string::npos)) ++ended;
    }
    trickling = false;
    trickle.join();
    EXPECT_EQ(ended, 140);
    EXPECT_EQ(askCommitted(session.location, 100000).range, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
}

TEST_F(BackendLimitsTest, ABodyCutShortChangesNothing) {
    backend.kill();
    {
        // The Dropbox stand-in answers this token.
        store::Database db;
        ASSERT_TRUE(db.open(folder / "backend.sqlite"));
        ASSERT_TRUE(
            db.execute("CREATE TABLE IF NOT EXISTS backend_settings (name TEXT PRIMARY KEY, value TEXT NOT "
                       "NULL); INSERT OR REPLACE INTO backend_settings VALUES('dropbox_token', 'tok')"));
    }
    ASSERT_TRUE(start(folder)) << backend.text();
    const std::string video = user.createVideo();
    const auto addresses = user.thumbnailAddresses(video);
    const std::string picture = randomBytes(100000, 24);
    const std::string pictureTarget = Address::of(addresses["originalUrl"]).target;
    const std::string boundary = "b0und";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n" +
                             std::string(100000, 'd') + "\r\n--" + boundary + "--\r\n";
    const std::string auth = "Authorization: Bearer " + user.token + "\r\n";
    struct Case {
        std::string name, request;
        std::size_t whole;
    };
    const std::vector<Case> cases{
        {"picture", head("PUT", pictureTarget, "Content-Type: image/jpeg\r\n", picture.size()) + picture,
         picture.size()},
        {"message",
         head("POST", "/v1/usermessage", auth + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n",
              form.size()) +
             form,
         form.size()},
        {"dropbox",
         head("POST", "/dropbox/2/files/upload",
              "Authorization: Bearer tok\r\nDropbox-API-Arg: {\"path\":\"/cut.bin\"}\r\n"
              "Content-Type: application/octet-stream\r\n",
              1000000) +
             std::string(1000000, 'x'),
         1000000},
        {"account",
         head("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", 40) +
             "email=cut%40x.io&firstName=Cut&lastName=Off",
         40},
    };
    for (const auto& c : cases) {
        RawConnection conn(port);
        // Everything but the second half of the body, then the client goes.
        ASSERT_TRUE(conn.sendAll(c.request.substr(0, c.request.size() - c.whole / 2)));
        std::this_thread::sleep_for(300ms);
        ::shutdown(conn.fd, SHUT_WR);
        conn.readAll(10s);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_pictures"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email LIKE 'cut%'"), 0);
    for (const auto& name : storedFiles()) EXPECT_EQ(name.find("dropbox"), std::string::npos) << name;
    httplib::Client dropbox("127.0.0.1", port);
    auto link = dropbox.Post("/dropbox/2/sharing/create_shared_link_with_settings", {{"Authorization", "Bearer tok"}},
                             R"({"path":"/cut.bin"})", "application/json");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 409) << link->body;
    // The owner's retry with the whole picture is kept.
    EXPECT_EQ(send("PUT", addresses["originalUrl"], {}, picture, "image/jpeg").status, 200);
    auto read = user.client().Get(pictureTarget.substr(0, pictureTarget.find('?')));
    ASSERT_TRUE(read);
    EXPECT_EQ(sha256Hex(read->body), sha256Hex(picture));
}

TEST_F(BackendLimitsTest, OnAFullDiskEveryWriteIsAnswered507OrKept) {
    const fs::path disk = folder / "disk";
    if (!mountSmallDisk(disk, "6m"))
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    backend.kill();
    port = 0;
    ASSERT_TRUE(start(disk)) << backend.text();
    user = BackendUser::signIn(port, "me@example.org");
    ASSERT_FALSE(user.token.empty());
    const std::string video = user.createVideo();
    const std::string uploadURL = user.uploadAddress(user.createVideo()).second;
    // The disk fills up.
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(65536, 'f');
        while (filler.write(block.data(), block.size())) {}
    }
    auto c = user.client();
    struct Write {
        std::string what;
        int status;
        std::function<bool()> kept;  // asked after a restart
    };
    std::vector<Write> writes;
    const std::string big(200000, 'm');
    auto r = c.Post("/login", "email=new%40x.io&firstName=N&lastName=" + std::string(10000, 'n'),
                    "application/x-www-form-urlencoded");
    const std::string location = r ? r->get_header_value("Location") : "";
    writes.push_back({"sign-in", r ? r->status : 0, [&] {
                          const std::string token = location.substr(location.find("token=") + 6);
                          auto d = user.client().Post("/v1/devices/new", {{"Authorization", "Bearer " + token}}, "{}",
                                                      "application/json");
                          return d && d->status == 200;
                      }});
    r = c.Post("/v1/videos", user.auth(), json{{"name", big}}.dump(), "application/json");
    const std::string created = r && r->status == 200 ? json::parse(r->body).value("videoId", "") : "";
    writes.push_back({"video", r ? r->status : 0, [&] {
                          auto g = user.client().Get("/v1/videos/" + created, user.auth());
                          return g && g->status == 200;
                      }});
    r = c.Patch("/v1/videos/" + video, user.auth(), json{{"name", big + "x"}}.dump(), "application/json");
    writes.push_back({"rename", r ? r->status : 0, [&] {
                          auto g = user.client().Get("/v1/videos/" + video, user.auth());
                          return g && json::parse(g->body).value("name", "") == big + "x";
                      }});
    r = c.Post("/v1/events", user.auth(), json{{"deviceName", "d"}, {"message", big + "e"}}.dump(), "application/json");
    writes.push_back({"event", r ? r->status : 0,
                      [&] { return count("SELECT COUNT(*) FROM events WHERE length(message) = 200001") == 1; }});
    r = c.Post(
        "/v1/shares", user.auth(),
        json{{"videoId", video}, {"name", "Shared"}, {"type", "email"}, {"data", {big.substr(0, 200) + "@x"}}}.dump(),
        "application/json");
    writes.push_back({"share", r ? r->status : 0, [&] { return count("SELECT COUNT(*) FROM shares") == 1; }});
    const Reply session = openSession(uploadURL);
    writes.push_back({"session", session.status, [&] { return askCommitted(session.location, 10).status == 308; }});
    for (const auto& w : writes)
        EXPECT_TRUE(w.status == 507 || (w.status >= 200 && w.status < 400)) << w.what << ": " << w.status;
    // After a restart with room again, every write answered as done is there.
    backend.kill();
    fs::remove(disk / "filler");
    ASSERT_TRUE(start(disk)) << backend.text();
    int refused = 0;
    for (const auto& w : writes) {
        if (w.status == 507) {
            ++refused;
            continue;
        }
        EXPECT_TRUE(w.kept()) << w.what << " was answered " << w.status << " but not kept";
    }
    EXPECT_GT(refused, 0) << "a full disk refuses some of these writes";
}

// On a full disk the backend's reserve is kept for what lets the user out of
// it: a sign-in, the device's registration after it, and a delete, even when
// another account takes every byte the first of them left free, and after a
// piece of an upload failed for want of room (the bytes it wrote are not
// kept). The reserve is whole again as soon as the disk has the room.
TEST_F(BackendLimitsTest, OnAFullDiskTheReserveIsKeptForSignInAndDelete) {
    const fs::path disk = folder / "disk";
    if (!mountSmallDisk(disk, "8m"))
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    backend.kill();
    port = 0;
    ASSERT_TRUE(start(disk)) << backend.text();
    user = BackendUser::signIn(port, "me@example.org");
    ASSERT_FALSE(user.token.empty());
    const std::string video = user.createVideo();
    const Reply session = openSession(user.uploadAddress(user.createVideo()).second);
    ASSERT_EQ(session.status, 201);
    const fs::path reserve = disk / "space-reserve";
    auto allocated = [](const fs::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    };
    auto freeBytes = [&] {
        struct statvfs v {};
        return ::statvfs(disk.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
    };
    ASSERT_GE(allocated(reserve), 1u << 20);
    // Another account's writer takes every byte there is.
    int fillers = 0;
    auto fill = [&] {
        std::ofstream filler(disk / ("filler" + std::to_string(++fillers)), std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) filler.flush();
    };
    fill();
    // Some room comes back; a piece of 1 MiB does not fit in it.
    fs::resize_file(disk / "filler1", fs::file_size(disk / "filler1") - 300 * 1024);
    const auto roomBefore = freeBytes();
    ASSERT_GE(roomBefore, 256u * 1024);
    EXPECT_EQ(putPiece(session.location, 0, randomBytes(1 << 20, 31), 2 << 20).status, 507);
    EXPECT_GE(freeBytes(), roomBefore - 16 * 1024) << "the failed piece's bytes hold the room";
    EXPECT_EQ(askCommitted(session.location, 2 << 20).range, "");
    fill();

    // Signing in, then the device's registration: the other writer takes
    // whatever the first left free.
    auto c = user.client();
    auto login = c.Post("/login", "email=me%40example.org", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303) << login->body;
    fill();
    const std::string location = login->get_header_value("Location");
    const std::string token = location.substr(location.find("token=") + 6);
    auto device = c.Post("/v1/devices/again", {{"Authorization", "Bearer " + token}}, R"({"deviceName":"d"})",
                         "application/json");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->status, 200) << device->body;
    fill();
    auto deleted = c.Delete("/v1/videos/" + video, user.auth());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;

    // Room again: the next request makes the reserve whole.
    for (int i = 1; i <= fillers; ++i) fs::remove(disk / ("filler" + std::to_string(i)));
    auto mine = c.Get("/v1/user", user.auth());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
    EXPECT_GE(allocated(reserve), 1u << 20);
}

TEST_F(BackendLimitsTest, UnfinishedSessionsExpireAndWhatAnAccountHoldsIsBounded) {
    const std::string finished = uploaded(randomBytes(3000, 25));
    const std::string video = user.createVideo();
    const auto filesBefore = storedFiles().size();
    // A flood of sessions for one video keeps only its newest few.
    std::vector<std::string> sessions;
    for (int i = 0; i < 60; ++i) {
        const Reply s = openSession(user.uploadAddress(video).second);
        ASSERT_EQ(s.status, 201);
        sessions.push_back(s.location);
    }
    EXPECT_LE(storedFiles().size(), filesBefore + 3);
    EXPECT_EQ(askCommitted(sessions.front(), 100).status, 404);
    EXPECT_EQ(putPiece(sessions.back(), 0, "abc", 100).status, 308);
    // A week later the unfinished session is gone with its file; the
    // finished video stays.
    backend.kill();
    backend.environment = {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"},
                           {"FAKETIME", "+8d"},
                           {"DONT_FAKE_MONOTONIC", "1"}};
    if (!fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")) GTEST_SKIP() << "no libfaketime";
    ASSERT_TRUE(start(folder)) << backend.text();
    EXPECT_EQ(askCommitted(sessions.back(), 100).status, 404);
    EXPECT_EQ(storedFiles().size(), filesBefore);
    EXPECT_EQ(readVideo(port, finished).value_or("").size(), 3000u);

    // Events and contact messages: the newest are kept.
    auto c = user.client();
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(
            c.Post("/v1/events", user.auth(), json{{"message", std::to_string(i)}}.dump(), "application/json")->status,
            200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE message = '1099'"), 1);
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nhi\r\n--b--\r\n";
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(c.Post("/v1/usermessage", user.auth(), form, "multipart/form-data; boundary=b")->status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 100);
    // Accounts: a bounded number; the known ones still sign in.
    int refused = 0;
    for (int i = 0; i < 1010; ++i) {
        auto r = c.Post("/login", "email=u" + std::to_string(i) + "%40x.io", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        if (r->status == 507) ++refused;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1000);
    EXPECT_EQ(refused, 11);
    EXPECT_FALSE(BackendUser::signIn(port, "me@example.org").token.empty());
    // Sign-in tokens and devices of one account: the newest.
    for (int i = 0; i < 110; ++i) ASSERT_FALSE(BackendUser::signIn(port, "me@example.org").token.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM signin_tokens WHERE account_id = (SELECT id FROM accounts WHERE email ="
                    " 'me@example.org')"),
              20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE account_id = (SELECT id FROM accounts WHERE email ="
                    " 'me@example.org')"),
              100);
    user = BackendUser::signIn(port, "me@example.org");
    auto mine = user.client().Get("/v1/user", user.auth());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
    // Videos of one account.
    backend.kill();
    {
        store::Database db;
        ASSERT_TRUE(db.open(folder / "backend.sqlite"));
        ASSERT_TRUE(db.execute("BEGIN"));
        for (int i = 0; i < 10000; ++i)
            store::Statement(db,
                             "INSERT INTO videos(id, account_id, record) SELECT ?, id, '{}' FROM accounts WHERE "
                             "email = 'me@example.org'")
                .bind(1, "filled" + std::to_string(i))
                .exec();
        ASSERT_TRUE(db.execute("COMMIT"));
    }
    ASSERT_TRUE(start(folder)) << backend.text();
    auto r = c.Post("/v1/videos", user.auth(), R"({"name":"one too many"})", "application/json");
    ASSERT_TRUE(r);
    // A limit of the account, not a full disk: its own status and code.
    EXPECT_EQ(r->status, 403) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("errorCode", 0), 1020) << r->body;
}

TEST_F(BackendLimitsTest, ManyConnectionsAtOnceAreQueuedNotDropped) {
    // While the program is stopped nothing is accepted: the kernel's queue
    // of the port is all that holds the clients.
    ::kill(backend.pid, SIGSTOP);
    std::vector<int> sockets;
    for (int i = 0; i < 50; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        sockets.push_back(s);
    }
    std::this_thread::sleep_for(500ms);
    int connected = 0;
    for (int s : sockets) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (::poll(&p, 1, 0) > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) ++connected;
    }
    ::kill(backend.pid, SIGCONT);
    for (int s : sockets) ::close(s);
    EXPECT_EQ(connected, 50);
    EXPECT_LT(victimWait(), 2s);
}

// How the program's own end of the connection `client` sends and ends: its
// descriptor is taken from the program (pidfd_getfd, as its parent may) and
// asked; nullopt when the kernel does not let the test look.
struct ProgramsEnd {
    bool sendsAtOnce = false;    // Nagle's wait turned off
    bool endsWithReset = false;  // closing it would drop what is unsent
};
std::optional<ProgramsEnd> programsEnd(pid_t pid, const RawConnection& client, std::string* why) {
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof mine;
    ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&mine), &len);
    len = sizeof theirs;
    ::getpeername(client.fd, reinterpret_cast<sockaddr*>(&theirs), &len);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        *why = std::string("pidfd_open: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::optional<ProgramsEnd> answer;
    *why = "the program holds no socket connected to the test's";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
        if (fd < 0) {
            *why = std::string("pidfd_getfd: ") + std::strerror(errno);
            break;
        }
        sockaddr_in local{}, peer{};
        socklen_t a = sizeof local, b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) == 0 && local.sin_port == theirs.sin_port &&
            peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
            int on = 0;
            socklen_t size = sizeof on;
            ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size);
            linger lingering{};
            size = sizeof lingering;
            ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &size);
            answer = ProgramsEnd{on != 0, lingering.l_onoff != 0 && lingering.l_linger == 0};
        }
        ::close(fd);
        if (answer) break;
    }
    ::close(pidfd);
    return answer;
}

TEST_F(BackendLimitsTest, EveryAcceptedConnectionSendsItsRepliesAtOnceAndEndsWhole) {
    // With Nagle's wait a reply's last segment stays until the client
    // acknowledges the one before, up to 40 ms later, on every request of a
    // kept connection: the application's requests all go over kept ones.
    // Connections not served are reset when closed; one served is not (a
    // reset would drop the end of its last reply).
    for (const int at : {port, storagePort()}) {
        SCOPED_TRACE(at);
        RawConnection client(at);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(client.sendAll("GET /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at) + "\r\n\r\n"));
        // Answered: the program took the connection (a route it lacks is 404).
        EXPECT_NE(client.status(10s), 0);
        std::string why;
        const auto end = programsEnd(backend.pid, client, &why);
        if (!end) GTEST_SKIP() << "cannot look at the program's sockets: " << why;
        EXPECT_TRUE(end->sendsAtOnce);
        EXPECT_FALSE(end->endsWithReset);
    }
}

TEST_F(BackendLimitsTest, RangesThatOverlapOrAreTooManyAreRefused) {
    const int storage = storagePort();
    const std::string data = randomBytes(100000, 26);
    const std::string video = uploaded(data);
    std::string hundred = "bytes=0-";
    for (int i = 0; i < 99; ++i) hundred += ",0-";
    struct Case {
        std::string range;
        int status;
    };
    const std::vector<Case> cases{
        {hundred, 416},           {"bytes=0-99,50-149", 416}, {"bytes=-100,99900-", 416},
        {"bytes=0-9,20-29", 206}, {"bytes=10-19", 206},
    };
    for (const auto& c : cases) {
        RawConnection conn(storage);
        ASSERT_TRUE(
            conn.sendAll("GET /videos/" + video + " HTTP/1.1\r\nRange: " + c.range + "\r\nConnection: close\r\n\r\n"));
        const std::string reply = conn.readAll(10s);
        EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << c.range;
        EXPECT_LT(reply.size(), 2000u) << c.range;
    }
}

TEST_F(BackendLimitsTest, TheDropboxStandInKeepsEveryNameApartAndServesItsLinks) {
    backend.kill();
    {
        store::Database db;
        ASSERT_TRUE(db.open(folder / "backend.sqlite"));
        ASSERT_TRUE(
            db.execute("CREATE TABLE IF NOT EXISTS backend_settings (name TEXT PRIMARY KEY, value TEXT NOT "
                       "NULL); INSERT OR REPLACE INTO backend_settings VALUES('dropbox_token', 'tok')"));
    }
    ASSERT_TRUE(start(folder)) << backend.text();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    auto upload = [&](const std::string& path, const std::string& bytes) {
        auto r = c.Post("/dropbox/2/files/upload",
                        {{"Authorization", "Bearer tok"}, {"Dropbox-API-Arg", json{{"path", path}}.dump()}}, bytes,
                        "application/octet-stream");
        return r ? r->status : 0;
    };
    auto linkOf = [&](const std::string& path) -> std::string {
        auto r = c.Post("/dropbox/2/sharing/create_shared_link_with_settings", {{"Authorization", "Bearer tok"}},
                        json{{"path", path}}.dump(), "application/json");
        return r && r->status == 200 ? json::parse(r->body).value("url", "") : "";
    };
    auto fetch = [&](const std::string& url) -> std::string {
        if (url.empty()) return "(no link)";
        httplib::Client reader("127.0.0.1", Address::of(url).port);
        auto r = reader.Get(Address::of(url).target);
        return r && r->status == 200 ? r->body : "(status " + std::to_string(r ? r->status : 0) + ")";
    };
    ASSERT_EQ(upload("/q r.bin", "first"), 200);
    ASSERT_EQ(upload("/q_r.bin", "second"), 200);
    EXPECT_EQ(fetch(linkOf("/q r.bin")), "first");
    EXPECT_EQ(fetch(linkOf("/q_r.bin")), "second");
    // A name too long for Dropbox is refused as Dropbox does, not with 500.
    EXPECT_EQ(upload("/" + std::string(300, 'n') + ".mp4", "x"), 409);
    EXPECT_EQ(upload("/" + std::string(200, 'n') + ".mp4", "long"), 200);
    // An upload session whose last append is empty.
    auto start = c.Post("/dropbox/2/files/upload_session/start", {{"Authorization", "Bearer tok"}}, "abc",
                        "application/octet-stream");
    ASSERT_TRUE(start);
    ASSERT_EQ(start->status, 200);
    const std::string id = json::parse(start->body).value("session_id", "");
    auto append = c.Post("/dropbox/2/files/upload_session/append_v2",
                         {{"Authorization", "Bearer tok"},
                          {"Dropbox-API-Arg", json{{"cursor", {{"session_id", id}, {"offset", 3}}}}.dump()}},
                         "", "application/octet-stream");
    ASSERT_TRUE(append);
    EXPECT_EQ(append->status, 200) << append->body;
    auto finish =
        c.Post("/dropbox/2/files/upload_session/finish",
               {{"Authorization", "Bearer tok"},
                {"Dropbox-API-Arg",
                 json{{"cursor", {{"session_id", id}, {"offset", 3}}}, {"commit", {{"path", "/s.bin"}}}}.dump()}},
               "", "application/octet-stream");
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 200) << finish->body;
    EXPECT_EQ(fetch(linkOf("/s.bin")), "abc");
}

TEST_F(BackendLimitsTest, AChangeKeepsOnlyTheDocumentedTypes) {
    const std::string video = user.createVideo();
    const std::vector<std::string> mistyped{
        R"({"name":5})",        R"({"duration":"long"})", R"({"status":{"a":1}})", R"({"rawUrl":[1]})",
        R"({"thumbnailId":7})", R"({"name":null})",       R"({"duration":true})",
    };
    for (const auto& body : mistyped) {
        int status = 0;
        const json record = patch(video, body, &status);
        EXPECT_EQ(status, 400) << body;
        EXPECT_EQ(record.value("name", json()), "clip") << body;
        EXPECT_FALSE(record.contains("duration")) << body;
        EXPECT_EQ(record.value("status", json()), "created") << body;
    }
    int status = 0;
    const json record = patch(video, R"({"duration":12.5,"status":"uploaded","name":"mine"})", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(record.value("duration", 0.0), 12.5);
    EXPECT_EQ(record.value("status", ""), "uploaded");
    EXPECT_EQ(record.value("name", ""), "mine");
}

TEST_F(BackendLimitsTest, HeadsTheParserWouldReadOtherwiseAreAnsweredAtOnce) {
    const int storage = storagePort();
    struct Case {
        std::string request;
        int status;
    };
    const std::vector<Case> cases{
        // The parser ends a head only at CR LF CR LF.
        {"GET / HTTP/1.1\r\n\n", 400},
        // It takes only "chunked" as chunks: other codings would be read to the end.
        {"POST /login HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
        // It would read a GET's body into memory whole.
        {"GET /login HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n", 413},
    };
    const long before = memoryKB(backend.pid, "VmHWM:");
    for (const auto& c : cases) {
        std::vector<RawConnection> held;
        for (int i = 0; i < 200; ++i) {
            held.emplace_back(i % 2 ? port : storage);
            ASSERT_TRUE(held.back().sendAll(c.request));
            if (c.status == 413 && i < 4) held.back().sendAll(std::string(20000000, 'b'));
        }
        EXPECT_LT(victimWait(), 2s) << c.request;
        const auto started = Clock::now();
        for (auto& h : held) EXPECT_EQ(h.status(10s), c.status) << c.request;
        EXPECT_LT(Clock::now() - started, 3s) << c.request;
    }
    EXPECT_LT(memoryKB(backend.pid, "VmHWM:") - before, 32 * 1024) << "KiB grown";
}

TEST_F(BackendLimitsTest, LongRangeHeadersCostNeitherMemoryNorTime) {
    const int storage = storagePort();
    const std::string video = uploaded(randomBytes(5000, 27));
    std::string range = "bytes=0-1";
    while (range.size() < 8000) range += ",2-3";
    const long before = memoryKB(backend.pid, "VmRSS:");
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 512; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] {
            RawConnection c(i % 2 ? port : storage);
            c.sendAll("GET " + (i % 2 ? "/login" : "/videos/" + video) + " HTTP/1.1\r\nRange: " + range + "\r\n\r\n");
            return c.status(10s);
        }));
    for (auto& r : replies) EXPECT_EQ(r.get(), 416);
    EXPECT_LT(memoryKB(backend.pid, "VmRSS:") - before, 64 * 1024) << "KiB grown";
    EXPECT_LT(victimWait(), 2s);
}

}  // namespace
}  // namespace pm
