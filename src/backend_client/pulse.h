#pragma once
// Small clients of the backend outside clip saving: the hourly heartbeat,
// the web application's sign-in token and the contact form.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/errors.h"
#include "platform/clock.h"
#include "platform/http/http_client.h"
#include "support/account_state.h"

namespace pm {

struct HeartBeat {
    std::string clientVersion;
};
struct HeartBeatResult {
    static std::optional<HeartBeatResult> decode(const http::Bytes&) { return HeartBeatResult{}; }
};
struct CustomTokenResult {
    std::string token;
    static std::optional<CustomTokenResult> decode(const http::Bytes& body);
};
struct ContactUsResponse {
    static std::optional<ContactUsResponse> decode(const http::Bytes&) { return ContactUsResponse{}; }
};

class RequestAccount;
class UserDefaults;
class LicensingManager;
struct BackendHooks;

// The heartbeat launch task: one beat at once, then every 3600 seconds; a
// beat is sent for the account it is handed (carrying its device token) and
// only while that account is signed in. `clientVersion`: the application's
// short version the beat names.
class AppPulseTask {
public:
    static constexpr double kInterval = 3600.0;
    AppPulseTask(RequestAccount& account, std::string clientVersion, TimerFactory& timers);
    void execute() { run(); }
    void run();
    void tick();
    bool hasTimer() const { return timer_ != nullptr; }

private:
    RequestAccount& account_;
    std::string clientVersion_;
    TimerFactory& timers_;
    std::unique_ptr<Timer> timer_;
};

class TokenGenerator {
public:
    // Asks for a web application token of `account` for its device (the
    // request carries its device token).
    static void generate(LicensingManager& account, const ProcessType& process,
                         std::function<void(const std::string& token)> completion,
                         std::function<void()> failure = nullptr);
};

// Opens the web application set in `settings` signed in with a token of
// TokenGenerator, in the browser of `hooks`.
void openWebApplication(const UserDefaults& settings, const BackendHooks& hooks, const std::string& token);

class ContactQuerySender {
public:
    // The newest log file (none: nothing is sent and no closure runs).
    std::function<std::optional<std::filesystem::path>()> newestLogFile;

    // The message is sent for `account` (it carries its device token).
    explicit ContactQuerySender(RequestAccount& account,
                                std::function<std::optional<std::filesystem::path>()> newestLogFile = nullptr);
    void send(const std::string& description, bool attachLogs, std::function<void()> success,
              std::function<void()> failure);

private:
    http::Session& session();
    RequestAccount& account_;
    std::unique_ptr<http::Session> session_;
};

}  // namespace pm
