/*
 * Fades a widget in and out through a QGraphicsOpacityEffect, reusing one already installed on the
 * view. show starts a fade to 1 and arms a one-shot timer on the main queue that calls hide; hide
 * drops that timer and fades to 0. Each new fade stops the running animation first.
 */
#include "uikit/auto_hide.h"

#include <QGraphicsOpacityEffect>

#include "platform/dispatch.h"

namespace pm {

ViewAutoHideHandler::ViewAutoHideHandler(QWidget* view, TimerFactory& timers) : view_(view), timers_(timers) {
    // With a null view no effect exists: alpha() then reports 0 and later fades only record their
    // target.
    if (!view_) return;
    effect_ = qobject_cast<QGraphicsOpacityEffect*>(view_->graphicsEffect());
    if (!effect_) {
        effect_ = new QGraphicsOpacityEffect(view_);
        view_->setGraphicsEffect(effect_);
    }
    view_->setVisible(true);
    effect_->setOpacity(0.0);
    targetAlpha_ = 0;
}

ViewAutoHideHandler::~ViewAutoHideHandler() {
    // The view stays as it is; a pending hide dies with the handler.
    timer_.reset();
    if (animation_) animation_->stop();
}

double ViewAutoHideHandler::alpha() const { return effect_ ? effect_->opacity() : 0.0; }

void ViewAutoHideHandler::animateTo(double alpha) {
    targetAlpha_ = alpha;
    if (!effect_) return;
    if (animation_) animation_->stop();
    // Parented to the effect and started with DeleteWhenStopped; animation_ is a QPointer, so it
    // reads null once the finished animation has deleted itself.
    auto* animation = new QPropertyAnimation(effect_, "opacity", effect_);
    animation->setDuration(int(kFadeDuration * 1000));
    animation->setStartValue(effect_->opacity());
    animation->setEndValue(alpha);
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ViewAutoHideHandler::show(float hideAfter) {
    timer_.reset();
    animateTo(1.0);
    timer_ = timers_.oneShot(mainQueue(), double(hideAfter), [this] { hide(); });
}

void ViewAutoHideHandler::hide() {
    timer_.reset();
    animateTo(0.0);
}

}  // namespace pm
