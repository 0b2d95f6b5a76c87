#pragma once
// Fakes of the application shell's interfaces.
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/alert_presenter.h"

namespace pm::test {

// Records every alert and answers from a script (default: the first button).
class FakeAlertPresenter final : public AlertPresenter {
public:
    struct Call {
        AlertStyle style;
        std::optional<QString> title;
        QString message;
        std::optional<QString> secondaryTitle;
        std::optional<QString> primaryTitle;
        std::optional<bool> secondaryIsDefault;
    };
    std::vector<Call> calls;
    std::deque<int> answers;
    // An alert opened without waiting is answered from the script at once,
    // or, with `holdOpenAlerts`, kept here until the test answers it.
    bool holdOpenAlerts = false;
    std::vector<std::function<void(int)>> heldAnswers;

    int runModalAlert(AlertStyle style, const std::optional<QString>& title, const QString& message,
                      const std::optional<QString>& secondaryTitle, const std::optional<QString>& primaryTitle,
                      std::optional<bool> secondaryIsDefault) override {
        calls.push_back({style, title, message, secondaryTitle, primaryTitle, secondaryIsDefault});
        if (answers.empty()) return kAlertFirstButtonReturn;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    void openAlert(QWidget*, AlertStyle style, const std::optional<QString>& title, const QString& message,
                   const std::optional<QString>& secondaryTitle, const std::optional<QString>& primaryTitle,
                   std::function<void(int)> answered) override {
        if (holdOpenAlerts) {
            calls.push_back({style, title, message, secondaryTitle, primaryTitle, std::nullopt});
            heldAnswers.push_back(std::move(answered));
            return;
        }
        answered(runModalAlert(style, title, message, secondaryTitle, primaryTitle, std::nullopt));
    }
};

}  // namespace pm::test
