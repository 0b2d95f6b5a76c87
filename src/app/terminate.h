#pragma once
// Quitting: the objects that may hold it up, the one approval that asks them,
// and the short list of work done when the application terminates.
#include <QMetaObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pm {

class AlertPresenter;
class UserPreference;

class AppTerminateApprovalType {
public:
    virtual ~AppTerminateApprovalType() = default;
    // False holds quitting up.
    virtual bool canTerminate() const = 0;
    // The localised text the quit alert shows.
    virtual std::string terminateMessage() const = 0;
};
using AppTerminateApprovalPtr = std::shared_ptr<AppTerminateApprovalType>;

// An approver made of two closures (for objects of other modules).
class ClosureTerminateApproval final : public AppTerminateApprovalType {
public:
    ClosureTerminateApproval(std::function<bool()> canTerminate, std::function<std::string()> message)
        : can_(std::move(canTerminate)), message_(std::move(message)) {}
    bool canTerminate() const override { return !can_ || can_(); }
    std::string terminateMessage() const override { return message_ ? message_() : std::string(); }

private:
    std::function<bool()> can_;
    std::function<std::string()> message_;
};

enum class TerminateReply { terminateCancel = 0, terminateNow = 1, terminateLater = 2 };

class AppTerminateApprover {
public:
    // `replyToApplicationShouldTerminate` receives the user's decision when the
    // answer was terminateLater.
    AppTerminateApprover(std::vector<AppTerminateApprovalPtr> approvals, std::shared_ptr<AlertPresenter> alerts,
                         std::function<void(bool)> replyToApplicationShouldTerminate);
    virtual ~AppTerminateApprover() = default;

    const std::vector<AppTerminateApprovalPtr>& approvals() const { return approvals_; }
    // No objection: terminateNow. Otherwise one "QuitError" alert with the
    // first objector's message, "Quit" and "Cancel" (Return cancels); the
    // decision goes to the reply, and the answer is terminateLater.
    virtual TerminateReply approve();

private:
    std::vector<AppTerminateApprovalPtr> approvals_;
    std::shared_ptr<AlertPresenter> alerts_;
    std::function<void(bool)> reply_;
};

class AppTerminateTask {
public:
    virtual ~AppTerminateTask() = default;
    virtual void execute() = 0;
};
using AppTerminateTaskPtr = std::shared_ptr<AppTerminateTask>;

// Runs its tasks once, in order, when the application is about to quit
// (QCoreApplication::aboutToQuit), then the completion.
class AppTerminateTaskDelegator {
public:
    explicit AppTerminateTaskDelegator(std::vector<AppTerminateTaskPtr> tasks);
    ~AppTerminateTaskDelegator();
    AppTerminateTaskDelegator(const AppTerminateTaskDelegator&) = delete;
    AppTerminateTaskDelegator& operator=(const AppTerminateTaskDelegator&) = delete;

    std::vector<AppTerminateTaskPtr> tasks;
    std::function<void()> completion;  // never set by the application

    void applicationWillTerminate();
    void execute();
    bool hasRun() const { return ran_; }

private:
    bool ran_ = false;
    QMetaObject::Connection connection_;
};

// Export-folder access needs no grant on Linux: only logs.
class SecurityScopedSaveLocationStop final : public AppTerminateTask {
public:
    explicit SecurityScopedSaveLocationStop(const UserPreference& preferences) : preferences_(preferences) {}
    void execute() override;

private:
    const UserPreference& preferences_;
};

// Sends "QuitApp".
class AnalyticsTask final : public AppTerminateTask {
public:
    void execute() override;
};

}  // namespace pm
