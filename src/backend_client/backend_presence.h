#pragma once
// Whether the backend answers, as the program's own requests and the keeper
// of the local backend see it. What waits for the backend to answer again
// (the deletions of cancelled saves it did not answer) is told as soon as it
// does, during the run, instead of at the next start, save or Retry.
#include <string>

#include "platform/http/http_client.h"

namespace pm {

class UserDefaults;

// Hears that the backend answers again after it did not.
class BackendReturnListener {
public:
    virtual ~BackendReturnListener() = default;
    virtual void backendAnswersAgain() = 0;
};

// Follows the requests of the program's HTTP session to the backend the
// settings name (its reply listener): once one gets a reply after one to the
// backend got none, its listener hears that the backend answers again. Whoever
// starts the backend again and saw it answer (the local backend's keeper)
// says so too (backendAnswersAgain), and the listener hears it at once.
class BackendPresence final : public http::ReplyListener, public BackendReturnListener {
public:
    // Reads the backend's address from `settings`, which outlive it.
    explicit BackendPresence(const UserDefaults& settings) : settings_(settings) {}
    // `listener` hears from now on (none: nobody); it outlives the presence,
    // or is taken off before it ends.
    void setListener(BackendReturnListener* listener) { listener_ = listener; }
    void requestEnded(const std::string& url, bool answered) override;
    void backendAnswersAgain() override;

private:
    const UserDefaults& settings_;
    BackendReturnListener* listener_ = nullptr;
    // A request to the backend got no answer, and none answered since.
    bool unanswered_ = false;
};

}  // namespace pm
