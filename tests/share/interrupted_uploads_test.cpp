// The note of an unfinished save keeps the clip's file by its bytes: a name
// that is not UTF-8 (a folder named in Latin-1) is noted and found again,
// and the notes of earlier versions are read as they were written.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "backend_client/fake_keystore.h"
#include "backend_client/secure_preferences.h"
#include "model/video_clip.h"
#include "platform/defaults.h"
#include "share/interrupted_uploads.h"
#include "support/test_util.h"

namespace pm {
namespace {

class InterruptedUploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_unique<UserDefaults>(test::makeTempDir("uploads") / "d.json");
        store = std::make_unique<SecurePreferences>(&keys, defaults.get());
    }
    test::InMemoryKeyStore keys;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SecurePreferences> store;
};

TEST_F(InterruptedUploadsTest, AClipWhoseNameIsNotUTF8IsNotedAndFoundAgain) {
    struct Case {
        std::string file, clipName;
    };
    const Case cases[] = {
        {"/home/u/Videos/Pelmarot/Caf\xC3\xA9.mp4", "Caf\xC3\xA9"},            // UTF-8
        {"/home/u/Videos/Pelmarot/Caf\xE9.mp4", "Caf\xE9"},                    // Latin-1
        {"/home/u/V\xEF\x64\xE9os/Pelmarot/Clip.mp4", "Clip"},                 // a folder in Latin-1
        {"/home/u/Videos/Pelmarot/\xFF\xFE\xC0\xAF.mp4", "\xFF\xFE\xC0\xAF"},  // no text at all
    };
    InterruptedUploads uploads(store.get());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        InterruptedUpload u;
        u.file = cases[i].file;
        u.clipName = cases[i].clipName;
        u.size = 1234;
        u.videoId = "video-" + std::to_string(i);
        ASSERT_TRUE(uploads.remember(u)) << cases[i].file;
    }
    const auto all = uploads.all();
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        EXPECT_EQ(all[i].file.string(), cases[i].file);
        EXPECT_EQ(all[i].clipName, cases[i].clipName);
        EXPECT_EQ(all[i].size, 1234u);
        ASSERT_TRUE(uploads.find(cases[i].file));
        EXPECT_EQ(uploads.find(cases[i].file)->videoId, "video-" + std::to_string(i));
    }
    // Noted again (a later step of the same save) it stays one entry.
    InterruptedUpload later = all[1];
    later.shareId = "share-1";
    ASSERT_TRUE(uploads.remember(later));
    ASSERT_EQ(uploads.all().size(), std::size(cases));
    EXPECT_EQ(uploads.find(cases[1].file)->shareId, "share-1");
    uploads.forget(cases[1].file);
    EXPECT_FALSE(uploads.find(cases[1].file));
    EXPECT_EQ(uploads.all().size(), std::size(cases) - 1);
}

// A note an earlier version wrote (the name as text) is read as before.
TEST_F(InterruptedUploadsTest, ANoteOfAnEarlierVersionIsReadAsBefore) {
    const nlohmann::json earlier = nlohmann::json::array(
        {{{"file", "/home/u/Videos/Pelmarot/Caf\xC3\xA9.mp4"}, {"clipName", "Caf\xC3\xA9"}, {"size", 77}}});
    store->set(std::optional<std::string>(earlier.dump()), InterruptedUploads::kKey);
    InterruptedUploads uploads(store.get());
    const auto all = uploads.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].file.string(), "/home/u/Videos/Pelmarot/Caf\xC3\xA9.mp4");
    EXPECT_EQ(all[0].clipName, "Caf\xC3\xA9");
    EXPECT_EQ(all[0].size, 77u);
}

}  // namespace
}  // namespace pm
