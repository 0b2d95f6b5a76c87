/*
 * Small backend clients: a repeating heartbeat, a request for a web-application token, opening the
 * web application through a sign-in page written to disk, and a contact form that sends a log
 * file. Each client builds its URL with backendURL(), takes the account's bearer headers, sends
 * through an http::Session and passes the reply to afValidateReply() under its ProcessType. The
 * heartbeat and token requests go through the account's session; the contact form uses a session
 * of its own.
 */
#include "backend_client/pulse.h"

#include <QString>
#include <QUrl>

#include <spdlog/spdlog.h>

#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/web_sign_in.h"
#include "platform/dispatch.h"
#include "platform/http/multipart.h"
#include "support/log.h"

namespace pm {

std::optional<CustomTokenResult> CustomTokenResult::decode(const http::Bytes& body) {
    auto j = parseJSONObject(body);
    // A body that is not an object and an object without a string "token" both give none.
    auto token = j ? requiredString(*j, "token") : std::nullopt;
    if (!token) return std::nullopt;
    return CustomTokenResult{*token};
}

AppPulseTask::AppPulseTask(RequestAccount& account, std::string clientVersion, TimerFactory& timers)
    : account_(account), clientVersion_(std::move(clientVersion)), timers_(timers) {}

void AppPulseTask::run() {
    // The timer is created only once, so a repeated run() starts no second timer, although every
    // call still sends a beat at once.
    if (!timer_) timer_ = timers_.repeating(mainQueue(), kInterval, [this] { tick(); });
    tick();
}

void AppPulseTask::tick() {
    // Checked on each tick, so the timer keeps running after sign-out but sends nothing until the
    // account is signed in again.
    if (!account_.isSignedIn()) return;
    http::Request request;
    request.method = "POST";
    request.url = backendURL(account_.settings(), {"heartbeat"});
    request.headers = authorizationHeaders(account_);
    setJSONBody(request, nlohmann::json{{"clientVersion", clientVersion_}});
    // The closure captures the account and not the task; HeartBeatResult::decode accepts any body,
    // including an empty one.
    account_.httpSession().send(std::move(request), [&account = account_](const http::Response& response) {
        afValidateReply<HeartBeatResult>(account, ProcessType::Pulse(), false, response, nullptr, nullptr);
    });
}

void TokenGenerator::generate(LicensingManager& account, const ProcessType& process,
                              std::function<void(const std::string&)> completion, std::function<void()> failure) {
    const std::string deviceId = account.deviceUUID();
    http::Request request;
    request.method = "POST";
    // Builds "devices/<id>/customToken" from the device UUID, with each segment percent-encoded.
    request.url = customTokenURL(account.settings(), deviceId);
    request.headers = authorizationHeaders(account);
    account.httpSession().send(std::move(request),
                               [&account, process, completion, failure](const http::Response& response) {
                                   afValidateReply<CustomTokenResult>(
                                       account, process, true, response,
                                       [completion](const CustomTokenResult& r) {
                                           if (completion) completion(r.token);
                                       },
                                       [failure](const ProcessType&, const PelmarotError&) {
                                           if (failure) failure();
                                       });
                               });
}

void openWebApplication(const UserDefaults& settings, const BackendHooks& hooks, const std::string& token) {
    const std::string web = webApplicationURL(settings);
    const std::string title = ProcessType::WebAppOpen().title();
    // The token goes to the user's own service or nowhere: the page that
    // hands it to the browser is written only once that service answers.
    auto open = [hooks, web, title, token](const std::optional<std::string>& why) {
        if (why) {
            spdlog::error("[WebApp] not opened: {}", *why);
            return backendShowAlert(hooks, AlertStyle::informational, title, *why);
        }
        // Pages left from earlier openings are removed before a new one is written.
        removeWebSignInPages();
        const auto page = writeWebSignInPage(web + "/web/session", token);
        if (!page)
            return backendShowAlert(
                hooks, AlertStyle::informational, title,
                PelmarotError::underlying("the page that signs the browser in could not be written").description());
        // The page is opened as a local file URL, not at the web address.
        backendOpenURL(hooks, QUrl::fromLocalFile(QString::fromStdString(page->string())).toString().toStdString());
        // Gone with its token's life (the browser reads it at once).
        mainQueue().asyncAfter(kWebSignInPageSeconds, [file = *page] {
            std::error_code ec;
            // The error_code overload keeps a file that is already gone from throwing.
            std::filesystem::remove(file, ec);
        });
    };
    whenOwnServiceAnswers(hooks, web, std::move(open));
}

ContactQuerySender::ContactQuerySender(RequestAccount& account,
                                       std::function<std::optional<std::filesystem::path>()> newestLogFile)
    : newestLogFile(std::move(newestLogFile)), account_(account) {}

http::Session& ContactQuerySender::session() {
    // Created on first use and released with the sender.
    if (!session_) session_ = std::make_unique<http::Session>();
    return *session_;
}

void ContactQuerySender::send(const std::string& description, bool attachLogs, std::function<void()> success,
                              std::function<void()> failure) {
    // The log file is looked up even when attachLogs is false: without one, nothing is sent and
    // neither closure runs.
    const auto logFile = newestLogFile ? newestLogFile() : std::nullopt;
    if (!logFile) {
        spdlog::info("[Support] no log file; the message is not sent");
        return;
    }
    http::MultipartFormData form;
    // The description part carries only its bytes, with no file, name or content type.
    form.append(
        {"description", Bytes(description.begin(), description.end()), std::nullopt, std::nullopt, std::nullopt});
    if (attachLogs) form.append({"input", {}, *logFile, logFile->filename().string(), http::mimeTypeForPath(*logFile)});

    http::Request request;
    request.method = "POST";
    request.url = backendURL(account_.settings(), {"usermessage"});
    request.headers = authorizationHeaders(account_);
    // Encoding reads the attached file, so an unreadable log file fails here, before any request
    // is sent, and calls `failure`.
    if (!form.encodeInto(request)) {
        spdlog::error("[Support] the log file could not be read");
        if (failure) failure();
        return;
    }
    session().send(std::move(request), [&account = account_, success, failure](const http::Response& response) {
        afValidateReply<ContactUsResponse>(
            account, ProcessType::Support(), true, response,
            [success](const ContactUsResponse&) {
                if (success) success();
            },
            [failure](const ProcessType&, const PelmarotError&) {
                if (failure) failure();
            });
    });
}

}  // namespace pm
