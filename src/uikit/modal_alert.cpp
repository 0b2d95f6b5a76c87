#include "uikit/modal_alert.h"

#include <algorithm>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "uikit/kit.h"
#include "uikit/localized.h"
#include "uikit/window_level.h"

namespace pm {

namespace {

// Fills in the alert; returns its second button (none without a second title).
QPushButton* setUpAlert(WindowStack& stack, QMessageBox& alert, AlertStyle style, const std::optional<QString>& title,
                        const QString& message, const std::optional<QString>& secondaryTitle,
                        const std::optional<QString>& primaryTitle, std::optional<bool> secondaryIsDefault) {
    if (secondaryIsDefault && !secondaryTitle) {
        uikitProgrammingError(QStringLiteral("runModalAlert: secondaryIsDefault needs a second button"));
    }
    alert.setWindowTitle(QStringLiteral("Pelmarot"));
    if (title) alert.setText(*title);
    alert.setInformativeText(message);
    // The box is as wide as its short title by default, which wraps a
    // sentence over many lines: the text gets the width of one line, up to
    // about 60 characters.
    if (auto* informative = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        const int oneLine = informative->fontMetrics().horizontalAdvance(message) + 8;
        informative->setMinimumWidth(std::min(oneLine, informative->fontMetrics().averageCharWidth() * 60));
    }
    QPushButton* first =
        alert.addButton(localized(primaryTitle.value_or(QStringLiteral("OK"))), QMessageBox::AcceptRole);
    QPushButton* second = nullptr;
    if (secondaryTitle) second = alert.addButton(localized(*secondaryTitle), QMessageBox::RejectRole);
    switch (style) {
        case AlertStyle::warning: alert.setIcon(QMessageBox::Warning); break;
        case AlertStyle::informational: alert.setIcon(QMessageBox::Information); break;
        case AlertStyle::critical: alert.setIcon(QMessageBox::Critical); break;
    }
    alert.setWindowModality(Qt::ApplicationModal);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (secondaryIsDefault && second) {
        alert.setDefaultButton(second);
        first->setAutoDefault(false);
        first->setDefault(false);
    } else {
        alert.setDefaultButton(first);
    }
    // Escape answers with the second button when there is one, else the first.
    alert.setEscapeButton(second ? static_cast<QAbstractButton*>(second) : first);
    // The stack orders our windows by number, and the alert must not hide
    // under the floating windows (desktop controller, camera, menus,
    // notifications): it goes above them all.
    setWindowLevel(stack, &alert, kModalAlertWindowLevel);
    return second;
}

int answerOf(const QMessageBox& alert, const QPushButton* second) {
    return alert.clickedButton() == second && second ? kAlertSecondButtonReturn : kAlertFirstButtonReturn;
}

}  // namespace

int runModalAlert(WindowStack& stack, AlertStyle style, const std::optional<QString>& title, const QString& message,
                  const std::optional<QString>& secondaryTitle, const std::optional<QString>& primaryTitle,
                  std::optional<bool> secondaryIsDefault) {
    return runModalAlert(stack, AlertObserver{}, style, title, message, secondaryTitle, primaryTitle,
                         secondaryIsDefault);
}

int runModalAlert(WindowStack& stack, const AlertObserver& observe, AlertStyle style,
                  const std::optional<QString>& title, const QString& message,
                  const std::optional<QString>& secondaryTitle, const std::optional<QString>& primaryTitle,
                  std::optional<bool> secondaryIsDefault) {
    QMessageBox alert;
    QPushButton* second =
        setUpAlert(stack, alert, style, title, message, secondaryTitle, primaryTitle, secondaryIsDefault);
    if (observe) observe(alert);
    alert.exec();
    return answerOf(alert, second);
}

QMessageBox* openWindowAlert(WindowStack& stack, QWidget* window, AlertStyle style, const std::optional<QString>& title,
                             const QString& message, const std::optional<QString>& secondaryTitle,
                             const std::optional<QString>& primaryTitle, std::optional<bool> secondaryIsDefault,
                             std::function<void(int)> answered) {
    auto* alert = new QMessageBox(window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* second =
        setUpAlert(stack, *alert, style, title, message, secondaryTitle, primaryTitle, secondaryIsDefault);
    // Only its own window waits for the answer; every other window, the
    // tray icon and its menu stay usable.
    alert->setWindowModality(window ? Qt::WindowModal : Qt::NonModal);
    QObject::connect(alert, &QDialog::finished, alert, [alert, second, answered = std::move(answered)](int) {
        if (!answered) return;
        // Closed from its title bar: the box names its escape button only
        // after this signal, so the answer is Escape's here.
        if (!alert->clickedButton()) {
            answered(alert->escapeButton() == second && second ? kAlertSecondButtonReturn : kAlertFirstButtonReturn);
            return;
        }
        answered(answerOf(*alert, second));
    });
    if (window)
        alert->open();
    else
        alert->show();
    return alert;
}

}  // namespace pm
