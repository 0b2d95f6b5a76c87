// The real `pelmarot-backend` program on a disk that is full: the user can
// still get out through the program. Deleting a video frees its room,
// signing in works, a restart serves, and a database that cannot be opened
// says so (not that the port is taken).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend_process.h"
#include "support/test_util.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;

// What the backend may take back of a freed room: the room it keeps in
// reserve (1 MiB) and its database's own writes.
constexpr std::uint64_t kSpaceReserveSlack = std::uint64_t{2} * 1024 * 1024;

std::uint64_t freeBytes(const fs::path& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// Writes `file` until the disk takes no more; the bytes written.
std::uint64_t fill(const fs::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "ab");
    if (!out) return 0;
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::uint64_t written = 0;
    const std::string block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
        while (std::fwrite(block.data(), 1, size, out) == size) written += size;
    std::fclose(out);
    return written;
}

// A small file system of its own (tmpfs of a fixed size), mounted for the
// test: only root may mount one.
class BackendFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a test run as root (to mount a small file system)";
        folder = makeTempDir("full-disk");
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
            GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        backend.kill();
        if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    }
    bool startBackend(bool waitUntilServing = true) {
        port = port ? port : freePort();
        return backend.start(folder / "backend.sqlite", port, waitUntilServing);
    }

    fs::path folder;
    bool mounted = false;
    int port = 0;
    BackendProcess backend;
};

TEST_F(BackendFullDiskTest, DeletingFreesRoomSigningInWorksAndARestartServes) {
    ASSERT_TRUE(startBackend()) << backend.text();
    auto owner = BackendUser::signIn(port, "me@example.org");
    ASSERT_FALSE(owner.token.empty());
    const std::string video = owner.createVideo();
    const std::string data = randomBytes(6 * 1024 * 1024, 3);
    {
        const auto [status, url] = owner.uploadAddress(video);
        ASSERT_EQ(status, 200);
        const auto session = openSession(url);
        ASSERT_EQ(session.status, 201);
        ASSERT_EQ(putPiece(session.location, 0, data, data.size()).status, 200);
    }
    const std::string kept = owner.createVideo();

    // Stopped, the disk filled, started again: it serves.
    backend.kill(SIGTERM);
    ASSERT_GT(fill(folder / "filler-1"), 0u);
    ASSERT_TRUE(startBackend()) << backend.text();
    EXPECT_EQ(backend.text().find("cannot listen"), std::string::npos) << backend.text();
    EXPECT_EQ(owner.uploadAddress(kept).first, 200) << "the user is no longer known";

    // The disk is full: what would take room is refused...
    fill(folder / "filler-2");
    EXPECT_EQ(owner.client().Post("/v1/videos", owner.auth(), R"({"name":"more"})", "application/json")->status, 507);
    // ...and deleting a video frees its room.
    const auto before = freeBytes(folder);
    auto deleted = owner.client().Delete("/v1/videos/" + video, owner.auth());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    EXPECT_GE(freeBytes(folder), before + data.size() - kSpaceReserveSlack) << "the video's room was not freed";
    EXPECT_FALSE(readVideo(port, video)) << "the deleted video is still served";
    auto listed = owner.client().Get("/v1/videos", owner.auth());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body.find(video), std::string::npos) << "the deleted video is still listed";

    // Full again: signing in (the web form, then the device) works.
    fill(folder / "filler-3");
    const auto again = BackendUser::signIn(port, "me@example.org");
    EXPECT_FALSE(again.token.empty()) << "the user cannot sign in on a full disk";
    EXPECT_EQ(again.uploadAddress(kept).first, 200);
}

// A database that cannot be opened is no port another backend holds.
TEST(BackendDatabaseFailure, IsToldAsSuch) {
    const auto folder = makeTempDir("no-database");
    fs::create_directory(folder / "backend.sqlite");  // a folder where the database would be
    BackendProcess backend;
    ASSERT_TRUE(backend.start(folder / "backend.sqlite", freePort(), false));
    ASSERT_TRUE(backend.exited(std::chrono::seconds(20))) << backend.text();
    EXPECT_EQ(backend.exitStatus, 5);
    EXPECT_NE(backend.text().find("pelmarot-backend: cannot open the database " + (folder / "backend.sqlite").string()),
              std::string::npos)
        << backend.text();
    EXPECT_EQ(backend.text().find("cannot listen"), std::string::npos) << backend.text();
}

}  // namespace
}  // namespace pm
