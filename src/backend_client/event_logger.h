#pragma once
// Reports events to the backend (sent and forgotten) and counts exports.
#include <memory>
#include <string>

#include "platform/http/http_client.h"

namespace pm {

class DeviceInfo;
class RequestAccount;
class SecurePreferences;

class PelmarotEventLogger {
public:
    // Reports name `device`, are sent for `account` and counted in `store`.
    PelmarotEventLogger(const DeviceInfo& device, RequestAccount& account, SecurePreferences& store)
        : device_(device), account_(account), store_(store) {}
    // "User exported clip <clip> to <destination>".
    void logExport(const std::string& clip, const std::string& destination);
    void send(const std::string& deviceName, const std::string& message);

private:
    http::Session& session();
    const DeviceInfo& device_;
    RequestAccount& account_;
    SecurePreferences& store_;
    std::unique_ptr<http::Session> session_;
};

}  // namespace pm
