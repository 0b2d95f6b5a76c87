// The studio's session without widgets: what a click on Save gets the user
// (the message, the prompt, the file written, the clip queued), for each
// edit, account and answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/studio/studio_session.h"
#include "model/clip_name.h"
#include "model/fake_clip_exports.h"
#include "support/formats.h"
#include "support/test_util.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"

using namespace pm;
namespace fs = std::filesystem;

namespace {

// Reports whatever signedIn was set to, so a case can set it before the session is made.
struct Account final : AccountState {
    bool signedIn = true;
    bool isSignedIn() const override { return signedIn; }
};

// Two 60-second recordings, from 1000 to 1060 and from 1070 to 1130, with a 10-second gap between
// them; the paths are only names, and no file is read.
std::vector<VideoClipPtr> recordings() {
    auto a = VideoClip::make(1, "/x/Pelmarot/data/r1.mp4", ScreenRecordingType::screen, 1000);
    a->setLength(60);
    auto b = VideoClip::make(2, "/x/Pelmarot/data/r2.mp4", ScreenRecordingType::screen, 1070);
    b->setLength(60);
    return {a, b};
}

// What the user got from a session.
struct Seen {
    std::vector<std::string> asked;     // prompt texts
    std::vector<std::string> messages;  // message titles
    // Each Seen has its own fake queue, so no case sees the clips queued by another.
    std::shared_ptr<test::FakeClipExports> exports = std::make_shared<test::FakeClipExports>();
    // The names handed to the export queue (each its file's name).
    std::vector<std::string> queued() const {
        std::vector<std::string> names;
        for (const auto& q : exports->queued) {
            // Checks every queued entry in passing: the name handed to the queue must equal its
            // file's name, as in "holiday.mp4".
            EXPECT_EQ(q.file.filename().string(), q.name);
            names.push_back(q.name);
        }
        return names;
    }
    std::optional<ExportRange> range() const {
        // Only the last queued entry's range counts; an empty queue gives none.
        return exports->queued.empty() ? std::nullopt : exports->queued.back().range;
    }
    int signIns = 0;
    int preferencePanes = 0;
    // Each Seen keeps its settings in a fresh temporary directory.
    UserDefaults defaults{test::makeTempDir("settings") / "defaults.json"};
};

// Routes every service the session uses to seen. The lambdas hold seen by reference, so seen must
// outlive the session. busy sets the fake queue's busy flag, and folder, or none, is what the
// export folder lookup returns.
StudioServices servicesFor(Seen& seen, const std::shared_ptr<Account>& account, bool busy, bool connect,
                           std::optional<fs::path> folder) {
    StudioServices s;
    seen.exports->busy = busy;
    s.exports = seen.exports;
    s.exportFolder = [folder] { return folder; };
    s.showMessage = [&seen](const QString& title, const QString&) { seen.messages.push_back(title.toStdString()); };
    s.account = account;
    s.signIn = [&seen] { ++seen.signIns; };
    s.ask = [&seen, connect](const QString&, const QString& text, const QString&, const QString&) {
        seen.asked.push_back(text.toStdString());
        // connect answers with the first button, the one that leads to sign-in; any other return
        // stands for closing the prompt.
        return connect ? kAlertFirstButtonReturn : kAlertFirstButtonReturn + 1;
    };
    s.showAccountIntegrationPreferences = [&seen] { ++seen.preferencePanes; };
    s.defaults = &seen.defaults;
    return s;
}

// Carries out the step as the studio's Save does, for a clip edit.
void clickSave(const StudioSession& session, StudioViewModel& vm, const std::string& typed,
               const std::optional<CropRect>& crop) {
    // The session only picks the step from the edit mode; this switch does the window's part. For
    // a picture edit or no edit it does nothing.
    switch (session.saveStep(vm.editingMode())) {
        case StudioSaveStep::busy: session.message(localized("Multipleexport"), QString()); break;
        case StudioSaveStep::signInFirst: session.promptSignInToSave(); break;
        case StudioSaveStep::saveClip: session.queueClip(vm, typed, crop); break;
        case StudioSaveStep::savePicture:
        case StudioSaveStep::nothing: break;
    }
}

}  // namespace

TEST(StudioSession, SaveDecisionTree) {
    const fs::path folder = pm::test::makeTempDir("studio-session");
    const std::string prompt = localized("ShareConfigureMessage").toStdString();
    const std::string busyTitle = localized("Multipleexport").toStdString();
    // The handles count from the first recording's start at 1000, so the selection from 10 to 100
    // starts at 1010, and an untyped name is dated from that time.
    const std::string dated = "Pelmarot-clip-" + fileNameDateString(1010) + ".mp4";
    // Each case gives what the user must be asked, shown and queued, how many sign-ins were
    // started, and whether a range reached the queue. A typed " holiday\t" is trimmed to
    // "holiday.mp4", and "../a" comes out as "-a.mp4" in the folder.
    struct Case {
        const char* name;
        bool busy, signedIn, trimmed, cropped, connect;
        std::string typed;
        std::vector<std::string> asked, messages, queued;
        int signIns;
        bool ranged;
    } cases[] = {
        {"busy: says so, asks nothing", true, true, true, false, true, "x", {}, {busyTitle}, {}, 0, false},
        {"signed out, connects: sign-in", false, false, true, false, true, "x", {prompt}, {}, {}, 1, false},
        {"signed out, closes: nothing", false, false, true, false, false, "x", {prompt}, {}, {}, 0, false},
        {"trimmed with a typed name", false, true, true, false, true, " holiday\t", {}, {}, {"holiday.mp4"}, 0, true},
        {"trimmed, no name: dated", false, true, true, false, true, "", {}, {}, {dated}, 0, true},
        {"cropped", false, true, true, true, true, "c", {}, {}, {"c.mp4"}, 0, true},
        {"the whole recording", false, true, false, false, true, "w", {}, {}, {"w.mp4"}, 0, true},
        {"a name out of the folder", false, true, true, false, true, "../a", {}, {}, {"-a.mp4"}, 0, true},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto account = std::make_shared<Account>();
        account->signedIn = c.signedIn;
        StudioSession session(servicesFor(seen, account, c.busy, c.connect, folder));
        StudioViewModel vm(recordings());
        // The edit spans 1010 for 100 seconds. handleMoved marks the selection as the user's own
        // trim, and only trimmed cases call it.
        vm.startClipEdit(1010, 100);
        vm.updateSelection(10, 100);
        if (c.trimmed) vm.handleMoved();
        std::optional<CropRect> crop;
        if (c.cropped) crop = CropRect{0.1, 0.1, 0.5, 0.5};
        clickSave(session, vm, c.typed, crop);
        EXPECT_EQ(seen.asked, c.asked) << c.name;
        EXPECT_EQ(seen.messages, c.messages) << c.name;
        EXPECT_EQ(seen.queued(), c.queued) << c.name;
        EXPECT_EQ(seen.signIns, c.signIns) << c.name;
        EXPECT_EQ(seen.range().has_value(), c.ranged) << c.name;
        // The crop set above, with a width of 0.5, must reach the queued range unchanged.
        if (c.cropped) {
            ASSERT_TRUE(seen.range() && seen.range()->cropRect) << c.name;
            EXPECT_DOUBLE_EQ(seen.range()->cropRect->width, 0.5) << c.name;
        }
        // In every case, the step for no edit or for a picture edit depends only on busy, which
        // wins over every mode.
        EXPECT_EQ(session.saveStep(EditMode::none), c.busy ? StudioSaveStep::busy : StudioSaveStep::nothing);
        EXPECT_EQ(session.saveStep(EditMode::image), c.busy ? StudioSaveStep::busy : StudioSaveStep::savePicture);
    }
    fs::remove_all(folder);
}

// A studio lacking what it cannot work without stops where it is made,
// naming what is missing: the export queue, the windows for its alerts, the
// settings where it remembers the share prompt.
TEST(StudioSessionDeathTest, MadeWithoutItsRolesStopsTheStart) {
    // The threadsafe style re-executes the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* role;
        // Each drop clears one service, and says is matched as a regular expression against what
        // the dying process writes to stderr.
        std::function<void(StudioServices&)> drop;
        const char* says;
    } cases[] = {
        {"the export queue", [](StudioServices& s) { s.exports = nullptr; }, "made without an export queue"},
        {"the windows", [](StudioServices& s) { s.ask = nullptr; }, "StudioServices::windows is required"},
        {"the settings", [](StudioServices& s) { s.defaults = nullptr; }, "StudioServices::defaults is required"},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto services = servicesFor(seen, std::make_shared<Account>(), false, true, std::nullopt);
        c.drop(services);
        EXPECT_DEATH(StudioSession session(services), c.says) << c.role;
    }
    // With nothing dropped, the same services make a working session, so each death above comes
    // from its dropped role.
    Seen seen;
    StudioSession whole(servicesFor(seen, std::make_shared<Account>(), false, true, std::nullopt));
    EXPECT_EQ(whole.saveStep(EditMode::none), StudioSaveStep::nothing);
}

TEST(StudioSession, NoExportFolderQueuesNothing) {
    Seen seen;
    StudioSession session(servicesFor(seen, std::make_shared<Account>(), false, true, std::nullopt));
    StudioViewModel vm(recordings());
    vm.startClipEdit(1010, 100);
    vm.updateSelection(10, 100);
    // With no export folder, the clip is refused and nothing reaches the queue.
    EXPECT_FALSE(session.queueClip(vm, "x", std::nullopt));
    EXPECT_TRUE(seen.queued().empty());
    const auto picture = session.savePicture("p", 1010, [](const fs::path&) { return std::nullopt; });
    // The picture save reports the missing folder instead of a file.
    EXPECT_TRUE(picture.noFolder);
    EXPECT_FALSE(picture.file);
}

TEST(StudioSession, PictureNamesAndFailures) {
    const fs::path folder = pm::test::makeTempDir("studio-session");
    Seen seen;
    StudioSession session(servicesFor(seen, std::make_shared<Account>(), false, true, folder));
    std::vector<fs::path> written;
    // Records each path it is given and puts a small file there, so the next save with the same
    // name finds that name taken.
    const auto write = [&written](const fs::path& file) -> std::optional<std::string> {
        written.push_back(file);
        std::ofstream(file) << "png";
        return std::nullopt;
    };
    EXPECT_EQ(session.savePicture("shot", 5, write).file, folder / "shot.png");
    // The second picture of that name never replaces the first.
    EXPECT_EQ(session.savePicture("shot", 5, write).file, folder / "shot 2.png");
    const std::string dated = localized("Pelmarot-screenshot-").toStdString() + fileNameDateString(5) + ".png";
    // With no name, the file takes the localized prefix and the date string for time 5.
    EXPECT_EQ(session.savePicture("", 5, write).file, folder / dated);
    // Three saves, three writes.
    ASSERT_EQ(written.size(), 3u);
    // A write that fails is told, with no file kept as written.
    const auto failed = session.savePicture("bad", 5, [](const fs::path&) { return std::string("disk full"); });
    EXPECT_FALSE(failed.file);
    EXPECT_FALSE(failed.noFolder);
    EXPECT_EQ(seen.messages, std::vector<std::string>{localized("ScreenshotFailed").toStdString()});
    fs::remove_all(folder);
}

// The clip's name is decided once: the studio's file name is the queue's.
TEST(StudioSession, ClipNameRuleIsShared) {
    // Leading and trailing white space is trimmed from the name.
    EXPECT_EQ(clipFileStem(" a\t", 0), "a");
    // ".." gives no usable name, so the stem falls back to the dated one for time 7.
    EXPECT_EQ(clipFileStem("..", 7), "Pelmarot-clip-" + fileNameDateString(7));
    // The file name is the same stem with ".mp4" added.
    EXPECT_EQ(clipFileName("x", 0), clipFileStem("x", 0) + ".mp4");
}
