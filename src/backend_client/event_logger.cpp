/*
 * Sends event messages to the backend's "events" endpoint as JSON POSTs carrying the account's
 * authorisation headers, and counts each one as an exported video in the secure store. The HTTP
 * session is created on the first send and reused afterwards.
 */
#include "backend_client/event_logger.h"

#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"

namespace pm {

http::Session& PelmarotEventLogger::session() {
    if (!session_) session_ = std::make_unique<http::Session>();
    return *session_;
}

void PelmarotEventLogger::logExport(const std::string& clip, const std::string& destination) {
    send(device_.deviceName, "User exported clip " + clip + " to " + destination);
}

// The counter goes up before the request is built, so every call counts, whatever the message is
// and even if the request then fails.
void PelmarotEventLogger::send(const std::string& deviceName, const std::string& message) {
    incrementNumberOfVideosExported(store_);
    http::Request request;
    request.method = "POST";
    request.url = backendURL(account_.settings(), {"events"});
    request.headers = authorizationHeaders(account_);
    nlohmann::ordered_json body;
    body["deviceName"] = deviceName;
    body["message"] = message;
    setJSONBody(request, body);
    // The empty callback discards the response: the event is sent and forgotten.
    session().send(std::move(request), [](const http::Response&) {});
}

}  // namespace pm
