/*
 * Tests of the platform's file helpers: atomic writes, document copies, private folders and their
 * modes, the runtime folder's choice, path containment, saved user defaults and notifications by
 * name. Each test works in its own folder from makeTempDir. Tests that change the process mask or
 * XDG variables set them back after the calls under test, so later tests see the usual
 * environment. Modes are read with modeOf, which looks at a link itself and keeps only the 0777
 * bits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/notifications.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFiles) {
    // The folder starts empty, so after two writes a single entry shows that no temporary file
    // stayed behind.
    const auto dir = pm::test::makeTempDir();
    const auto f = dir / "a.json";
    ASSERT_TRUE(pm::writeFileAtomically(f, "first"));
    ASSERT_TRUE(pm::writeFileAtomically(f, "second"));
    std::string s;
    ASSERT_TRUE(pm::readFile(f, s));
    EXPECT_EQ(s, "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, IntoMissingFolderFailsWithReason) {
    std::string err;
    // The "no" folder is never made, so the write has no parent to go into; it must not make one,
    // and it must fill in a reason.
    EXPECT_FALSE(pm::writeFileAtomically(pm::test::makeTempDir() / "no" / "a.json", "x", &err));
    EXPECT_FALSE(err.empty());
}

namespace {
unsigned modeOf(const fs::path& p) {
    // symlink_status reads a link's own mode, not its target's; masking with perms::all (0777)
    // drops the set-id and sticky bits.
    return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::all);
}
}  // namespace

// Whatever the process mask, a file written atomically is the user's alone
// unless a mode is asked for; replacing a file keeps that.
TEST(AtomicWrite, FilesAreTheUsersAloneWhateverTheMask) {
    const auto dir = pm::test::makeTempDir();
    // A mask of 0 hides nothing, so any group or other bit the write left would show in the checks
    // below.
    const mode_t previous = ::umask(0);
    ASSERT_TRUE(pm::writeFileAtomically(dir / "a.json", "x"));
    // b.json starts at 0644 from a plain stream; after it is replaced it must be 0600, so the new
    // file does not take the old one's mode.
    std::ofstream(dir / "b.json") << "old";
    fs::permissions(dir / "b.json", fs::perms(0644));
    ASSERT_TRUE(pm::writeFileAtomically(dir / "b.json", "new"));
    // The fourth argument asks for a mode (0644 here); nullptr means no reason is wanted.
    ASSERT_TRUE(pm::writeFileAtomically(dir / "c.desktop", "x", nullptr, 0644));
    ::umask(previous);
    EXPECT_EQ(modeOf(dir / "a.json"), 0600u);
    EXPECT_EQ(modeOf(dir / "b.json"), 0600u);
    EXPECT_EQ(modeOf(dir / "c.desktop"), 0644u);
}

// A document copied from a private file gets the mode the mask gives, never
// the source's; a name that is taken is never replaced, and a copy that
// cannot be made leaves nothing behind.
TEST(DocumentCopy, FollowsTheMaskNeverReplacesAndLeavesNoPart) {
    const auto dir = pm::test::makeTempDir();
    // 3 * 65536 + 7 = 196615 bytes: three full 65536-byte blocks and a 7-byte tail.
    const std::string bytes(3 * 65536 + 7, 'r');
    ASSERT_TRUE(pm::writeFileAtomically(dir / "private.mp4", bytes));  // 0600
    struct Case {
        mode_t mask;
        unsigned mode;
    } cases[] = {{022, 0644u}, {077, 0600u}, {002, 0664u}};
    for (const auto& c : cases) {
        // The name uses the mode in decimal (0644 gives "copy-420.mp4"), so each case writes a new
        // name and none is taken.
        const fs::path copy = dir / ("copy-" + std::to_string(c.mode) + ".mp4");
        const mode_t previous = ::umask(c.mask);
        const int err = pm::copyFileAsDocument(dir / "private.mp4", copy);
        ::umask(previous);
        ASSERT_EQ(err, 0) << c.mode;
        EXPECT_EQ(modeOf(copy), c.mode);
        std::string s;
        ASSERT_TRUE(pm::readFile(copy, s));
        EXPECT_TRUE(s == bytes);
    }
    std::ofstream(dir / "taken.mp4") << "the user's";
    std::string why;
    // The result is an errno value: 0 on success, EEXIST when the destination already exists.
    EXPECT_EQ(pm::copyFileAsDocument(dir / "private.mp4", dir / "taken.mp4", &why), EEXIST);
    EXPECT_FALSE(why.empty());
    std::string kept;
    ASSERT_TRUE(pm::readFile(dir / "taken.mp4", kept));
    EXPECT_EQ(kept, "the user's");
    EXPECT_NE(pm::copyFileAsDocument(dir / "missing.mp4", dir / "never.mp4"), 0);
    EXPECT_FALSE(fs::exists(dir / "never.mp4"));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".part") << e.path() << " was left behind";
    // The partial file is a hidden name with ".part" added, in the same folder; the loop above
    // checks that no such file is left.
    EXPECT_EQ(pm::partialFilePath(dir / "clip.mp4"), dir / ".clip.mp4.part");
}

TEST(PrivateFolders, NewFoldersAreTheUsersAloneAndThoseAboveStayAsTheyWere) {
    const auto home = pm::test::makeTempDir();
    // home is set to 0755 before the call, so its mode afterwards shows that folders above the new
    // ones are left alone.
    fs::permissions(home, fs::perms(0755));
    // Under mask 022 a plain mkdir would give 0755, so 0700 on each new level shows the mode is
    // set on purpose.
    const mode_t previous = ::umask(022);
    ASSERT_TRUE(pm::folders::makePrivateDirectory(home / "share" / "Pelmarot" / "data"));
    ::umask(previous);
    EXPECT_EQ(modeOf(home), 0755u);
    EXPECT_EQ(modeOf(home / "share"), 0700u);
    EXPECT_EQ(modeOf(home / "share" / "Pelmarot"), 0700u);
    EXPECT_EQ(modeOf(home / "share" / "Pelmarot" / "data"), 0700u);
    // An existing folder is narrowed.
    fs::create_directories(home / "open");
    fs::permissions(home / "open", fs::perms(0755));
    ASSERT_TRUE(pm::folders::makePrivateDirectory(home / "open"));
    EXPECT_EQ(modeOf(home / "open"), 0700u);
    std::ofstream(home / "file") << "x";
    // A regular file at the path cannot become a folder, so the call fails.
    EXPECT_FALSE(pm::folders::makePrivateDirectory(home / "file"));
}

// A folder that is not the user's own is none to keep the user's things
// in: another account's (made first under a shared parent), or a link.
TEST(PrivateFolders, AnotherAccountsFolderOrALinkIsRefused) {
    const auto home = pm::test::makeTempDir();
    fs::create_directories(home / "real");
    fs::create_directory_symlink(home / "real", home / "link");
    // The link's target is an ordinary folder, yet the link itself is refused.
    EXPECT_FALSE(pm::folders::makePrivateDirectory(home / "link"));
    EXPECT_FALSE(pm::folders::isPrivateDirectory(home / "link"));
    // Handing a folder to uid 65534 needs root; the link checks above still run without it.
    if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs a test run as root (to hand it to uid 65534)";
    fs::create_directories(home / "theirs");
    ASSERT_EQ(::chown((home / "theirs").c_str(), 65534, 65534), 0);
    // The folder is 0777, so any narrowing by the call would show in the check below.
    ASSERT_EQ(::chmod((home / "theirs").c_str(), 0777), 0);
    EXPECT_FALSE(pm::folders::makePrivateDirectory(home / "theirs"));
    EXPECT_EQ(modeOf(home / "theirs"), 0777u) << "another account's folder was changed";
    EXPECT_FALSE(pm::folders::isPrivateDirectory(home / "theirs"));
}

// The runtime folder is used only when it is the user's own, 0700 and
// writable; else the program's own "run" folder in its state folder.
TEST(PrivateFolders, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersOwn) {
    const auto root = pm::test::makeTempDir();
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    const fs::path own = root / "own", open = root / "open", theirs = root / "theirs";
    for (const auto& f : {own, open, theirs}) fs::create_directories(f);
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    // 01777 is a world-writable sticky folder, writable but not private.
    fs::permissions(open, fs::perms(01777), fs::perm_options::replace);
    fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
    const bool root_ = ::geteuid() == 0;
    if (root_) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    // The fallback is the "run" folder beside the log folder, under the program's state folder.
    const fs::path fallback = pm::folders::logDirectory().parent_path() / "run";
    struct Case {
        std::optional<fs::path> runtime;
        bool used;
    };
    // Only the user's own 0700 folder is used; an unset variable, a missing folder or an open one
    // leads to the fallback.
    std::vector<Case> cases = {{own, true}, {std::nullopt, false}, {root / "missing", false}, {open, false}};
    if (root_) cases.push_back({theirs, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime ? c.runtime->string() : "unset");
        if (c.runtime)
            ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        const auto r = pm::folders::runtimeDirectory();
        ASSERT_TRUE(r.folder);
        EXPECT_EQ(*r.folder, c.used ? *c.runtime : fallback);
        EXPECT_EQ(r.isRuntime, c.used);
        EXPECT_EQ(r.whyNotRuntime.empty(), c.used) << r.whyNotRuntime;
        // Whichever folder is chosen, the fallback included, it must be private.
        EXPECT_TRUE(pm::folders::isPrivateDirectory(*r.folder));
    }
    if (kept)
        ::setenv("XDG_RUNTIME_DIR", kept->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// Files an earlier version left open are narrowed at start-up: only the
// application's own folders, group and other bits only, links untouched.
TEST(PrivateFolders, EarlierFilesAreNarrowedInTheApplicationsFoldersOnly) {
    const auto root = pm::test::makeTempDir();
    const char* vars[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* v : vars) {
        const char* old = std::getenv(v);
        saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        // Each XDG folder points into root, so securePrivateFolders sees only this test's tree.
        setenv(v, (root / v).c_str(), 1);
    }
    const fs::path data = root / "XDG_DATA_HOME";
    fs::create_directories(data / "Pelmarot" / "data");
    fs::create_directories(root / "XDG_STATE_HOME" / "Pelmarot" / "logs");
    std::ofstream(data / "Pelmarot" / "data" / "rec.mp4") << "x";
    std::ofstream(data / "Pelmarot" / "Videos.sqlite") << "x";
    std::ofstream(root / "XDG_STATE_HOME" / "Pelmarot" / "logs" / "pelmarot.log") << "x";
    std::ofstream(data / "other.txt") << "not ours";
    std::ofstream(root / "outside.txt") << "not ours";
    // A link inside the application's folder that points outside it; outside.txt staying 0644
    // shows the link is not followed.
    fs::create_symlink(root / "outside.txt", data / "Pelmarot" / "link");
    for (const auto& p : fs::recursive_directory_iterator(root))
        if (!p.is_symlink()) fs::permissions(p.path(), p.is_directory() ? fs::perms(0755) : fs::perms(0644));
    // 0640 keeps a group read bit; it must come out as 0600.
    fs::permissions(data / "Pelmarot" / "data" / "rec.mp4", fs::perms(0640));

    pm::folders::securePrivateFolders();

    EXPECT_EQ(modeOf(data / "Pelmarot"), 0700u);
    EXPECT_EQ(modeOf(data / "Pelmarot" / "data"), 0700u);
    EXPECT_EQ(modeOf(data / "Pelmarot" / "data" / "rec.mp4"), 0600u);
    EXPECT_EQ(modeOf(data / "Pelmarot" / "Videos.sqlite"), 0600u);
    EXPECT_EQ(modeOf(root / "XDG_STATE_HOME" / "Pelmarot"), 0700u);
    EXPECT_EQ(modeOf(root / "XDG_STATE_HOME" / "Pelmarot" / "logs" / "pelmarot.log"), 0600u);
    // The data home itself and other.txt are not the application's, so they keep 0755 and 0644.
    EXPECT_EQ(modeOf(data), 0755u);
    EXPECT_EQ(modeOf(data / "other.txt"), 0644u);
    EXPECT_EQ(modeOf(root / "outside.txt"), 0644u);
    for (const auto& [v, value] : saved) {
        if (value)
            setenv(v.c_str(), value->c_str(), 1);
        else
            unsetenv(v.c_str());
    }
    fs::remove_all(root);
}

TEST(IsInsideFolder, Cases) {
    const auto dir = pm::test::makeTempDir();
    fs::create_directories(dir / "sub");
    fs::create_symlink("/etc", dir / "escape");
    struct Case {
        fs::path path;
        bool allowSame;
        bool inside;
    };
    const Case cases[] = {
        {dir / "a.mp4", false, true},
        {dir / "sub" / "new" / "b.mp4", false, true},
        {"a.mp4", false, true},
        {dir / ".." / "x.mp4", false, false},
        {dir / "sub" / ".." / ".." / "x", false, false},
        {dir / "escape" / "passwd", false, false},
        {dir, false, false},
        {dir, true, true},
        {"/etc/passwd", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pm::isInsideFolder(dir, c.path, c.allowSame), c.inside) << c.path;
}

TEST(UserDefaults, ValuesKeepTheirTypesAcrossReload) {
    const auto file = pm::test::makeTempDir() / "d.json";
    {
        pm::UserDefaults d(file);
        d.set("b", true);
        d.set("i", std::int64_t{42});
        d.set("f", 2.5);
        // The string "42" must come back as a string, not as an integer.
        d.set("s", std::string("42"));
        d.set("a", std::vector<std::string>{"x", "y"});
        // The bytes 0 and 255 check that binary data survives the JSON file.
        d.set("data", pm::Bytes{0, 1, 254, 255});
        d.set("dict", pm::JsonDict{{{"k", 1}}});
        // A key that is set and then removed must be gone after the reload.
        d.set("gone", true);
        d.remove("gone");
        EXPECT_TRUE(d.lastWriteSucceeded());
    }
    // The first object has been destroyed, so this one reads only what reached the file.
    pm::UserDefaults d(file);
    EXPECT_EQ(std::get<bool>(*d.object("b")), true);
    EXPECT_EQ(std::get<std::int64_t>(*d.object("i")), 42);
    EXPECT_EQ(std::get<double>(*d.object("f")), 2.5);
    EXPECT_EQ(std::get<std::string>(*d.object("s")), "42");
    EXPECT_EQ(std::get<std::vector<std::string>>(*d.object("a")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(std::get<pm::Bytes>(*d.object("data")), (pm::Bytes{0, 1, 254, 255}));
    EXPECT_EQ(std::get<pm::JsonDict>(*d.object("dict")).value["k"], 1);
    EXPECT_FALSE(d.object("gone").has_value());
}

TEST(UserDefaults, CorruptFileIsSetAsideNotLost) {
    const auto dir = pm::test::makeTempDir();
    ASSERT_TRUE(pm::writeFileAtomically(dir / "d.json", "{not json"));
    // An unreadable file gives no keys, and it is moved to a ".corrupt" name instead of being
    // overwritten.
    pm::UserDefaults d(dir / "d.json");
    EXPECT_TRUE(d.keys().empty());
    EXPECT_TRUE(fs::exists(dir / "d.json.corrupt"));
}

TEST(NotificationCenter, DeliversByNameUntilTokenGoes) {
    auto center = pm::NotificationCenter::make();
    int a = 0, b = 0;
    auto ta = center->addObserver("A", [&](const std::string&) { ++a; });
    {
        auto tb = center->addObserver("B", [&](const std::string&) { ++b; });
        center->post("A");
        center->post("B");
        // "C" has no observer, so posting it changes nothing.
        center->post("C");
    }
    // tb has gone out of scope, so "B" is no longer delivered and b stays at 1.
    center->post("B");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

TEST(NotificationCenter, ObserverMayRemoveAnotherDuringPost) {
    auto center = pm::NotificationCenter::make();
    int second = 0;
    // t2 is empty at first and takes the second observer's token below; the first observer resets
    // it during the post.
    pm::ObserverToken t2;
    auto t1 = center->addObserver("N", [&](const std::string&) { t2.reset(); });
    t2 = center->addObserver("N", [&](const std::string&) { ++second; });
    center->post("N");
    // second stays 0 only if the first observer runs first and the removal takes effect within the
    // same post.
    EXPECT_EQ(second, 0);
}
