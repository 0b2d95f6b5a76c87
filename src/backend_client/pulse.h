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

// The heartbeat launch task: one beat at once, then every 3600 seconds; a
// beat is sent only while the account it is handed is signed in.
class AppPulseTask {
public:
    static constexpr double kInterval = 3600.0;
    explicit AppPulseTask(std::shared_ptr<const AccountState> account, TimerFactory& timers = systemTimers());
    void execute() { run(); }
    void run();
    void tick();
    bool hasTimer() const { return timer_ != nullptr; }

private:
    std::shared_ptr<const AccountState> account_;
    TimerFactory& timers_;
    std::unique_ptr<Timer> timer_;
};

class TokenGenerator {
public:
    static void generate(const ProcessType& process, std::function<void(const std::string& token)> completion,
                         std::function<void()> failure = nullptr);
};

// Opens the web application signed in with a token of TokenGenerator.
void openWebApplication(const std::string& token);

class ContactQuerySender {
public:
    // The newest log file (none: nothing is sent and no closure runs).
    std::function<std::optional<std::filesystem::path>()> newestLogFile;

    explicit ContactQuerySender(std::function<std::optional<std::filesystem::path>()> newestLogFile = nullptr);
    void send(const std::string& description, bool attachLogs, std::function<void()> success,
              std::function<void()> failure);

private:
    http::Session& session();
    std::unique_ptr<http::Session> session_;
};

}  // namespace pm
