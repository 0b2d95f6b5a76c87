// Every test process works in a private folder below the temporary folder;
// it must be gone once the process ends, also when a death test ran the
// program again as a child.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace pm::test {
namespace {
namespace fs = std::filesystem;

// Run only as children of the test below.
TEST(TestSandboxChild, WritesIntoItsSandbox) {
    const auto dir = makeTempDir("child");
    std::FILE* f = std::fopen((dir / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
}

TEST(TestSandboxChild, RunsADeathTest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::abort(), "");
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

TEST(TestSandbox, AChildTestProcessLeavesNoFolderBehind) {
    for (const char* filter : {"TestSandboxChild.WritesIntoItsSandbox", "TestSandboxChild.RunsADeathTest"}) {
        SCOPED_TRACE(filter);
        const auto tmp = makeTempDir("tmpdir");
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("PM_TEST_SANDBOX");
        env.insert("TMPDIR", QString::fromStdString(tmp.string()));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QString("--gtest_filter=") + filter});
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
        EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace pm::test
