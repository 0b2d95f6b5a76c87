// The picture upload to a signed storage address.
#include <gtest/gtest.h>

#include <fstream>

#include "backend_client/utils_upload.h"
#include "backend_fixture.h"
#include "platform/counting_queue.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

class UploadImageTest : public test::BackendFixture {
protected:
    // Every PUT under /storage/thumbnails/ is answered 200 unless a test sets a fault.
    void SetUp() override {
        server.addRoute("PUT", "/storage/thumbnails/.*",
                        [](const localbackend::LocalBackend::Call&, httplib::Response& res) { res.status = 200; });
        BackendFixture::SetUp();
        picture = test::makeTempDir("pic") / "thumbnail.jpg";
        std::ofstream(picture, std::ios::binary) << std::string(100 * 1024, '\xd8');
    }
    struct Outcome {
        int successes = 0;
        std::vector<PelmarotError> failures;
    };
    // Each call returns as soon as either closure has fired once, so every test reads a single
    // upload's outcome.
    Outcome upload(const std::string& path, const std::string& url, Queue& workers = globalQueue()) {
        Outcome o;
        Utils::uploadImage(
            accountSession(), workers, ProcessType::VideoUpload("pelmarot"), path, url, [&o] { ++o.successes; },
            [&o](const ProcessType&, const PelmarotError& e) { o.failures.push_back(e); });
        EXPECT_TRUE(runMainLoopUntil([&] { return o.successes + o.failures.size() > 0; }));
        return o;
    }
    std::filesystem::path picture;
};

TEST_F(UploadImageTest, OnePutWithOnlyTheContentType) {
    const auto o = upload(picture.string(), server.baseURL() + "/storage/thumbnails/v/t/original.jpg");
    EXPECT_EQ(o.successes, 1);
    const auto puts = server.journal("PUT", "/storage/thumbnails/v/t/original.jpg");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body.size(), 100u * 1024u);
    EXPECT_EQ(puts[0].header("Content-Type"), "image/jpeg");
    EXPECT_EQ(puts[0].header("Authorization"), std::nullopt);
    // If there is no Accept header, the value falls back to "" and find gives npos. The check
    // therefore passes when the header is absent or lacks "application/json".
    EXPECT_EQ(puts[0].header("Accept").value_or("").find("application/json"), std::string::npos);
}

// The picture is read on the workers the upload is handed, and what reaches
// the storage is the picture's own bytes.
TEST_F(UploadImageTest, ThePictureIsReadOnTheWorkersItIsHanded) {
    std::string bytes(64 * 1024, '\0');
    // The bytes vary with their position, for example i = 9 gives 279 % 251 = 28. A body that was
    // reordered or re-encoded would therefore not compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(picture, std::ios::binary | std::ios::trunc) << bytes;
    test::CountingQueue workers(globalQueue());
    const auto o = upload(picture.string(), server.baseURL() + "/storage/thumbnails/v/t/small.jpg", workers);
    EXPECT_EQ(o.successes, 1);
    // CountingQueue passes work on to globalQueue and counts it; exactly one post means the file
    // was read once, on the handed workers.
    EXPECT_EQ(workers.posted(), 1);
    const auto puts = server.journal("PUT", "/storage/thumbnails/v/t/small.jpg");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, bytes);
}

TEST_F(UploadImageTest, FailuresReachTheFailureClosureOnce) {
    localbackend::Fault f;
    f.status = 403;
    f.body = "denied";
    // times = 1 limits the fault to a single request, so each upload below meets it once.
    f.times = 1;
    server.setFault("PUT", "/storage/.*", f);
    auto o = upload(picture.string(), server.baseURL() + "/storage/thumbnails/a");
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_EQ(o.failures[0], PelmarotError::httpError(403, "denied"));
    // A 403 is reported with its body and leaves no analytics entry, while the 503 below leaves
    // exactly one.
    EXPECT_TRUE(analytics.empty());

    f.status = 503;
    // The fault is set again because the first one was used up by the previous upload.
    server.setFault("PUT", "/storage/.*", f);
    o = upload(picture.string(), server.baseURL() + "/storage/thumbnails/a");
    EXPECT_EQ(o.failures.size(), 1u);
    EXPECT_EQ(analytics.size(), 1u);

    o = upload((picture.parent_path() / "missing.jpg").string(), server.baseURL() + "/storage/thumbnails/a");
    EXPECT_EQ(o.failures.size(), 1u);
    o = upload(picture.string(), "http://storage.example.com/upload");
    EXPECT_EQ(o.failures.size(), 1u);
    // Only the two faulted uploads reached the server: the missing file and the other host failed
    // without a PUT to this path.
    EXPECT_EQ(server.journal("PUT", "/storage/thumbnails/a").size(), 2u);

    server.stop();
    o = upload(picture.string(), "http://127.0.0.1:9/none");
    ASSERT_EQ(o.failures.size(), 1u);
    // With the server stopped, the failed connection is reported as noInternetConnection.
    EXPECT_EQ(o.failures[0], PelmarotError::noInternetConnection());
    EXPECT_TRUE(presenter->alerts.empty());  // uploads never alert
}

}  // namespace
}  // namespace pm
