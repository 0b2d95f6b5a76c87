#include <gtest/gtest.h>

#include <filesystem>

#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/notifications.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFiles) {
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
    EXPECT_FALSE(pm::writeFileAtomically(pm::test::makeTempDir() / "no" / "a.json", "x", &err));
    EXPECT_FALSE(err.empty());
}

TEST(IsInsideFolder, Cases) {
    const auto dir = pm::test::makeTempDir();
    fs::create_directories(dir / "sub");
    fs::create_symlink("/etc", dir / "escape");
    struct Case { fs::path path; bool allowSame; bool inside; };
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
        d.set("s", std::string("42"));
        d.set("a", std::vector<std::string>{"x", "y"});
        d.set("data", pm::Bytes{0, 1, 254, 255});
        d.set("dict", pm::JsonDict{{{"k", 1}}});
        d.set("gone", true);
        d.remove("gone");
        EXPECT_TRUE(d.lastWriteSucceeded());
    }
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
        center->post("C");
    }
    center->post("B");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

TEST(NotificationCenter, ObserverMayRemoveAnotherDuringPost) {
    auto center = pm::NotificationCenter::make();
    int second = 0;
    pm::ObserverToken t2;
    auto t1 = center->addObserver("N", [&](const std::string&) { t2.reset(); });
    t2 = center->addObserver("N", [&](const std::string&) { ++second; });
    center->post("N");
    EXPECT_EQ(second, 0);
}
