#pragma once
// Shows a view for a while and fades it out again (the short confirmations a
// screen flashes after an action).
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <memory>

#include "platform/clock.h"

class QGraphicsOpacityEffect;

namespace pm {

class ViewAutoHideHandler {
public:
    // The fade's duration, in seconds (the platform's default animation).
    static constexpr double kFadeDuration = 0.25;

    // Keeps the view, shows it (not hidden) at alpha 0.
    ViewAutoHideHandler(QWidget* view, TimerFactory& timers);
    virtual ~ViewAutoHideHandler();

    // Fades the view in and hides it `delay` seconds from now (a pending
    // hide is replaced).
    virtual void show(float hideAfter);
    // Fades the view out now.
    virtual void hide();

    QWidget* view() const { return view_.data(); }
    bool hasPendingHide() const { return timer_ != nullptr && timer_->isValid(); }
    // The alpha the view is fading to (or rests at).
    double targetAlpha() const { return targetAlpha_; }
    double alpha() const;

private:
    void animateTo(double alpha);

    QPointer<QWidget> view_;
    TimerFactory& timers_;
    std::unique_ptr<Timer> timer_;
    QPointer<QGraphicsOpacityEffect> effect_;
    QPointer<QPropertyAnimation> animation_;
    double targetAlpha_ = 0;
};

}  // namespace pm
