#pragma once
// The modal alerts the application shell shows, behind an interface so that
// the shell's logic can be driven without a screen.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "uikit/modal_alert.h"

namespace pm {

class WindowStack;

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Same contract as runModalAlert(): returns kAlertFirstButtonReturn or
    // kAlertSecondButtonReturn. Title and message come localised; button
    // titles are localisation keys.
    virtual int runModalAlert(AlertStyle style, const std::optional<QString>& title, const QString& message,
                              const std::optional<QString>& secondaryTitle = std::nullopt,
                              const std::optional<QString>& primaryTitle = std::nullopt,
                              std::optional<bool> secondaryIsDefault = std::nullopt) = 0;
    // The same alert over `window` without waiting for it: only that window
    // is blocked, and `answered` gets the response later.
    virtual void openAlert(QWidget* window, AlertStyle style, const std::optional<QString>& title,
                           const QString& message, const std::optional<QString>& secondaryTitle,
                           const std::optional<QString>& primaryTitle, std::function<void(int)> answered) = 0;
};

// The real alert (the interface kit's modal alert), at the alerts' level in
// `stack`, our windows' stack.
std::shared_ptr<AlertPresenter> makeModalAlertPresenter(WindowStack& stack);

}  // namespace pm
