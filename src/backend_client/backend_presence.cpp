/*
 * Turns the outcomes of requests to the configured backend into a single "answers again" signal,
 * given only on the first answer after a missed one.
 */
#include "backend_client/backend_presence.h"

#include <spdlog/spdlog.h>

#include "backend_client/backend_config.h"

namespace pm {

void BackendPresence::requestEnded(const std::string& url, bool answered) {
    if (!isBackendURL(settings_, url)) return;
    if (!answered) {
        unanswered_ = true;
        return;
    }
    // Only the first answer after a miss notifies the listener; answers that follow stay silent
    // until another request goes unanswered.
    if (!unanswered_) return;
    unanswered_ = false;
    spdlog::info("[Backend] The backend answers again");
    if (listener_) listener_->backendAnswersAgain();
}

void BackendPresence::backendAnswersAgain() {
    unanswered_ = false;
    if (listener_) listener_->backendAnswersAgain();
}

}  // namespace pm
