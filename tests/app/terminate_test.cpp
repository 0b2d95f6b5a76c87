/*
 * Tests two quit steps. AppTerminateApprover asks its approvals in order: when none objects, it
 * answers terminateNow with no alert; otherwise it shows one alert with the first objection's
 * message, answers terminateLater, and passes the user's choice to the reply callback (Quit true,
 * Cancel false). AppTerminateTaskDelegator runs its tasks in order on the application's
 * aboutToQuit, then its completion, and only once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/terminate.h"
#include "app_fakes.h"

namespace pm {
namespace {

using test::FakeAlertPresenter;

// Holds the flag by reference, so the approval reads the fixture's value when approve runs, not
// when it was made.
AppTerminateApprovalPtr approval(bool& can, std::string message) {
    return std::make_shared<ClosureTerminateApproval>([&can] { return can; }, [message] { return message; });
}

struct ApproverFixture : ::testing::Test {
    // All true means no approval objects; a test sets one false to make that approval object.
    bool exportIdle = true, studioClosed = true, notRecording = true;
    std::shared_ptr<FakeAlertPresenter> alerts = std::make_shared<FakeAlertPresenter>();
    std::vector<bool> replies;
    // The order here decides which message the alert shows when several approvals object.
    AppTerminateApprover make() {
        return AppTerminateApprover({approval(exportIdle, "export busy"), approval(studioClosed, "unsaved"),
                                     approval(notRecording, "recording")},
                                    alerts, [this](bool yes) { replies.push_back(yes); });
    }
};

TEST_F(ApproverFixture, NoObjectionTerminatesAtOnceWithoutAlert) {
    auto approver = make();
    EXPECT_EQ(approver.approve(), TerminateReply::terminateNow);
    EXPECT_TRUE(alerts->calls.empty());
    EXPECT_TRUE(replies.empty());
}

// Two approvals object, but the alert carries only the first one's message ("export busy").
TEST_F(ApproverFixture, OneAlertShowsTheFirstObjectionAndReturnCancels) {
    exportIdle = false;
    notRecording = false;
    alerts->answers = {kAlertSecondButtonReturn};  // Return: "Cancel"
    auto approver = make();
    EXPECT_EQ(approver.approve(), TerminateReply::terminateLater);
    ASSERT_EQ(alerts->calls.size(), 1u);
    const auto& call = alerts->calls[0];
    EXPECT_EQ(call.style, AlertStyle::informational);
    ASSERT_TRUE(call.title);
    EXPECT_FALSE(call.title->isEmpty());
    EXPECT_EQ(call.message, "export busy");
    EXPECT_EQ(call.primaryTitle, QString("Quit"));
    EXPECT_EQ(call.secondaryTitle, QString("Cancel"));
    EXPECT_TRUE(call.secondaryIsDefault.has_value());
    EXPECT_EQ(replies, std::vector<bool>{false});
}

TEST_F(ApproverFixture, QuitInTheAlertTerminates) {
    studioClosed = false;
    alerts->answers = {kAlertFirstButtonReturn};
    auto approver = make();
    // Quit still answers terminateLater; the decision to quit reaches the caller only through the
    // reply, as true.
    EXPECT_EQ(approver.approve(), TerminateReply::terminateLater);
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].message, "unsaved");
    EXPECT_EQ(replies, std::vector<bool>{true});
}

struct RecordingTask final : AppTerminateTask {
    RecordingTask(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void execute() override { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

TEST(TerminateTaskDelegatorTest, RunsTasksInOrderOnceAtAboutToQuit) {
    std::vector<std::string> log;
    AppTerminateTaskDelegator delegator(
        {std::make_shared<RecordingTask>(log, "stop access"), std::make_shared<RecordingTask>(log, "quit event")});
    delegator.completion = [&] { log.push_back("completion"); };
    // Sends the aboutToQuit signal directly, so the tasks and the completion run before the next
    // line.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    delegator.execute();  // a second will-terminate changes nothing
    EXPECT_EQ(log, (std::vector<std::string>{"stop access", "quit event", "completion"}));
    EXPECT_TRUE(delegator.hasRun());
}

}  // namespace
}  // namespace pm
