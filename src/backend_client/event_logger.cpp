#include "backend_client/event_logger.h"

#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "platform/shared_teardown.h"

namespace pm {

PelmarotEventLogger& PelmarotEventLogger::shared() {
    static PelmarotEventLogger logger(DeviceInfo::shared());
    return logger;
}

http::Session& PelmarotEventLogger::session() {
    if (!session_) {
        session_ = std::make_unique<http::Session>();
        // The shared logger lives in a static: its session ends with the
        // application (another logger's ends with the logger).
        if (this == &shared()) registerSharedTeardown("the event reports' session", [] { shared().session_.reset(); });
    }
    return *session_;
}

void PelmarotEventLogger::logExport(const std::string& clip, const std::string& destination) {
    send(device_.deviceName, "User exported clip " + clip + " to " + destination);
}

void PelmarotEventLogger::send(const std::string& deviceName, const std::string& message) {
    incrementNumberOfVideosExported();
    http::Request request;
    request.method = "POST";
    request.url = backendURL({"events"});
    request.headers = authorizationHeaders();
    nlohmann::ordered_json body;
    body["deviceName"] = deviceName;
    body["message"] = message;
    setJSONBody(request, body);
    session().send(std::move(request), [](const http::Response&) {});
}

}  // namespace pm
