// "Show in Files" on a desktop without a file manager on the session bus
// falls back to xdg-open of the folder and says so when nothing can show it;
// a file manager on the bus is asked instead, and xdg-open is not run.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUrl>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/show_in_files.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open that notes its arguments and exits with a set status.
struct FakeXdgOpen {
    fs::path dir = test::makeTempDir("xdgopen");
    fs::path log = dir / "calls";
    QByteArray savedPath = qgetenv("PATH");
    explicit FakeXdgOpen(std::optional<int> exitStatus) {
        if (exitStatus) {
            const fs::path script = dir / "bin" / "xdg-open";
            fs::create_directories(script.parent_path());
            std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\nexit " << *exitStatus << "\n";
            ::chmod(script.c_str(), 0755);
        } else {
            fs::create_directories(dir / "bin");  // nothing in it: no xdg-open anywhere
        }
        qputenv("PATH", QByteArray::fromStdString((dir / "bin").string()));
    }
    ~FakeXdgOpen() {
        qputenv("PATH", savedPath);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

bool fileManagerRegistered() {
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1"));
}

TEST(ShowInFiles, WithoutAFileManagerOnTheBusTheFolderOpensWithXdgOpen) {
    if (fileManagerRegistered()) GTEST_SKIP() << "this session bus has a file manager";
    const fs::path clips = test::makeTempDir("clips");
    const fs::path clip = clips / "Pelmarot-clip.mp4";
    std::ofstream(clip) << "x";
    struct Case {
        const char* name;
        fs::path path;
        bool folder;
        std::optional<int> xdgOpenExit;  // none: no xdg-open installed
        bool fails;
    };
    const Case cases[] = {
        {"a file: its folder opens", clip, false, 0, false},
        {"a folder opens", clips, true, 0, false},
        {"xdg-open finds no handler", clip, false, 3, true},
        {"xdg-open is not installed", clips, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeXdgOpen xdg(c.xdgOpenExit);
        std::optional<QString> failure;
        showInFiles(c.path, c.folder, [&](const QString& m) { failure = m; });
        if (c.fails) {
            ASSERT_TRUE(test::runMainLoopUntil([&] { return failure.has_value(); }));
            EXPECT_EQ(*failure, showInFilesFailureText(c.path, c.folder));
            // The user learns where the clip is.
            EXPECT_TRUE(failure->contains(QString::fromStdString(c.path.string())));
        } else {
            ASSERT_TRUE(test::runMainLoopUntil([&] { return !test::fileText(xdg.log).empty(); }));
            EXPECT_EQ(test::fileText(xdg.log), clips.string() + "\n");
            test::runMainLoopFor(std::chrono::milliseconds(100));
            EXPECT_FALSE(failure.has_value());
        }
    }
    std::error_code ec;
    fs::remove_all(clips, ec);
}

// A file manager on the session bus: it is asked to show the file, and
// xdg-open is not run.
class FakeFileManager final : public QDBusVirtualObject {
public:
    std::vector<std::pair<QString, QStringList>> calls;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.emplace_back(message.member(), message.arguments().value(0).toStringList());
        connection.send(message.createReply());
        return true;
    }
};

TEST(ShowInFiles, AFileManagerOnTheBusShowsTheFileItself) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) GTEST_SKIP() << "no session bus";
    if (fileManagerRegistered()) GTEST_SKIP() << "this session bus has a file manager";
    FakeFileManager manager;
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    FakeXdgOpen xdg(0);
    const fs::path clip = "/tmp/Pelmarot clip.mp4";
    bool failed = false;
    showInFiles(clip, false, [&](const QString&) { failed = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !manager.calls.empty(); }));
    EXPECT_EQ(manager.calls[0].first, QStringLiteral("ShowItems"));
    EXPECT_EQ(manager.calls[0].second,
              QStringList{QUrl::fromLocalFile(QString::fromStdString(clip.string())).toString()});
    test::runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(fs::exists(xdg.log));
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

}  // namespace
}  // namespace pm
