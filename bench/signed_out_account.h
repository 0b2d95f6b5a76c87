#pragma once
// The account a benchmark's library is made for: nobody is signed in, so no
// request carries a token, and a failed reply reaches no shell. Its requests
// (the pictures of the grid) go through a session of its own.
#include <optional>
#include <string>

#include "backend_client/backend_config.h"
#include "backend_client/requests.h"

namespace pm::bench {

class SignedOutAccount final : public RequestAccount {
public:
    // `settings`: where the backend the pictures come from lives.
    explicit SignedOutAccount(const UserDefaults& settings) : settings_(settings) {}
    std::optional<std::string> deviceToken() const override { return std::nullopt; }
    void logout() override {}
    bool isSignedIn() const override { return false; }
    PelmarotAppErrorState& errorState() const override { return errors_; }
    http::Session& httpSession() const override { return session_; }
    const UserDefaults& settings() const override { return settings_; }

private:
    const UserDefaults& settings_;
    mutable PelmarotAppErrorState errors_{BackendHooks{}};
    mutable http::Session session_;
};

}  // namespace pm::bench
