// Opening an address hands it, as one argument and untouched, to the user's
// opener (xdg-open), which gets none of this program's open files; an
// address that is refused never reaches it, and a missing opener is a
// failure, not a claim that something opened.
#include <gtest/gtest.h>

#include <QByteArray>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/system.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in opener on PATH that notes its arguments, one a line, and which
// of our files it holds, then "done".
struct StandInOpener {
    fs::path dir = test::makeTempDir("opener");
    fs::path log = dir / "calls";
    QByteArray savedPath = qgetenv("PATH");
    explicit StandInOpener(bool installed) {
        fs::create_directories(dir / "bin");
        if (installed) {
            const fs::path script = dir / "bin" / "xdg-open";
            std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg: $a\"; done >> '" << log.string()
                                  << "'\nfor fd in 3 4 5 6 7 8 9 47; do [ -e /proc/$$/fd/$fd ] && echo \"open: $fd\"; "
                                     "done >> '"
                                  << log.string() << "'\necho done >> '" << log.string() << "'\n";
            ::chmod(script.c_str(), 0755);
        }
        // Only the stand-in: the machine's own opener must never run here.
        qputenv("PATH", QByteArray::fromStdString((dir / "bin").string()));
    }
    ~StandInOpener() {
        qputenv("PATH", savedPath);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string waitForCall() const {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
            const std::string text = test::fileText(log);
            if (text.ends_with("done\n")) return text;
        }
        return test::fileText(log);
    }
};

TEST(OpenURL, TheAddressReachesTheOpenerAsOneArgumentAndNoneOfOurFiles) {
    StandInOpener opener(true);
    // A file of ours opened without close-on-exec: the opener must not get it.
    const int opened = ::open((opener.dir / "ours").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(opened, 0);
    const int mine = ::dup2(opened, 47);
    ::close(opened);
    ASSERT_EQ(mine, 47);

    const std::string address = "https://example.com/share/a1?x=1&y=$(touch%20pwned)";
    const bool opened_ = desktop::openURL(address);
    ::close(mine);
    ASSERT_TRUE(opened_);
    EXPECT_EQ(opener.waitForCall(), "arg: " + address + "\ndone\n");
}

TEST(OpenURL, RefusedAddressesAndAMissingOpenerOpenNothing) {
    struct Case {
        const char* why;
        bool openerInstalled;
        std::string address;
    };
    const Case cases[] = {
        {"no opener installed", false, "https://example.com/"},
        {"not a scheme we open", true, "javascript:alert(1)"},
        {"an option, not an address", true, "--help"},
        {"a space inside", true, "https://example.com/a b"},
        {"a file that is not a page of the user's alone", true, "file:///etc/hostname"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        StandInOpener opener(c.openerInstalled);
        EXPECT_FALSE(desktop::openURL(c.address));
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(fs::exists(opener.log));
    }
}

}  // namespace
}  // namespace pm
