// The shared services end before the application object: in order, once,
// and with requests still in flight.
#include <gtest/gtest.h>

#include <QProcess>

#include "platform/shared_teardown.h"
#include "support/test_util.h"
#include "tools/local_backend/local_backend.h"

namespace pm {
namespace {

TEST(SharedTeardownTest, ServicesEndNewestFirstAndOnce) {
    std::vector<std::string> ended;
    registerSharedTeardown("first", [&] { ended.push_back("first"); });
    registerSharedTeardown("second", [&] {
        ended.push_back("second");
        // A service that ends another one it made registers it again.
        registerSharedTeardown("made while ending", [&] { ended.push_back("made while ending"); });
    });
    tearDownSharedServices();
    EXPECT_EQ(ended, (std::vector<std::string>{"second", "made while ending", "first"}));
    tearDownSharedServices();
    EXPECT_EQ(ended.size(), 3u);
}

TEST(SharedTeardownTest, AProgramEndingWithRequestsInFlightExitsCleanly) {
    localbackend::LocalBackend server;
    localbackend::Fault slow;
    slow.status = 200;
    slow.body = "{}";
    slow.delayMs = 4000;  // still unanswered when the program ends, a second in
    server.setFault("GET", "/v1/user", slow);
    server.setFault("POST", "/v1/events", slow);
    ASSERT_TRUE(server.start());

    QProcess probe;
    probe.start(PM_TEARDOWN_PROBE, {QString::fromStdString(server.baseURL())});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const std::string errors = probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(probe.exitCode(), 0) << errors;
    EXPECT_EQ(errors.find("pure virtual"), std::string::npos) << errors;
    // Both requests had reached the backend: they were in flight at the end.
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        return server.journal("GET", "/v1/user").size() == 1 && server.journal("POST", "/v1/events").size() == 1;
    }));
    server.stop();
}

}  // namespace
}  // namespace pm
