// A saved clip whose backend replies are not what they should be: the save
// fails visibly, the record is not "uploaded" and no link reaches the
// clipboard.
#include <gtest/gtest.h>

#include "library/library_fixture.h"
#include "share/export_queue.h"
#include "share/share_destination.h"

namespace pm {
namespace {

using namespace test;

class ShareRepliesTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ASSERT_TRUE(signIn());
        auto queue = library->exportQueue();
        queue->didFail = [this](ExportItem&, const PelmarotError& error) { failures.push_back(error); };
        queue->didComplete = [this](ExportItem&, const Media&) { ++completions; };
    }

    // Shares one recording as it is (no render) and waits for the end.
    void shareRecording() {
        auto recording = record(RecordingRecipe{}, 1000);
        library->exportQueue()->enqueue({recording}, std::nullopt, exportFolder / "unused.mp4", kBackendDestination,
                                        "clip.mp4", false);
        ASSERT_TRUE(runMainLoopUntil([&] { return completions + failures.size() > 0; }, std::chrono::seconds(60)));
    }

    std::optional<std::string> onlyStatus() {
        library->localStorage()->waitForWrites();
        auto all = library->localStorage()->fetchAll();
        if (all.size() != 1) return std::nullopt;
        return all.front().status();
    }

    std::vector<PelmarotError> failures;
    int completions = 0;
};

TEST_F(ShareRepliesTest, ARedirectOnTheFinalUpdateIsAFailedSave) {
    auto recording = record(RecordingRecipe{}, 1000);
    library->exportQueue()->enqueue({recording}, std::nullopt, exportFolder / "unused.mp4", kBackendDestination,
                                    "clip.mp4", false);
    // The thumbnail's update goes through (the movie's upload starts after
    // its reply); the update that marks the video uploaded gets a redirect.
    auto uploadStarted = [&] {
        for (const auto& e : server.journal())
            if (e.method == "GET" && e.path.find("/upload/video_url") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(runMainLoopUntil([&] { return uploadStarted() || !failures.empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(failures.empty()) << failures[0].description();
    localbackend::Fault f;
    f.status = 302;
    f.body = R"({"videoId":"x","status":"uploaded"})";
    server.setFault("PATCH", "/v1/videos/[^/]+", f);
    ASSERT_TRUE(runMainLoopUntil([&] { return completions + failures.size() > 0; }, std::chrono::seconds(60)));

    EXPECT_EQ(completions, 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], PelmarotError::httpError(302, f.body));
    EXPECT_EQ(onlyStatus(), "uploaderror");
    EXPECT_TRUE(pasteboard->texts.empty());
    // The update that was refused is the one that says "uploaded".
    const auto patches = server.journal();
    int statusUpdates = 0;
    for (const auto& e : patches)
        if (e.method == "PATCH" && e.body.find("\"uploaded\"") != std::string::npos) ++statusUpdates;
    EXPECT_EQ(statusUpdates, 1);
}

TEST_F(ShareRepliesTest, AShareIdentifierNotOfTheBackendsFormNeverBecomesALink) {
    localbackend::Fault f;
    f.status = 200;
    f.body = R"({"shareId":"../s?x=1#"})";
    server.setFault("POST", "/v1/shares", f);
    shareRecording();

    EXPECT_EQ(completions, 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(onlyStatus(), "uploaderror");
    EXPECT_TRUE(pasteboard->texts.empty());
    // Nothing after the share was asked for.
    for (const auto& e : server.journal())
        EXPECT_EQ(e.body.find("\"uploaded\""), std::string::npos) << e.method << " " << e.path;
}

}  // namespace
}  // namespace pm
