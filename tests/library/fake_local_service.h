#pragma once
// The service on this computer in the library's tests (LocalService): its
// words are the test's to set; it counts the questions of playback and holds
// a retry's continuation until the test runs `pendingRetry`.
#include <functional>
#include <optional>
#include <string>

#include "library/local_service.h"

namespace pm::test {

class FakeLocalService final : public LocalService {
public:
    std::optional<std::string> trouble() const override { return troubleWords; }
    std::optional<std::string> unansweredMessage() const override { return unansweredWords; }
    std::optional<std::string> playbackTrouble() const override {
        ++playbackAsked;
        return playbackWords;
    }
    void prepareRetry(std::function<void()> then) const override {
        ++retriesPrepared;
        pendingRetry = std::move(then);
    }

    std::optional<std::string> troubleWords;
    std::optional<std::string> unansweredWords;
    std::optional<std::string> playbackWords;
    mutable int playbackAsked = 0;
    mutable int retriesPrepared = 0;
    mutable std::function<void()> pendingRetry;
};

}  // namespace pm::test
