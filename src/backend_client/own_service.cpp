/*
 * Decides whether a page on a loopback address may be opened by checking that the user's own
 * server answers there. ownServiceTrouble() looks once without starting anything.
 * whenOwnServiceAnswers() uses the hooks' OwnService when there is one and otherwise falls back to
 * that look. openOwnServicePage() then opens the page or shows an alert that says why. An address
 * that is not loopback passes at once.
 */
#include "backend_client/own_service.h"

#include <QUrl>

#include <spdlog/spdlog.h>

#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "platform/http/http_client.h"

namespace pm {

std::string serviceNotAnsweringMessage(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    const std::string address = (u.scheme() + "://" + u.authority()).toStdString();
    return "Your Pelmarot service does not answer at " + address +
           ", so the page was not opened there: another program could take its place in the meantime.";
}

std::optional<std::string> ownServiceTrouble(const std::string& url) {
    if (!http::isLoopbackURL(url)) return std::nullopt;
    // A port held by another listener is reported before the check for an answer.
    if (const auto holder = http::foreignListener(url)) return PelmarotError::portTaken(*holder).description();
    if (http::ownServerAnswers(url)) return std::nullopt;
    return serviceNotAnsweringMessage(url);
}

void whenOwnServiceAnswers(const BackendHooks& hooks, const std::string& url,
                           std::function<void(const std::optional<std::string>& why)> done) {
    if (hooks.ownService)
        hooks.ownService->whenAnswering(url, std::move(done));
    else
        done(ownServiceTrouble(url));
}

void openOwnServicePage(const BackendHooks& hooks, const std::string& service, const std::string& page,
                        const std::string& title, std::function<void(bool opened)> opened) {
    // Copies: the answer may come after the caller has gone.
    auto done = [hooks, page, title, opened = std::move(opened)](const std::optional<std::string>& why) {
        if (why) {
            spdlog::error("[Backend] the page {} is not opened: {}", http::loggableURL(page), *why);
            backendShowAlert(hooks, AlertStyle::critical, title, *why);
        } else {
            backendOpenURL(hooks, page);
        }
        // `opened` hears true exactly when no reason was given and the page was handed to the
        // browser.
        if (opened) opened(!why);
    };
    whenOwnServiceAnswers(hooks, service, std::move(done));
}

}  // namespace pm
