// The settings file: what another version (or a hand edit) put there is kept,
// and a damaged file is set aside, never overwritten.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/files.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;

TEST(UserDefaultsFile, ValuesOfKindsItDoesNotReadSurviveTheNextWrite) {
    struct Case {
        const char* name;
        const char* stored;  // the JSON value under "kept"
    };
    const std::vector<Case> cases = {
        {"null", "null"},
        {"object", R"({"a":[1,2],"b":{"c":null}})"},
        {"empty object", "{}"},
        {"array of numbers", "[1,2,3]"},
        {"mixed array", R"(["a",1,null])"},
        {"unsigned beyond int64", "18446744073709551615"},
        {"just beyond int64", "9223372036854775808"},
        {"byte string with bad digits", R"({"$data":"zz"})"},
        {"tagged dictionary that is no object", R"({"$dict":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::makeTempDir("defaults") / "defaults.json";
        ASSERT_TRUE(writeFileAtomically(file, std::string(R"({"kept":)") + c.stored + R"(,"flag":true})"));
        {
            UserDefaults d(file);
            EXPECT_FALSE(d.object("kept").has_value());
            d.set("other", std::int64_t{7});
            ASSERT_TRUE(d.lastWriteSucceeded());
        }
        const auto written = nlohmann::json::parse(test::fileText(file));
        EXPECT_EQ(written.at("kept"), nlohmann::json::parse(c.stored)) << written.dump();
        EXPECT_EQ(written.at("flag"), true);
        EXPECT_EQ(written.at("other"), 7);
        // A value set under the same key replaces the kept one.
        {
            UserDefaults d(file);
            d.set("kept", std::string("mine"));
        }
        EXPECT_EQ(nlohmann::json::parse(test::fileText(file)).at("kept"), "mine");
        // Removing the key removes it from the file as well.
        {
            ASSERT_TRUE(writeFileAtomically(file, std::string(R"({"kept":)") + c.stored + "}"));
            UserDefaults d(file);
            d.remove("kept");
        }
        EXPECT_FALSE(nlohmann::json::parse(test::fileText(file)).contains("kept"));
    }
}

TEST(UserDefaultsFile, SignedIntegersInRangeReadAsIntegers) {
    const auto file = test::makeTempDir("defaults") / "defaults.json";
    ASSERT_TRUE(writeFileAtomically(file, R"({"max":9223372036854775807,"min":-9223372036854775808,"one":1})"));
    UserDefaults d(file);
    EXPECT_EQ(std::get<std::int64_t>(*d.object("max")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(std::get<std::int64_t>(*d.object("min")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<std::int64_t>(*d.object("one")), 1);
}

TEST(UserDefaultsFile, EveryDamagedFileIsSetAsideUnderItsOwnName) {
    const auto dir = test::makeTempDir("defaults");
    const auto file = dir / "defaults.json";
    const std::vector<std::string> damaged = {"{not json", "[1,2]", "\"text\"", "{\"a\":"};
    for (const auto& text : damaged) {
        ASSERT_TRUE(writeFileAtomically(file, text));
        UserDefaults d(file);
        EXPECT_TRUE(d.keys().empty());
        d.set("after", true);
    }
    std::vector<std::string> kept;
    for (const auto& name :
         {"defaults.json.corrupt", "defaults.json.corrupt.1", "defaults.json.corrupt.2", "defaults.json.corrupt.3"}) {
        kept.push_back(test::fileText(dir / name));
    }
    EXPECT_EQ(kept, damaged);
}

TEST(UserDefaultsFile, WarningsWaitForAReceiverThenFlowStraightThrough) {
    // Start with nothing held (earlier tests of this process may have left some).
    UserDefaults::setWarningReceiver([](const std::string&) {});
    UserDefaults::setWarningReceiver(nullptr);
    const auto file = test::makeTempDir("defaults") / "defaults.json";
    ASSERT_TRUE(writeFileAtomically(file, "{broken"));
    { UserDefaults d(file); }
    auto got = std::make_shared<std::vector<std::string>>();
    UserDefaults::setWarningReceiver([got](const std::string& t) { got->push_back(t); });
    ASSERT_TRUE(writeFileAtomically(file, "{broken again"));
    { UserDefaults d(file); }
    UserDefaults::setWarningReceiver(nullptr);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], "[Core] Settings file " + file.string() + " is unreadable; kept as " + file.string() +
                             ".corrupt, starting with defaults");
    EXPECT_EQ((*got)[1], "[Core] Settings file " + file.string() + " is unreadable; kept as " + file.string() +
                             ".corrupt.1, starting with defaults");
}

// Damaged or hostile settings files: the program starts with defaults, the
// damaged file is set aside byte for byte, and nothing blocks or overflows.
TEST(UserDefaultsFile, HostileFilesAreSetAsideWithoutStoppingTheProgram) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"zero bytes", ""},
        {"truncated", R"({"a":1,"b":[1,2)"},
        {"a NUL inside", std::string("{\"a\":\0}", 7)},
        {"invalid UTF-8 in a string", "{\"a\":\"\xff\xfe\"}"},
        {"a value nested 100000 deep", R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"8 MB of [", std::string(8u << 20, '[')},
        {"nested deeper than any setting (66 levels)", R"({"a":)" + std::string(65, '[') + std::string(65, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = test::makeTempDir("defaults");
        const auto file = dir / "defaults.json";
        ASSERT_TRUE(writeFileAtomically(file, c.bytes));
        UserDefaults d(file);
        EXPECT_TRUE(d.keys().empty());
        d.set("after", true);
        EXPECT_TRUE(d.lastWriteSucceeded());
        EXPECT_EQ(test::fileText(dir / "defaults.json.corrupt"), c.bytes);
        EXPECT_EQ(nlohmann::json::parse(test::fileText(file)), nlohmann::json::parse(R"({"after":true})"));
    }
    // Nesting up to the limit is a settings file like any other, and kept.
    const auto dir = test::makeTempDir("defaults");
    const auto file = dir / "defaults.json";
    const std::string nested = R"({"a":)" + std::string(63, '[') + std::string(63, ']') + R"(,"b":"[[[[{{{{"})";
    ASSERT_TRUE(writeFileAtomically(file, nested));
    {
        UserDefaults d(file);
        d.set("after", true);
    }
    EXPECT_FALSE(fs::exists(dir / "defaults.json.corrupt"));
    auto written = nlohmann::json::parse(test::fileText(file));
    EXPECT_EQ(written.at("a"), nlohmann::json::parse(nested).at("a"));
    EXPECT_EQ(written.at("b"), "[[[[{{{{");
}

// A settings file the program may not read (its mode after a restore from
// a backup, a bad disk block): the first write would replace it. It is set
// aside byte for byte instead, and the warning says why. Root reads every
// file, so there the store runs as nobody, in a folder nobody owns.
TEST(UserDefaultsFile, AFileThatCannotBeReadIsSetAsideNotReplaced) {
    const bool root = ::geteuid() == 0;
    char name[] = "/tmp/pm-unreadable-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path dir = name;
    const auto file = dir / "defaults.json";
    const std::string before = R"({"BackendBaseURL":"http://127.0.0.1:9","mic":"usb"})";
    ASSERT_TRUE(writeFileAtomically(file, before));
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    if (root) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    // Warnings nobody received yet (earlier tests' files) go to the first
    // receiver set: they are taken away first.
    UserDefaults::setWarningReceiver([](const std::string&) {});
    auto warnings = std::make_shared<std::vector<std::string>>();
    UserDefaults::setWarningReceiver([warnings](const std::string& t) { warnings->push_back(t); });
    bool wrote = false;
    std::vector<std::string> keys;
    {
        // Acts as nobody while it lives (back to root however the scope ends).
        struct AsNobody {
            bool on;
            explicit AsNobody(bool root) : on(root && ::seteuid(65534) == 0) {}
            ~AsNobody() {
                if (on) (void)::seteuid(0);
            }
        } nobody(root);
        if (root) {
            ASSERT_TRUE(nobody.on) << "cannot act as nobody";
        }
        UserDefaults d(file);
        keys = d.keys();
        d.set("after", true);
        wrote = d.lastWriteSucceeded();
    }
    UserDefaults::setWarningReceiver(nullptr);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(wrote);
    ASSERT_EQ(::chmod((dir / "defaults.json.corrupt").c_str(), 0600), 0) << "nothing was set aside";
    EXPECT_EQ(test::fileText(dir / "defaults.json.corrupt"), before);
    EXPECT_EQ(nlohmann::json::parse(test::fileText(file)), nlohmann::json::parse(R"({"after":true})"));
    EXPECT_EQ(*warnings, std::vector<std::string>{"[Core] Settings file " + file.string() +
                                                  " is unreadable (Permission denied); kept as " + file.string() +
                                                  ".corrupt, starting with defaults"});
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Something other than a file where the settings file belongs: read as no
// settings at once, never waited on.
TEST(UserDefaultsFile, ASpecialFileInItsPlaceIsNotWaitedOn) {
    const auto dir = test::makeTempDir("defaults");
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir / "folder.json";
    fs::create_directories(folder / "inside");

    auto opened = std::async(std::launch::async, [&] {
        UserDefaults f(fifo);
        UserDefaults g(folder);
        return f.keys().size() + g.keys().size();
    });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
        if (fd >= 0) ::close(fd);
        opened.wait();
        FAIL() << "reading the settings blocked on a FIFO";
    }
    EXPECT_EQ(opened.get(), 0u);
    // The folder is left as it is: a write fails and says so.
    UserDefaults g(folder);
    g.set("after", true);
    EXPECT_FALSE(g.lastWriteSucceeded());
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

}  // namespace
}  // namespace pm
