#pragma once
// The one modal alert of the application.
#include <QString>

#include <functional>
#include <optional>

#include "support/alert_style.h"
#include "support/window_level.h"

class QMessageBox;
class QWidget;

namespace pm {

class WindowStack;

// The responses: the first (primary) button and the second.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

// Shows an application-modal alert above every other window (at the alerts'
// level in `stack`, our windows' stack) and returns the
// pressed button's response. `title` and `message` are shown as given
// (callers localise them); the button titles are localisation keys looked up
// here (none: "OK"). When `secondaryIsDefault` is given (either value),
// Return presses the second button and the first has no key. Giving it
// without a secondary title is a programming error: the program stops.
int runModalAlert(WindowStack& stack, AlertStyle style, const std::optional<QString>& title, const QString& message,
                  const std::optional<QString>& secondaryTitle = std::nullopt,
                  const std::optional<QString>& primaryTitle = std::nullopt,
                  std::optional<bool> secondaryIsDefault = std::nullopt);

// Called with an alert just before it runs: tests and screenshots lay it out
// or answer it there.
using AlertObserver = std::function<void(QMessageBox&)>;
// The same alert, handed to `observe` (when set) just before it runs.
int runModalAlert(WindowStack& stack, const AlertObserver& observe, AlertStyle style,
                  const std::optional<QString>& title, const QString& message,
                  const std::optional<QString>& secondaryTitle = std::nullopt,
                  const std::optional<QString>& primaryTitle = std::nullopt,
                  std::optional<bool> secondaryIsDefault = std::nullopt);

// The same alert over `window`, without waiting: it blocks only that window
// (nothing when `window` is null) and calls `answered` with the response
// once a button, Return or Escape answers it; closing it answers with the
// second button as Escape does. The alert deletes itself when it closes.
QMessageBox* openWindowAlert(WindowStack& stack, QWidget* window, AlertStyle style, const std::optional<QString>& title,
                             const QString& message, const std::optional<QString>& secondaryTitle,
                             const std::optional<QString>& primaryTitle, std::optional<bool> secondaryIsDefault,
                             std::function<void(int)> answered);

// The alert's place in our window stack: above every floating window.
inline constexpr WindowLevel kModalAlertWindowLevel{WindowLevel::notification.rawValue + 1};

}  // namespace pm
