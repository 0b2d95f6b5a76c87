/*
 * Adapts the interface kit's alert functions to the AlertPresenter interface. The private class
 * holds a reference to the window stack and forwards each call, with its arguments unchanged, to
 * pm::runModalAlert or pm::openWindowAlert together with that stack.
 */
#include "app/alert_presenter.h"

namespace pm {
namespace {

class ModalAlertPresenter final : public AlertPresenter {
public:
    explicit ModalAlertPresenter(WindowStack& stack) : stack_(stack) {}
    int runModalAlert(AlertStyle style, const std::optional<QString>& title, const QString& message,
                      const std::optional<QString>& secondaryTitle, const std::optional<QString>& primaryTitle,
                      std::optional<bool> secondaryIsDefault) override {
        return pm::runModalAlert(stack_, style, title, message, secondaryTitle, primaryTitle, secondaryIsDefault);
    }
    void openAlert(QWidget* window, AlertStyle style, const std::optional<QString>& title, const QString& message,
                   const std::optional<QString>& secondaryTitle, const std::optional<QString>& primaryTitle,
                   std::function<void(int)> answered) override {
        // openAlert takes no default-button choice, so the argument in that place is passed unset.
        pm::openWindowAlert(stack_, window, style, title, message, secondaryTitle, primaryTitle, std::nullopt,
                            std::move(answered));
    }

private:
    // Held by reference: the stack must outlive every presenter made from it.
    WindowStack& stack_;
};

}  // namespace

std::shared_ptr<AlertPresenter> makeModalAlertPresenter(WindowStack& stack) {
    return std::make_shared<ModalAlertPresenter>(stack);
}

}  // namespace pm
