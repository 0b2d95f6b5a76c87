/*
 * Recognizes the URLs the application answers to and routes each one to the handler that owns it.
 * URLEventDelegate holds arriving URLs until applicationWillFinishLaunching, then offers each URL
 * to its handlers in order and stops at the first that takes it. LicenseURLHandler runs
 * parseLicenseURL, logs every refusal with a redacted URL and passes an accepted token to the
 * session. Each AccountRedirectURLHandler takes only the redirects its own account recognizes.
 */
#include "app/url_event.h"

#include <QUrl>

#include "backend_client/account_session.h"
#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "platform/http/http_client.h"
#include "share/share_accounts.h"
#include "support/log.h"
#include "support/unwrap.h"

namespace pm {
namespace {

// Stricter than the "pelmarot:" test in isApplicationURL: an argument such as "pelmarot:login"
// counts as the application's, but LicenseURLHandler returns false for it.
constexpr const char* kLicensePrefix = "pelmarot://";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string percentDecoded(const std::string& text) {
    // Only percent sequences are decoded, so "%74oken" reads as "token" while a '+' stays a '+'.
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// The URL as logged: query values may carry a sign-in token, so they are
// left out ("?token=…"), and a URL from outside may carry terminal escape
// sequences, so every byte that is no visible ASCII character is
// percent-encoded.
std::string redacted(const std::string& url) { return http::loggableURL(url); }

}  // namespace

LicenseURLParse parseLicenseURL(const std::string& url) {
    LicenseURLParse out;
    if (!startsWith(url, kLicensePrefix)) return out;
    // The explicit length 5 keeps the NUL in the set; without it the literal would end before the
    // NUL.
    if (url.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
        out.result = LicenseURLResult::malformed;
        return out;
    }
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) {
        out.result = LicenseURLResult::malformed;
        return out;
    }
    // The host is never looked at. The path is compared still encoded, so "/login/" or "/%6Cogin"
    // is malformed.
    if (parsed.path(QUrl::FullyEncoded) != QStringLiteral("/login")) {
        out.result = LicenseURLResult::malformed;
        return out;
    }
    const std::string query = parsed.hasQuery() ? parsed.query(QUrl::FullyEncoded).toStdString() : std::string();
    // A bare "?" gives a query that is present but empty.
    if (!parsed.hasQuery() || query.empty()) {
        out.result = LicenseURLResult::unrecognized;
        return out;
    }
    // Only the first query item counts.
    const std::string first = query.substr(0, query.find('&'));
    const auto eq = first.find('=');
    const std::string name = percentDecoded(first.substr(0, eq));
    if (name != "token") {
        out.result = LicenseURLResult::unrecognized;
        return out;
    }
    // "?token" with no '=' gets here: eq is npos, substr took the whole item as the name, and the
    // result is noToken.
    if (eq == std::string::npos) {
        out.result = LicenseURLResult::noToken;
        return out;
    }
    // The value is decoded before the shape test, so the test sees the token exactly as it is
    // handed to activate().
    const std::string value = percentDecoded(first.substr(eq + 1));
    if (value.empty()) {
        out.result = LicenseURLResult::noToken;
        return out;
    }
    if (!isBackendTokenShape(value)) {
        out.result = LicenseURLResult::badToken;
        return out;
    }
    out.result = LicenseURLResult::accepted;
    out.token = value;
    return out;
}

LicenseURLHandler::LicenseURLHandler(AccountSession& session) : session_(session) {}

bool LicenseURLHandler::handle(const std::string& url) {
    if (!startsWith(url, kLicensePrefix)) return false;
    spdlog::debug("[LicenseURLHandler] handle URL ");
    const auto parsed = parseLicenseURL(url);
    // Every outcome but accepted returns false, so the delegate goes on to the next handler.
    switch (parsed.result) {
        case LicenseURLResult::notMine: return false;
        case LicenseURLResult::malformed: spdlog::warn("[Auth] receive malformed URL: {}", redacted(url)); return false;
        case LicenseURLResult::unrecognized:
            spdlog::warn("[Auth] receive unrecgonized URL: {}", redacted(url));
            return false;
        case LicenseURLResult::noToken: spdlog::warn("[Auth] no token is retrieved {}", redacted(url)); return false;
        case LicenseURLResult::badToken:
            spdlog::warn("[Auth] refused a sign-in token that is not of the backend's form: {}", redacted(url));
            return false;
        case LicenseURLResult::accepted: session_.activate(parsed.token); return true;
    }
    return false;
}

AccountRedirectURLHandler::AccountRedirectURLHandler(Authenticator& account) : account_(account) {}

bool AccountRedirectURLHandler::handle(const std::string& url) {
    // Once the account claims the URL, this returns true even when the URL is dropped, so no later
    // handler is asked.
    if (!account_.isRedirect(url)) return false;
    spdlog::debug("[AccountRedirectURLHandler] handle URL");
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || url.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
        // Outside input: a text that is no URL is dropped, never fatal.
        spdlog::warn("[AccountRedirectURLHandler] dropped a redirect that is no URL");
        return true;
    }
    account_.handleRedirect(url);
    return true;
}

std::vector<std::shared_ptr<URLEventHandlerType>> accountRedirectHandlers(ShareAccounts& accounts) {
    std::vector<std::shared_ptr<URLEventHandlerType>> handlers;
    for (const auto& d : shareDestinations()) {
        // A destination gets no handler when it has no redirect scheme or when accounts has no
        // account for it.
        if (d.redirectScheme.empty()) continue;
        if (auto* account = accounts.account(d.id))
            handlers.push_back(std::make_shared<AccountRedirectURLHandler>(*account));
    }
    return handlers;
}

bool isApplicationURL(const std::string& argument) {
    if (startsWith(argument, "pelmarot:")) return true;
    for (const auto& d : shareDestinations()) {
        const std::string scheme(d.redirectScheme);
        if (!scheme.empty() && startsWith(argument, scheme)) return true;
    }
    return false;
}

std::vector<std::shared_ptr<URLEventHandlerType>> applicationURLHandlers(
    std::shared_ptr<URLEventHandlerType> signInCallback, ShareAccounts& accounts) {
    // The sign-in handler may be null; URLEventDelegate::handle skips null entries.
    std::vector<std::shared_ptr<URLEventHandlerType>> handlers{std::move(signInCallback)};
    for (auto& h : accountRedirectHandlers(accounts)) handlers.push_back(std::move(h));
    return handlers;
}

URLEventDelegate::URLEventDelegate(std::vector<std::shared_ptr<URLEventHandlerType>> handlers)
    : handlerList_(std::move(handlers)) {}

void URLEventDelegate::applicationWillFinishLaunching() {
    spdlog::debug("[Core] applicationWillFinishLaunching");
    installed_ = true;
    // The queue is moved out and cleared before the loop, and installed_ is already set, so URLs
    // arriving later go straight to handle() instead of the old list. The clear() guarantees the
    // moved-from vector is empty.
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& url : pending) handle(url);
}

void URLEventDelegate::handleURLEvent(const std::string& url) {
    // An empty URL is dropped whether or not launching has finished.
    if (url.empty()) return;
    if (!installed_) {
        pending_.push_back(url);
        return;
    }
    handle(url);
}

bool URLEventDelegate::handle(const std::string& url) {
    spdlog::info("[URLEventHandler] Handle URL");
    for (auto& handler : handlerList_) {
        if (handler && handler->handle(url)) return true;
    }
    return false;
}

}  // namespace pm
